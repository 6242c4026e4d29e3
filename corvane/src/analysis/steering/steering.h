// Steering suggestions: single-link clients on a congested link that hear
// the access point well are proposed a quieter link of a higher band on the
// same interface, each with the BSS transition request that would move
// them. A pure function of its inputs: it never runs a command, never
// writes the steering state and takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "control_action.h"
#include "model.h"

namespace corvane {

struct SteerSettings {
  double min_busy_pct = 60.0;
  double max_target_busy_pct = 30.0;
  double cooldown_s = 600.0;
  int32_t min_snr_db = 25;
};

struct SteerState {
  // MAC -> Unix time of the last automatic request; written only by the
  // collector, under the state mutex.
  std::unordered_map<std::string, double> last_steer;
  SteerSettings settings;
};

// One suggestion: its document form and the request that carries it out.
struct SteerSuggestion {
  SteerSuggestionDoc doc;
  Btm action;
};

// At most one entry per station, in station order. Never fails.
std::vector<SteerSuggestion> build_steer_suggestions(const SteerState& state,
                                                     std::span<const Station> stations,
                                                     std::span<const Radio> radios, double now);

// The radios, in list order, whose interface is the station's interface.
std::vector<const Radio*> radios_of_iface(std::span<const Radio> radios, const Station& station);

// Where a client that is not MLO sits: the radio of its one link (the first
// of `radios` with that link id, or the only one when it has no link id),
// or for a client without links the only radio; nothing in every other case.
// `radios` are those of the station's interface.
struct CurrentLink {
  const Radio* radio = nullptr;
  uint32_t link = 0;  // the link id; a radio without one counts as 0
};
std::optional<CurrentLink> current_link(const Station& st, std::span<const Radio* const> radios);

// Signal minus noise in dB, kept within 32 bits.
int32_t snr_db(int32_t signal, int32_t noise);
// A client's SNR on its current radio: its one link's signal, else the
// station's, against the radio's noise floor.
std::optional<int32_t> client_snr(const Station& st, const Radio& current);

// "5G" -> 1, "6G" -> 2, anything else or none -> 0.
int band_rank(const std::optional<std::string>& band);
// IEEE 802.11 global operating class of a target (width 20 when absent).
uint32_t operating_class(uint32_t freq, std::optional<uint32_t> width);

}  // namespace corvane
