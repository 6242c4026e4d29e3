// The block every thread shares (Shared) and the collector's long-lived
// State behind the state mutex. Lock order: the source mutex and the state
// mutex are never held together; the event log's mutex may be taken while
// the state mutex is held, never the reverse.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "airtime.h"
#include "control_action.h"
#include "control_context.h"
#include "events.h"
#include "history.h"
#include "model.h"
#include "model_analysis.h"
#include "sample.h"
#include "source.h"
#include "steering.h"

namespace corvane {

// ---- maintained by the ingest -------------------------------------------

// Counter snapshot of one station or station link, kept between samples.
struct PrevCounters {
  double time = 0.0;
  std::optional<uint64_t> tx_bytes;
  std::optional<uint64_t> rx_bytes;
  std::optional<uint64_t> tx_pkts;
  std::optional<uint64_t> tx_retries;
};

// A radio across samples: interface name and optional MLO link id.
struct RadioKey {
  std::string iface;
  std::optional<uint32_t> link;
  bool operator==(const RadioKey&) const = default;
};

struct RadioKeyHash {
  size_t operator()(const RadioKey& k) const {
    size_t h = std::hash<std::string>{}(k.iface);
    size_t l = k.link ? std::hash<uint32_t>{}(*k.link) + 1 : 0;
    return h ^ (l + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

struct RadioChannel {
  std::optional<uint32_t> freq;
  std::optional<uint32_t> width;
  std::optional<uint32_t> channel;
};

struct StationView {
  std::string iface;
  std::set<uint32_t> links;  // ascending
};

struct CachedBss {
  ScanBss bss;
  double seen = 0.0;  // Unix time of that sighting
};

// (interface name, BSSID)
using BssKey = std::pair<std::string, std::string>;

struct BssKeyHash {
  size_t operator()(const BssKey& k) const {
    size_t h = std::hash<std::string>{}(k.first);
    size_t b = std::hash<std::string>{}(k.second);
    return h ^ (b + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// ---- end of the ingest's types ------------------------------------------

// The collector's state. Guarded by Shared::state_mu; only the collector
// writes it, except the history import at start-up.
struct State : HistoryState {
  // The compact JSON of the latest document, replaced whole every tick.
  // Readers copy the pointer under the mutex and send after releasing it.
  std::shared_ptr<const std::string> snapshot_json;

  // ---- maintained by the ingest ----
  bool started = false;
  // "sta|iface|mac" and "sta|iface|mac|link" -> previous counters
  std::unordered_map<std::string, PrevCounters> prev_counters;
  // "svy|iface|freq" -> survey entry last used
  std::unordered_map<std::string, SurveyEntry> prev_survey;
  std::unordered_map<std::string, std::vector<SurveyEntry>> survey;
  std::unordered_map<std::string, std::vector<ChannelInfo>> channels;
  std::optional<ScanResults> scan;
  std::optional<double> last_scan;
  std::unordered_map<BssKey, CachedBss, BssKeyHash> bss_cache;
  std::unordered_map<std::string, std::unordered_map<uint32_t, double>> scan_times;
  std::unordered_map<RadioKey, RadioChannel, RadioKeyHash> prev_radios;
  std::unordered_map<std::string, StationView> prev_stations;
  std::unordered_map<std::string, std::optional<std::string>> prev_rdd;
  std::unordered_map<std::string, std::map<std::string, std::string>> prev_hostapd;
  std::unordered_set<std::string> known_errors;
  std::optional<Plan> plan;
  double last_plan_time = 0.0;
  // ---- end of the ingest's fields ----

  AirtimeState airtime;
  SteerState steer;  // the collector stamps steer.last_steer

  // live_series, live_updated, tier_series and tier_open come from
  // HistoryState.
};

// Built once by shared_state_new and shared by the collector, main, the
// request threads and the history saver for the life of the process.
struct Shared {
  std::mutex source_mu;
  std::unique_ptr<Source> source;  // guarded by source_mu
  // Written before any other thread starts; read without locking.
  std::string hostname;
  ControlHandle control;
  EventLogHandle events;
  double interval = 2.0;
  std::mutex state_mu;
  State state;  // guarded by state_mu
  bool demo = false;
};

using SharedHandle = std::shared_ptr<Shared>;

// What one ingest hands back to the collector cycle.
struct IngestResult {
  Snapshot snapshot;
  // Airtime actions first, then steering ones.
  std::vector<AutoAction> actions;
  // MACs of the stations that got an automatic steering request, in order.
  std::vector<std::string> steered;
};

// ---- the functions that take the state mutex ------------------------------

// Replaces the published document; readers holding the previous text keep
// it alive until they are done.
void publish_document(Shared& shared, std::shared_ptr<const std::string> text);

// The latest published document.
std::shared_ptr<const std::string> published_document(Shared& shared);

// The "/api/history" body (see render_history); nothing for an unknown tier.
std::optional<std::string> history_json(Shared& shared, std::optional<std::string_view> tier);

// Copies the tier series and open buckets into `out`, reusing its buffers.
// The mutex is held only for the copy itself: the buffer is sized (and its
// pages faulted in) beforehand.
void copy_tiers(Shared& shared, TierSnapshot& out);

// Moves the restored tiers of `staged` into the state, replacing series
// and buckets of the same keys.
void merge_tiers(Shared& shared, HistoryState&& staged);

}  // namespace corvane
