// The planner's steps: neighbour bins and scores, puncturing advice and
// candidate channels. For the planner's own sources and tests; other
// modules call plan_channels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "planner.h"

namespace corvane {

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
// The widest aligned block of bins around the primary in which no bin the
// link uses is busy, counting only those bins: a punctured bin is not
// usable, and when busy it does not end the block.
uint32_t clear_width(std::span<const NeighbourSummary> bins, uint32_t punctured = 0);

// --- Puncturing advice ---

std::optional<uint32_t> first_puncture_pattern(std::span<const uint32_t> table, uint32_t busy,
                                               uint32_t width, uint32_t center1, uint32_t freq);
uint32_t best_puncture_pattern(uint32_t first, std::span<const uint32_t> rest, uint32_t busy,
                               uint32_t width, uint32_t center1, uint32_t freq);
std::vector<uint32_t> punctured_freqs(std::span<const NeighbourSummary> bins, uint32_t bitmap);

// Sets `puncture` and `puncture_note` of a link whose bins and width are in
// place; `eht` and `center1` as the radio has them, `in_place` the bitmap
// the link is punctured with now (0: none). The bitmap in place is never
// advised; bins it punctures are not usable now.
void advise_puncturing(LinkPlan& link, std::optional<bool> eht, uint32_t in_place = 0);

// --- Candidate channels ---

struct ChannelBlock {
  std::vector<uint32_t> subs;  // ascending, 20 MHz apart
  uint32_t center = 0;
  bool dfs = false;

  bool operator==(const ChannelBlock&) const = default;
};

// Frequency -> channel entry of the phy's enabled channels that an access
// point may start on: no-IR channels only when they are DFS channels (later
// entries with the same frequency win).
using AllowedChannels = std::unordered_map<uint32_t, ChannelInfo>;
AllowedChannels allowed_channels(std::span<const ChannelInfo> list);
bool band_contains(std::string_view band, uint32_t freq);
std::vector<ChannelBlock> channel_blocks_24ghz(const AllowedChannels& allowed);
// Blocks of `width` for a band label other than "2.4G", ascending by their
// first sub-channel; 320 MHz in 6 GHz has blocks in both of its positions.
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
