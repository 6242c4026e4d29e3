// The analysis records of the state document: the channel plan with its
// link plans, neighbour summaries, puncturing advice and candidate channels,
// and the airtime rows. The analyses fill them; this module only renders
// them, and depends on nothing but the JSON writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_writer.h"

namespace corvane {

// Occupancy of one 20 MHz sub-channel ("bin").
struct NeighbourSummary {
  uint32_t freq = 0;
  uint64_t neighbors = 0;
  std::optional<double> strongest;  // dBm
  double load = 0.0;
  bool busy = false;
  bool primary = false;

  bool operator==(const NeighbourSummary&) const = default;
};

struct PunctureAdvice {
  uint32_t bitmap = 0;
  std::string bitmap_hex;
  uint32_t clear_before_mhz = 0;
  uint32_t clear_after_mhz = 0;
  int32_t gain_mhz = 0;
  std::vector<uint32_t> punctured_freqs;

  bool operator==(const PunctureAdvice&) const = default;
};

struct CandidateChannel {
  uint32_t freq = 0;
  std::optional<uint32_t> channel;
  uint32_t center1 = 0;
  uint32_t width = 0;
  double score = 0.0;
  bool dfs = false;
  uint64_t neighbors = 0;
  bool current = false;
  bool scanned = false;
  std::string reason;

  bool operator==(const CandidateChannel&) const = default;
};

struct LinkPlan {
  std::string iface;
  std::optional<uint32_t> link;
  std::optional<std::string> band;
  uint32_t freq = 0;
  std::optional<uint32_t> channel;
  uint32_t width = 0;
  std::optional<uint32_t> center1;
  std::vector<NeighbourSummary> bins;
  uint32_t clear_mhz = 20;
  double current_score = 0.0;
  std::optional<PunctureAdvice> puncture;
  std::optional<std::string> puncture_note;
  std::vector<CandidateChannel> candidates;  // at most 6, best first
  std::optional<CandidateChannel> recommend;

  bool operator==(const LinkPlan&) const = default;
};

struct Plan {
  double ts = 0.0;
  std::optional<double> scan_age_s;
  std::vector<std::string> notes;
  std::vector<LinkPlan> links;

  bool operator==(const Plan&) const = default;
};

struct AirtimeRow {
  std::string mac;
  std::string iface;
  double share_pct = 0.0;
  double mbps = 0.0;
  std::optional<double> efficiency;
  std::optional<uint32_t> weight;
  uint32_t suggested = 0;
  bool hog = false;
  bool throttled = false;
  std::string reason;

  bool operator==(const AirtimeRow&) const = default;
};

// Compact or indented follows the writer's own mode; every key is written.
void write_json(JsonWriter& w, const NeighbourSummary& s);
void write_json(JsonWriter& w, const PunctureAdvice& p);
void write_json(JsonWriter& w, const CandidateChannel& c);
void write_json(JsonWriter& w, const LinkPlan& l);
void write_json(JsonWriter& w, const Plan& p);
void write_json(JsonWriter& w, const AirtimeRow& r);

}  // namespace corvane
