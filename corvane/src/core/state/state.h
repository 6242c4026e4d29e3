// The block every thread shares (Shared) and the collector's long-lived
// State behind the state mutex, which nothing outside this module takes.
// Lock order: the source mutex and the state mutex are never held together;
// the event log's mutex may be taken while the state mutex is held, never
// the reverse.
#pragma once

#include <cstdint>
#include <expected>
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

// Counter snapshot of one station or station link, kept between samples.
struct PrevCounters {
  double time = 0.0;  // the monotonic clock at the sample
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

// What the ingest keeps between samples to find rates, channel loads and
// changes, and the tables the planner reads after the sample is gone.
struct IngestMemory {
  bool started = false;
  // "sta|iface|mac" and "sta|iface|mac|link" -> previous counters
  std::unordered_map<std::string, PrevCounters> prev_counters;
  // "svy|iface|freq" -> survey entry last used
  std::unordered_map<std::string, SurveyEntry> prev_survey;
  std::unordered_map<std::string, std::vector<SurveyEntry>> survey;
  std::unordered_map<std::string, std::vector<ChannelInfo>> channels;
  std::unordered_map<RadioKey, RadioChannel, RadioKeyHash> prev_radios;
  std::unordered_map<std::string, StationView> prev_stations;
  std::unordered_map<std::string, std::optional<std::string>> prev_rdd;
  std::unordered_map<std::string, std::map<std::string, std::string>> prev_hostapd;
  std::unordered_set<std::string> known_errors;
  std::optional<Plan> plan;
  double last_plan_time = 0.0;
};

// Every neighbouring BSS a scan reported, with the time it was last seen,
// and per interface and frequency the time it was last scanned.
struct NeighbourCache {
  std::optional<ScanResults> scan;  // the latest scan block
  std::optional<double> last_scan;
  std::unordered_map<BssKey, CachedBss, BssKeyHash> bss;
  std::unordered_map<std::string, std::unordered_map<uint32_t, double>> scan_times;
};

// The collector's long-lived state, guarded by the state mutex inside
// Shared: only the collector writes it, besides the history import at
// start-up.
struct State {
  HistoryState history;
  NeighbourCache neighbours;
  IngestMemory ingest;
  AirtimeState airtime;
  SteerState steer;  // the collector stamps steer.last_steer
};

// Built once by shared_state_new and shared by main, the collector, the
// HTTP handlers and the history saver for the life of the process. The
// state sits behind the state mutex, which only the member functions below
// and the few functions after the class take, each to copy or to run one
// step of the collector; the published document behind a mutex of its own.
class Shared {
 public:
  // Written before any other thread starts; read without locking.
  std::string hostname;
  ControlHandle control;
  EventLogHandle events;
  double interval = 2.0;
  bool demo = false;

  // Sampled by the collector only, under its own mutex; never together
  // with the state mutex.
  std::mutex source_mu;
  std::unique_ptr<Source> source;  // guarded by source_mu

  // Replaces the published document; readers holding the previous text
  // keep it alive until they are done with it.
  void publish(std::shared_ptr<const std::string> document);

  // The latest published document (the compact state document).
  std::shared_ptr<const std::string> published();

  // Runs `step` on the state with the mutex held and returns its result.
  // The step must be short: no file, socket or command work, no rendering
  // of large texts, and never the source mutex.
  template <typename F>
  decltype(auto) with_state(F&& step) {
    std::lock_guard lock(state_mu_);
    return std::forward<F>(step)(state_);
  }

  // Runs `step` like with_state, but only if the mutex is free right now;
  // false when another thread holds it.
  template <typename F>
  bool try_with_state(F&& step) {
    std::unique_lock lock(state_mu_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    std::forward<F>(step)(state_);
    return true;
  }

 private:
  std::mutex state_mu_;
  State state_;  // guarded by state_mu_
  // The document has a lock of its own, held only to swap or copy the
  // pointer, so that a reader never waits for an ingest or a history copy:
  // "/api/state" is answered on the HTTP event loops, which must not block.
  std::mutex document_mu_;
  std::shared_ptr<const std::string> document_;  // guarded by document_mu_
};

using SharedHandle = std::shared_ptr<Shared>;

// Why a history answer could not be made.
enum class HistoryFailure {
  kUnknownTier,  // the tier text names no tier
  kNoMemory,     // copying or rendering ran out of memory
};

// One "/api/history" answer, made in two steps so that whoever makes it
// can tell its size before it takes the memory: the state mutex is held
// only to list the keys, to count the points and to copy them; choosing
// the series, making room for the copy and rendering it are done without.
// Either step fails with kNoMemory when memory runs out; the state is
// untouched then.
class HistoryAnswer {
 public:
  // The live series without a tier, else the tier's (an index into TIERS),
  // those that `filter` admits, with the points that `points` selects.
  HistoryAnswer(std::optional<size_t> tier, KeyFilter filter, PointSelection points);

  // Lists and chooses the series and counts their points: about how many
  // bytes the body will take.
  std::expected<size_t, HistoryFailure> measure(Shared& shared);
  // The body, from the series measure() chose (measured first if it was
  // not), with the points they hold now.
  std::expected<std::string, HistoryFailure> render(Shared& shared);

 private:
  KeyFilter filter_;
  PointSelection points_;
  HistoryCopy copy_;
  std::optional<HistorySize> size_;
};

// The "/api/history" body in one call: the live series without a tier, else
// the named tier's series, in both cases only those whose key passes
// `filter`, with the points that `points` selects.
std::expected<std::string, HistoryFailure> history_json(Shared& shared, std::optional<std::string_view> tier,
                                                        const KeyFilter& filter = {},
                                                        const PointSelection& points = {});

// Copies the tier series and open buckets into `out`, reusing its buffers.
// The mutex is held only for the copy itself: the buffer is sized (and its
// pages faulted in) beforehand.
void copy_tiers(Shared& shared, TierSnapshot& out);

// Moves the restored tiers of `staged` into the state, replacing series
// and buckets of the same keys.
void merge_tiers(Shared& shared, HistoryState&& staged);

}  // namespace corvane
