#include "planner.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "planner_internal.h"
#include "util.h"

namespace corvane {

namespace planner_detail {
const SurveyMap& empty_survey() {
  static const SurveyMap empty;
  return empty;
}
const ScanTimes& empty_scan_times() {
  static const ScanTimes empty;
  return empty;
}
const ChannelLists& empty_channel_lists() {
  static const ChannelLists empty;
  return empty;
}
}  // namespace planner_detail

namespace {

constexpr double STALE_SCAN_S = 600.0;
// A 320 MHz channel has 16 sub-channels, the most a puncturing bitmap can
// describe; a wider width can only come from garbled driver output.
constexpr uint32_t MAX_BINS = 16;

// Which radios get a link plan: one per radio, and a radio is what one phy
// operates on one channel, since current drivers put every band of a chip
// on one wiphy. The interfaces and MLO links that show the same radio (one
// phy, one primary frequency) are planned once, through the first of them
// in the order "AP first, then most stations"; radios without a phy always.
// The result keeps the input order.
std::vector<size_t> radios_to_plan(std::span<const Radio> radios) {
  std::vector<size_t> order(radios.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    bool ap_a = radios[a].kind && *radios[a].kind == "AP";
    bool ap_b = radios[b].kind && *radios[b].kind == "AP";
    if (ap_a != ap_b) return ap_a;
    return radios[a].stations > radios[b].stations;
  });
  std::set<std::pair<std::string, std::optional<uint32_t>>> seen;
  std::vector<bool> keep(radios.size(), false);
  for (size_t i : order) {
    const Radio& r = radios[i];
    if (!r.phy) {
      keep[i] = true;
    } else if (seen.emplace(*r.phy, r.freq).second) {
      keep[i] = true;
    }
  }
  std::vector<size_t> kept;
  for (size_t i = 0; i < radios.size(); ++i) {
    if (keep[i]) kept.push_back(i);
  }
  return kept;
}

// Two 80 MHz segments.
bool is_80_plus_80(const Radio& r) { return r.width == 160u && r.center1 && r.center2; }

// The four sub-channels of the 80 MHz segment centred on `centre`; none
// when the segment would start below 0 MHz.
void add_segment_bins(uint32_t centre, std::vector<uint32_t>& bins) {
  if (centre < 30) return;
  for (uint32_t k = 0; k < 4; ++k) bins.push_back(centre - 30 + 20 * k);
}

std::vector<uint32_t> link_bins(const Radio& r) {
  uint32_t width = *r.width;
  if (is_80_plus_80(r)) {
    std::vector<uint32_t> bins;
    add_segment_bins(*r.center1, bins);
    add_segment_bins(*r.center2, bins);
    std::sort(bins.begin(), bins.end());
    bins.erase(std::unique(bins.begin(), bins.end()), bins.end());
    if (bins.empty()) return {*r.freq};
    return bins;
  }
  if (width < 40 || !r.center1 || width / 20 > MAX_BINS) return {*r.freq};
  uint32_t n = width / 20;
  uint32_t first = *r.center1 - width / 2 + 10;
  std::vector<uint32_t> bins;
  bins.reserve(n);
  for (uint32_t k = 0; k < n; ++k) bins.push_back(first + 20 * k);
  return bins;
}

}  // namespace

std::unordered_set<std::string> own_bssids(std::span<const Radio> radios) {
  std::unordered_set<std::string> own;
  for (const Radio& r : radios) {
    if (r.addr) own.insert(ascii_lower(*r.addr));
  }
  return own;
}

bool keep_neighbour(const std::unordered_set<std::string>& own, const ScanBss& bss) {
  if (own.contains(bss.bssid)) return false;
  if (bss.last_seen_ms) return *bss.last_seen_ms <= NEIGHBOUR_MAX_AGE_MS;
  return true;
}

NeighbourSummary neighbour_summary(uint32_t bin, bool primary, std::span<const ScanBss> neighbours,
                                   double span) {
  NeighbourSummary s;
  s.freq = bin;
  s.primary = primary;
  double sum_sq = 0.0;
  const double centre = static_cast<double>(bin);
  for (const ScanBss& b : neighbours) {
    if (!(std::fabs(static_cast<double>(b.freq) - centre) < span)) continue;
    ++s.neighbors;
    if (!std::isnan(b.signal) && (!s.strongest || b.signal > *s.strongest)) {
      s.strongest = b.signal;
    }
    // fmax/fmin let a signal that is not a number weigh nothing.
    double w = std::fmin(std::fmax((b.signal + 95.0) / 35.0, 0.0), 1.0);
    sum_sq += w * w;
  }
  s.load = round_to(sum_sq, 2);
  s.busy = s.strongest && *s.strongest >= BUSY_SIGNAL_DBM;
  return s;
}

std::vector<NeighbourSummary> summarise_bins(std::span<const uint32_t> bins,
                                             std::span<const ScanBss> neighbours, double span,
                                             std::optional<uint32_t> primary_freq) {
  std::vector<NeighbourSummary> out;
  out.reserve(bins.size());
  for (uint32_t f : bins) {
    out.push_back(neighbour_summary(f, primary_freq && f == *primary_freq, neighbours, span));
  }
  return out;
}

double survey_busy_fraction(std::span<const SurveyEntry> entries, uint32_t freq) {
  for (const SurveyEntry& e : entries) {
    if (e.freq != freq) continue;
    if (e.busy_ms && e.active_ms && *e.active_ms > 0) {
      return static_cast<double>(*e.busy_ms) / static_cast<double>(*e.active_ms);
    }
    return 0.0;
  }
  return 0.0;
}

double score_bins(std::span<const NeighbourSummary> bins, std::span<const SurveyEntry> entries) {
  double s = 0.0;
  for (const NeighbourSummary& b : bins) s += b.load + survey_busy_fraction(entries, b.freq);
  return round_to(s, 2);
}

uint32_t clear_width(std::span<const NeighbourSummary> bins, uint32_t punctured) {
  auto primary = std::find_if(bins.begin(), bins.end(),
                              [](const NeighbourSummary& b) { return b.primary; });
  if (primary == bins.end()) return 20;
  const size_t i = static_cast<size_t>(primary - bins.begin());
  auto is_punctured = [&](size_t k) { return k < 32 && k != i && (punctured >> k & 1) != 0; };
  uint32_t width = 20;
  for (size_t size = 2; size <= bins.size(); size *= 2) {
    size_t start = i / size * size;
    if (start + size > bins.size()) break;
    bool busy = false;
    uint32_t usable = 0;
    for (size_t k = start; k < start + size; ++k) {
      if (is_punctured(k)) continue;
      busy = busy || bins[k].busy;
      ++usable;
    }
    if (busy) break;
    width = 20 * usable;
  }
  return width;
}

Plan plan_channels(const PlanInput& in) {
  Plan plan;
  plan.ts = in.now;
  const auto own = own_bssids(in.radios);

  if (!in.neighbours) {
    plan.notes.emplace_back(
        "no scan data yet; the AP radio does not scan by itself - trigger a scan (control) or "
        "rely on hostapd ACS");
  } else {
    const double age = in.now - in.neighbours->last_scan;
    plan.scan_age_s = std::max(age, 0.0);
    if (age > STALE_SCAN_S) plan.notes.emplace_back("scan data is older than 10 minutes");
  }

  static const std::vector<SurveyEntry> no_survey;
  for (size_t idx : radios_to_plan(in.radios)) {
    const Radio& r = in.radios[idx];
    if (!r.freq || !r.width) continue;

    const double span = r.band && *r.band == "2.4G" ? 15.0 : 10.0;

    std::vector<ScanBss> neighbours;
    if (in.neighbours) {
      auto it = in.neighbours->lists.find(r.iface);
      if (it != in.neighbours->lists.end()) {
        for (const ScanBss& b : it->second) {
          if (keep_neighbour(own, b)) neighbours.push_back(b);
        }
      }
    }
    auto survey_it = in.survey.find(r.iface);
    const std::vector<SurveyEntry>& survey =
        survey_it != in.survey.end() ? survey_it->second : no_survey;

    LinkPlan link;
    link.iface = r.iface;
    link.link = r.link;
    link.band = r.band;
    link.freq = *r.freq;
    link.channel = r.channel;
    link.width = *r.width;
    link.center1 = r.center1;
    const std::vector<uint32_t> bin_freqs = link_bins(r);
    link.bins = summarise_bins(bin_freqs, neighbours, span, r.freq);
    link.current_score = score_bins(link.bins, survey);

    // 802.11be has no 80+80 channel, and the patterns are laid out on a
    // contiguous one.
    if (!is_80_plus_80(r)) advise_puncturing(link, r.eht, r.punct.value_or(0));

    CandidateContext ctx{r, *r.width, span, neighbours, survey, link.current_score};
    plan_candidates(in, ctx, link, plan.notes);

    link.clear_mhz = clear_width(link.bins, r.punct.value_or(0));
    plan.links.push_back(std::move(link));
  }
  return plan;
}

}  // namespace corvane
