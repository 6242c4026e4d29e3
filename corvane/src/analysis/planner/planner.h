// The channel planner: from the tick's radios, the survey counters, the
// cached scan results and the phy channel lists it builds a Plan (neighbour
// bins per 20 MHz sub-channel, usable width, interference scores, 802.11be
// puncturing advice, ranked candidate channels). A pure function of its
// input: it keeps no state, opens no file and never runs a command.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model.h"
#include "model_analysis.h"
#include "sample.h"

namespace corvane {

// The State tables the planner reads; State holds them with these types.
using SurveyMap = std::unordered_map<std::string, std::vector<SurveyEntry>>;
using ScanTimes = std::unordered_map<std::string, std::unordered_map<uint32_t, double>>;
using ChannelLists = std::unordered_map<std::string, std::vector<ChannelInfo>>;

// The neighbour cache as the planner sees it: per interface the cached
// BSSs, each with `last_seen_ms` holding its age at the view's time, and
// the time of the newest scan data.
struct NeighbourView {
  std::unordered_map<std::string, std::vector<ScanBss>> lists;
  double last_scan = 0.0;
};

namespace planner_detail {
const SurveyMap& empty_survey();
const ScanTimes& empty_scan_times();
const ChannelLists& empty_channel_lists();
}  // namespace planner_detail

// Read-only views of data the caller owns; nothing is changed or kept.
struct PlanInput {
  std::span<const Radio> radios;
  const SurveyMap& survey = planner_detail::empty_survey();
  const ScanTimes& scan_times = planner_detail::empty_scan_times();
  const ChannelLists& channels = planner_detail::empty_channel_lists();
  double now = 0.0;
  const NeighbourView* neighbours = nullptr;  // null: no scan data yet
};

inline constexpr uint64_t NEIGHBOUR_MAX_AGE_MS = 900000;
inline constexpr double BUSY_SIGNAL_DBM = -82.0;
inline constexpr double SCAN_FRESH_S = 900.0;
inline constexpr double DFS_PENALTY = 0.75;

// Never fails: missing data yields defaults and notes.
Plan plan_channels(const PlanInput& in);

// --- Links, bins and scores ---

// Lower-case addresses of every radio that has one.
std::unordered_set<std::string> own_bssids(std::span<const Radio> radios);
bool keep_neighbour(const std::unordered_set<std::string>& own, const ScanBss& bss);
NeighbourSummary neighbour_summary(uint32_t bin, bool primary, std::span<const ScanBss> neighbours,
                                   double span);
// Primary flag of each bin: bin == primary_freq (none: never primary).
std::vector<NeighbourSummary> summarise_bins(std::span<const uint32_t> bins,
                                             std::span<const ScanBss> neighbours, double span,
                                             std::optional<uint32_t> primary_freq);
double survey_busy_fraction(std::span<const SurveyEntry> entries, uint32_t freq);
double score_bins(std::span<const NeighbourSummary> bins, std::span<const SurveyEntry> entries);
uint32_t clear_width(std::span<const NeighbourSummary> bins);

// --- Puncturing advice ---

std::optional<uint32_t> first_puncture_pattern(std::span<const uint32_t> table, uint32_t busy,
                                               uint32_t width, uint32_t center1, uint32_t freq);
uint32_t best_puncture_pattern(uint32_t first, std::span<const uint32_t> rest, uint32_t busy,
                               uint32_t width, uint32_t center1, uint32_t freq);
std::vector<uint32_t> punctured_freqs(std::span<const NeighbourSummary> bins, uint32_t bitmap);

// Sets `puncture` and `puncture_note` of a link whose bins and width are in
// place; `eht` and `center1` as the radio has them.
void advise_puncturing(LinkPlan& link, std::optional<bool> eht);

// --- Candidate channels ---

struct ChannelBlock {
  std::vector<uint32_t> subs;  // ascending, 20 MHz apart
  uint32_t center = 0;
  bool dfs = false;

  bool operator==(const ChannelBlock&) const = default;
};

// Frequency -> channel entry of the phy's enabled channels (later entries
// with the same frequency win).
using AllowedChannels = std::unordered_map<uint32_t, ChannelInfo>;
AllowedChannels allowed_channels(std::span<const ChannelInfo> list);
bool band_contains(std::string_view band, uint32_t freq);
std::vector<ChannelBlock> channel_blocks_24ghz(const AllowedChannels& allowed);
// Blocks of `width` for a band label other than "2.4G".
std::vector<ChannelBlock> channel_blocks(const AllowedChannels& allowed, std::string_view band,
                                         uint32_t width);

// What the candidate step needs of one link besides the plan input.
struct CandidateContext {
  const Radio& radio;
  uint32_t width;
  double span;
  std::span<const ScanBss> neighbours;
  std::span<const SurveyEntry> survey;  // the interface's entries
  double current_score;
};

// Sets `candidates` and `recommend` of `link` and appends its notes.
void plan_candidates(const PlanInput& in, const CandidateContext& ctx, LinkPlan& link,
                     std::vector<std::string>& notes);

}  // namespace corvane
