/*
 * Suggests moving clients from a busy link to a less busy one in a higher band of the same
 * interface. For each station that is not multi-link, build_steer_suggestions finds the radio it
 * is on, requires enough load there and enough signal margin at the client, then picks the least
 * busy radio that suits it. Each result pairs a document for display with the request that would
 * carry out the move. Missing data usually drops the station or the target instead of being
 * guessed.
 */
#include "steering.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util.h"

namespace corvane {

namespace {

bool suits_client(const Radio& target, const std::string& std_text) {
  if (target.band && *target.band == "6G") return std_text == "be";
  return std_text == "ac" || std_text == "ax" || std_text == "be";
}

uint32_t phy_type(const std::string& std_text) {
  if (std_text == "ac") return 9;
  if (std_text == "ax") return 14;
  return 15;
}

}  // namespace

// A station with one link is matched by link id, or falls back to the interface's only radio when
// that has no id. A station without links needs a single radio to be unambiguous, and gets id 0 if
// the radio has none. The result points into the caller's radios.
std::optional<CurrentLink> current_link(const Station& st, std::span<const Radio* const> radios) {
  if (st.links.size() == 1) {
    const uint32_t id = st.links.front().id;
    for (const Radio* r : radios) {
      if (r->link == id) return CurrentLink{r, id};
    }
    if (radios.size() == 1 && !radios.front()->link) return CurrentLink{radios.front(), id};
    return std::nullopt;
  }
  if (st.links.empty() && radios.size() == 1) {
    return CurrentLink{radios.front(), radios.front()->link.value_or(0)};
  }
  return std::nullopt;
}

// -40 dBm over -95 dBm noise gives 55. The difference of two 32-bit values can exceed 32 bits, so
// it is widened first and then clamped.
int32_t snr_db(int32_t signal, int32_t noise) {
  const int64_t d = int64_t{signal} - int64_t{noise};
  return static_cast<int32_t>(std::clamp<int64_t>(d, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

std::optional<int32_t> client_snr(const Station& st, const Radio& current) {
  std::optional<int32_t> signal = st.stats.signal;
  // The signal of the only link, when known, takes precedence over the station-wide one.
  if (st.links.size() == 1 && st.links.front().stats.signal) signal = st.links.front().stats.signal;
  if (!signal || !current.noise) return std::nullopt;
  return snr_db(*signal, *current.noise);
}

// The pointers refer to elements of `radios`, which must outlive them.
std::vector<const Radio*> radios_of_iface(std::span<const Radio> radios, const Station& station) {
  std::vector<const Radio*> out;
  for (const Radio& r : radios) {
    if (r.iface == station.iface) out.push_back(&r);
  }
  return out;
}

// Targets must rank strictly higher, so moves only go up: 2.4 GHz and unknown bands share rank 0,
// and a client on 6 GHz is never moved.
int band_rank(const std::optional<std::string>& band) {
  if (!band) return 0;
  if (*band == "5G") return 1;
  if (*band == "6G") return 2;
  return 0;
}

uint32_t operating_class(uint32_t f, std::optional<uint32_t> width) {
  const uint32_t w = width.value_or(20);
  // Columns: 5180-5240, 5260-5320, 5500-5720, other below 5925, 5925 and up.
  size_t col = 3;
  if (f >= 5925) {
    col = 4;
  } else if (f >= 5180 && f <= 5240) {
    col = 0;
  } else if (f >= 5260 && f <= 5320) {
    col = 1;
  } else if (f >= 5500 && f <= 5720) {
    col = 2;
  }
  static constexpr uint32_t k20[] = {115, 118, 121, 125, 131};
  static constexpr uint32_t k40[] = {116, 119, 122, 126, 132};
  // 5180 at 80 MHz gives 128 and 5955 gives 133. Any width not listed, 320 included, gives 137
  // whatever the band.
  switch (w) {
    case 20:
      return k20[col];
    case 40:
      return k40[col];
    case 80:
      return col == 4 ? 133 : 128;
    case 160:
      return col == 4 ? 134 : 129;
    default:
      return 137;
  }
}

std::vector<SteerSuggestion> build_steer_suggestions(const SteerState& state,
                                                     std::span<const Station> stations,
                                                     std::span<const Radio> radios, double now) {
  const SteerSettings& cfg = state.settings;
  std::vector<SteerSuggestion> out;
  for (const Station& st : stations) {
    if (st.mlo) continue;
    const std::vector<const Radio*> own = radios_of_iface(radios, st);
    const std::optional<CurrentLink> cur = current_link(st, own);
    if (!cur) continue;
    const Radio& from = *cur->radio;

    const std::optional<int32_t> client = client_snr(st, from);
    if (!client) continue;
    const int32_t snr = *client;

    const std::string std_text = st.stats.tx_rate ? st.stats.tx_rate->proto : "legacy";
    // An unknown busy share counts as 0, so it qualifies only if the configured minimum is 0 or
    // less.
    const double busy = from.busy_pct.value_or(0.0);
    // Written as "not at least" so that a busy share that is not a number
    // never qualifies.
    if (!(busy >= cfg.min_busy_pct) || snr < cfg.min_snr_db) continue;

    const int from_rank = band_rank(from.band);
    const Radio* target = nullptr;
    for (const Radio* r : own) {
      if (!r->link || *r->link == cur->link) continue;
      if (band_rank(r->band) <= from_rank) continue;
      // The negated test also rejects a share that is not a number, which keeps the least-busy
      // comparison below meaningful.
      if (!r->busy_pct || !(*r->busy_pct <= cfg.max_target_busy_pct)) continue;
      if (!r->addr || !r->freq) continue;
      // Only a radio that beacons can take a client: not one in its
      // channel availability check or otherwise down.
      if (r->hostapd_state && *r->hostapd_state != "ENABLED") continue;
      if (!suits_client(*r, std_text)) continue;
      // Strictly less, so of equally busy radios the first one stays.
      if (!target || *r->busy_pct < *target->busy_pct) target = r;
    }
    if (!target) continue;

    // For an "ax" client and a target on 5180, channel 36, 80 MHz wide, the text after the address
    // is ",0x0000,128,36,14".
    const std::string neighbor = ascii_lower(*target->addr) + ",0x0000," +
                                 std::to_string(operating_class(*target->freq, target->width)) +
                                 "," + std::to_string(target->channel.value_or(0)) + "," +
                                 std::to_string(phy_type(std_text));

    SteerSuggestionDoc doc;
    doc.mac = st.mac;
    doc.iface = st.iface;
    doc.from_link = cur->link;
    doc.from_band = from.band;
    doc.to_link = *target->link;
    doc.to_band = target->band;
    doc.reason = from.band.value_or("?") + " link is " + fixed(busy, 0) + "% busy, " +
                 target->band.value_or("?") + " link only " + fixed(*target->busy_pct, 0) +
                 "%; client SNR " + std::to_string(snr) + " dB, 802.11" + std_text;
    doc.confidence = target->band && *target->band == "6G" ? "low" : "medium";
    doc.neighbor = neighbor;
    // A station in its cooldown still gets a suggestion, with the seconds left for the caller to
    // act on: a 60 s cooldown and a steer 45 s ago leave 15.
    if (auto it = state.last_steer.find(st.mac); it != state.last_steer.end()) {
      // fmax keeps a clock that is not a number from showing a cooldown of NaN.
      doc.cooldown_left_s = std::round(std::fmax(cfg.cooldown_s - (now - it->second), 0.0));
    }
    // The request is built from `st` and `neighbor` because `doc` has been moved from by then.
    out.push_back(SteerSuggestion{std::move(doc), Btm{st.iface, st.mac, neighbor}});
  }
  return out;
}

}  // namespace corvane
