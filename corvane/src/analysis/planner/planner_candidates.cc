/*
 * Builds the candidate channels of one link and picks at most one to recommend. plan_candidates
 * filters the phy's channel list, groups what is left into aligned blocks of the link's width and
 * has each block scored from its neighbour bins and survey entries. Sorting puts scanned blocks
 * first, then lower scores, so the recommendation only has to look at the front entry. Nothing is
 * shared between the steps except their arguments, but the order matters: recommendation and
 * counting need the full sorted list, before it is cut to its final length.
 */
#include <algorithm>
#include <array>
#include <compare>
#include <set>

#include "planner.h"
#include "planner_internal.h"
#include "util.h"

namespace corvane {

namespace {

constexpr size_t MAX_CANDIDATES = 6;
constexpr std::array<uint32_t, 3> k24GhzChannels = {2412, 2437, 2462};

// A total order keeps comparisons consistent even for a load that is not a number, where a plain
// less-than would be false both ways.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

constexpr uint32_t k6GhzBase = 5955;
// 320 MHz channels of 6 GHz come in two overlapping positions: besides the
// grid from 5955 (centres 6105, 6425, 6745) one shifted by 160 MHz
// (centres 6265, 6585, 6905).
constexpr uint32_t k320Subs = 16;
// 5955 plus 160. Sixteen sub-channels from here end at 6415, which gives the centre (6115 + 6415)
// / 2 = 6265.
constexpr uint32_t k320UpperBase = 6115;

// Lowest frequency of the block alignment grid that `f` belongs to.
uint32_t block_base(uint32_t f) {
  // Tested from the highest grid down, so the first match wins. 5745 needs its own grid because it
  // lies 245 MHz above 5500, which is not a multiple of 20.
  if (f >= 5925) return k6GhzBase;
  if (f >= 5745) return 5745;
  if (f >= 5500) return 5500;
  return 5180;
}

// The first sub-channel of the block of `n` sub-channels on the grid from
// `base` that holds `f`. A frequency below its grid (5170, 5935) belongs to
// no block: the subtraction would wrap around.
std::optional<uint32_t> block_start(uint32_t f, uint32_t base, uint32_t n) {
  if (f < base) return std::nullopt;
  // With base 5180 and n = 4, 5300 is sub-channel 6, in block 6 / 4 = 1, so the start is 5180 + 80
  // = 5260. The sum is done in 64 bits so that it cannot wrap before the range check.
  const uint64_t start = base + uint64_t{(f - base) / 20 / n} * n * 20;
  if (start > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(start);
}

// A block counts as scanned only if each of its sub-channels is in use or has a fresh scan time;
// one miss fails the whole block. An interface without survey entries has all its blocks treated
// as scanned, so they can still be recommended.
bool is_scanned(const PlanInput& in, const CandidateContext& ctx, const ChannelBlock& block) {
  if (ctx.survey.empty()) return true;
  auto times_it = in.scan_times.find(ctx.radio.iface);
  for (uint32_t f : block.subs) {
    bool in_use = std::any_of(ctx.survey.begin(), ctx.survey.end(),
                              [&](const SurveyEntry& e) { return e.freq == f && e.in_use; });
    if (in_use) continue;
    if (times_it != in.scan_times.end()) {
      auto t = times_it->second.find(f);
      // An age of exactly 900 s is still fresh, and so is a scan time later than `now`.
      if (t != times_it->second.end() && in.now - t->second <= SCAN_FRESH_S) continue;
    }
    return false;
  }
  return true;
}

CandidateChannel build_candidate(const PlanInput& in, const CandidateContext& ctx,
                                 const ChannelBlock& block,
                                 std::span<const ChannelInfo> phy_list) {
  const Radio& r = ctx.radio;
  // The radio must have a frequency: reading an empty optional is undefined.
  const uint32_t radio_freq = *r.freq;
  const auto bins = summarise_bins(block.subs, ctx.neighbours, ctx.span, std::nullopt);

  CandidateChannel c;
  // Without a center1 the radio's frequency is compared with the centre. The centre of a wider
  // block falls between two sub-channels, so only a 20 MHz block can then match.
  c.current = block.center == r.center1.value_or(radio_freq) ||
              (ctx.width == 20 && block.subs.front() == radio_freq);
  if (c.current) {
    c.freq = radio_freq;
  } else {
    // The sub-channel with the least load becomes the proposed frequency, and equal loads go to
    // the lower one. A block has at least one sub-channel, so there is a first bin to start from.
    const NeighbourSummary* quietest = &bins.front();
    for (const NeighbourSummary& b : bins) {
      if (total_less(b.load, quietest->load) ||
          (std::strong_order(b.load, quietest->load) == 0 && b.freq < quietest->freq)) {
        quietest = &b;
      }
    }
    c.freq = quietest->freq;
  }
  c.score = score_bins(bins, ctx.survey);
  // The penalty is charged for moving to a DFS block, not for staying on one.
  if (block.dfs && !c.current) c.score += DFS_PENALTY;
  c.dfs = block.dfs;
  c.scanned = c.current || is_scanned(in, ctx, block);

  std::optional<double> strongest;
  for (const NeighbourSummary& b : bins) {
    c.neighbors += b.neighbors;
    if (b.strongest && (!strongest || *b.strongest > *strongest)) strongest = b.strongest;
  }
  // A neighbour count without fresh scan data could pass for a quiet channel, so the text of an
  // unscanned block gives none.
  if (c.scanned) {
    c.reason = std::to_string(c.neighbors) + " neighbor BSS";
    if (strongest) c.reason += ", strongest " + fixed(*strongest, 0) + " dBm";
    if (c.dfs) c.reason += ", DFS (channel availability check required)";
  } else {
    c.reason = "not scanned in the last 15 min: neighbours unknown";
  }
  for (const ChannelInfo& ch : phy_list) {
    if (ch.freq == c.freq) {
      c.channel = ch.channel;
      break;
    }
  }
  c.center1 = block.center;
  c.width = ctx.width;
  return c;
}

}  // namespace

AllowedChannels allowed_channels(std::span<const ChannelInfo> list) {
  AllowedChannels allowed;
  for (const ChannelInfo& c : list) {
    // No initiating radiation: an access point cannot start on a no-IR
    // channel, unless it is a DFS channel, where the check lifts it.
    if (c.disabled || (c.no_ir && !c.radar)) continue;
    allowed.insert_or_assign(c.freq, c);
  }
  return allowed;
}

// Any label other than the two tested is taken as 6 GHz. The split at 5925 must match block_base,
// or a frequency would be put on another band's grid.
bool band_contains(std::string_view band, uint32_t freq) {
  if (band == "2.4G") return freq < 3000;
  if (band == "5G") return freq >= 3000 && freq <= 5924;
  return freq > 5924;
}

std::vector<ChannelBlock> channel_blocks_24ghz(const AllowedChannels& allowed) {
  std::vector<ChannelBlock> blocks;
  for (uint32_t f : k24GhzChannels) {
    // Each block is a single sub-channel, so its centre is its own frequency.
    if (allowed.contains(f)) blocks.push_back(ChannelBlock{{f}, f, false});
  }
  return blocks;
}

// Works in two passes: every allowed frequency of the band proposes the start of its block, then
// only starts whose `n` sub-channels are all allowed become blocks. At 80 MHz, 5180, 5200 and 5220
// without 5240 propose 5180, which is then dropped.
std::vector<ChannelBlock> channel_blocks(const AllowedChannels& allowed, std::string_view band,
                                         uint32_t width) {
  const uint32_t n = std::max<uint32_t>(width / 20, 1);
  // Each start is tried once; ascending starts keep the blocks in channel
  // order.
  std::set<uint32_t> starts;
  for (const auto& [f, info] : allowed) {
    if (!band_contains(band, f)) continue;
    if (auto start = block_start(f, block_base(f), n)) starts.insert(*start);
    // A 320 MHz sub-channel can lie in both positions: 6115 proposes 5955 from the first grid and
    // 6115 from the shifted one.
    if (n == k320Subs && f >= k6GhzBase) {
      if (auto start = block_start(f, k320UpperBase, n)) starts.insert(*start);
    }
  }

  std::vector<ChannelBlock> blocks;
  for (uint32_t start : starts) {
    ChannelBlock block;
    bool complete = true;
    for (uint32_t k = 0; k < n; ++k) {
      const uint64_t sub = uint64_t{start} + uint64_t{20} * k;
      auto it = sub <= UINT32_MAX ? allowed.find(static_cast<uint32_t>(sub)) : allowed.end();
      if (it == allowed.end()) {
        complete = false;
        break;
      }
      block.subs.push_back(static_cast<uint32_t>(sub));
      block.dfs = block.dfs || it->second.radar;
    }
    if (!complete) continue;
    block.center = (block.subs.front() + block.subs.back()) / 2;
    blocks.push_back(std::move(block));
  }
  return blocks;
}

void plan_candidates(const PlanInput& in, const CandidateContext& ctx, LinkPlan& link,
                     std::vector<std::string>& notes) {
  const Radio& r = ctx.radio;
  // A radio without a band label is planned as 5 GHz.
  const std::string band = r.band.value_or("5G");

  std::span<const ChannelInfo> phy_list;
  if (r.phy) {
    auto it = in.channels.find(*r.phy);
    if (it != in.channels.end()) phy_list = it->second;
  }
  const AllowedChannels allowed = allowed_channels(phy_list);

  std::vector<ChannelBlock> blocks;
  if (band == "2.4G") {
    if (ctx.width == 20) blocks = channel_blocks_24ghz(allowed);
  } else {
    blocks = channel_blocks(allowed, band, ctx.width);
  }

  std::vector<CandidateChannel> candidates;
  candidates.reserve(blocks.size());
  for (const ChannelBlock& b : blocks) candidates.push_back(build_candidate(in, ctx, b, phy_list));

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const CandidateChannel& a, const CandidateChannel& b) {
                     // Scanned blocks go first whatever their score, so the front entry is
                     // unscanned only when all are.
                     if (a.scanned != b.scanned) return a.scanned;
                     auto order = std::strong_order(a.score, b.score);
                     if (order != 0) return order < 0;
                     return a.freq < b.freq;
                   });

  link.recommend.reset();
  if (!candidates.empty()) {
    const CandidateChannel& best = candidates.front();
    // The margin prevents a move for a small improvement: with a current score of 2.0 the best
    // must score below 1.25. A DFS block already carries the penalty in its score, so it has to be
    // better by twice that amount.
    if (best.scanned && !best.current && best.score + DFS_PENALTY < ctx.current_score) {
      link.recommend = best;
    }
  }

  // Counted before the list is cut, so the note's numbers cover all blocks and not just those
  // kept.
  const auto unscanned = static_cast<size_t>(std::count_if(
      candidates.begin(), candidates.end(), [](const CandidateChannel& c) { return !c.scanned; }));
  if (unscanned > 0) {
    std::string link_text = r.link ? " link " + std::to_string(*r.link) : "";
    notes.push_back(r.iface + link_text + ": " + std::to_string(unscanned) + " of " +
                    std::to_string(candidates.size()) +
                    " candidate channels were not scanned in the last 15 min and are not "
                    "considered; scan to compare them");
  }
  if (candidates.size() > MAX_CANDIDATES) candidates.resize(MAX_CANDIDATES);
  link.candidates = std::move(candidates);

  if (band == "2.4G" && ctx.width > 20) {
    notes.push_back(r.iface +
                    ": channel advice on 2.4 GHz is only given for 20 MHz channels (1, 6, 11)");
  } else if (link.candidates.empty() && phy_list.empty()) {
    notes.push_back(r.iface + ": channel list of " + r.phy.value_or("?") +
                    " unavailable, only puncturing is evaluated");
  }
}

}  // namespace corvane
