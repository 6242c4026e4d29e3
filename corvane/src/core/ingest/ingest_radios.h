// The radio side of the ingest: one Radio per MLO link (or per interface
// without links) with the channel load from survey counter deltas, the
// 802.11be flag and the station counts. Never locks; the caller holds the
// state mutex.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "history.h"
#include "model.h"
#include "planner.h"
#include "sample.h"

namespace corvane {

using PrevSurveyMap = std::unordered_map<std::string, SurveyEntry>;
using HostapdMap = std::unordered_map<std::string, std::map<std::string, std::string>>;

// Busy, transmit and receive shares of the channel time between two survey
// readings; a share is left absent when its counter is missing or went
// backwards, and all are when the active time did not grow.
void apply_survey_shares(const SurveyEntry& prev, const SurveyEntry& cur, Radio& radio);

// Builds the radio list in sample interface order, then ascending link id,
// measuring channel load against `prev_survey` (updated) and recording the
// "chan:" series into `history`.
std::vector<Radio> build_radios(std::span<const IwInterface> interfaces, const SurveyMap& survey,
                                PrevSurveyMap& prev_survey, HistoryState& history, double now);

// Sets `eht` and `hostapd_state` from the hostapd status that speaks for
// each radio: a link's own status, else the interface's. `eht` comes from
// its "ieee80211be" value; `hostapd_state` from its "state" only when the
// status is the radio's own (the interface's counts for an MLO link only
// when its "freq" is the link's frequency).
void apply_hostapd(std::span<Radio> radios, const HostapdMap& hostapd, const HostapdLinkStatuses& links = {});

// Sets `stations` and `stations_unlinked` of every radio.
void count_stations(std::span<Radio> radios, std::span<const Station> stations);

}  // namespace corvane
