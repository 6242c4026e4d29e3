// The records of the JSON state document and their two renderings, compact
// (served by the API) and indented (printed by --once --json). Every record
// writes all of its keys in declaration order (but for the details of
// Radio that only the planner and the steering read); absent optionals and
// non-finite doubles are null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_writer.h"
#include "model_analysis.h"

namespace corvane {

struct Rate {
  std::string raw;
  std::optional<double> mbps;
  std::optional<uint32_t> mcs;
  std::optional<uint32_t> nss;
  std::optional<uint32_t> width;
  std::optional<std::string> gi;
  std::string proto = "legacy";  // "be", "ax", "ac", "n" or "legacy"
};

// Flattened into Station and StationLink: its keys follow theirs.
struct LinkStats {
  std::optional<std::string> addr;
  std::optional<int32_t> signal;
  std::optional<int32_t> signal_avg;
  std::vector<int32_t> chains;
  std::optional<Rate> tx_rate;
  std::optional<Rate> rx_rate;
  std::optional<uint64_t> tx_bytes;
  std::optional<uint64_t> rx_bytes;
  std::optional<uint64_t> tx_pkts;
  std::optional<uint64_t> rx_pkts;
  std::optional<uint64_t> tx_retries;
  std::optional<uint64_t> tx_failed;
  std::optional<uint64_t> rx_drop;
  std::optional<uint64_t> beacon_loss;
  std::optional<uint64_t> inactive_ms;
  std::optional<uint64_t> connected_s;
  std::optional<bool> authorized;
  std::optional<double> expected_mbps;
  std::optional<uint32_t> airtime_weight;
  std::optional<uint64_t> tx_airtime_us;
  std::optional<uint64_t> rx_airtime_us;
  std::optional<double> mbps_tx;
  std::optional<double> mbps_rx;
  std::optional<double> retry_pct;
  std::optional<int32_t> snr;
};

struct StationLink {
  uint32_t id = 0;
  std::optional<uint32_t> freq;
  std::optional<std::string> band;
  std::optional<uint32_t> channel;
  LinkStats stats;
};

struct Station {
  std::string mac;
  std::string iface;
  std::string phy;
  bool mlo = false;
  std::vector<StationLink> links;
  LinkStats stats;
};

struct Radio {
  std::string iface;
  std::optional<std::string> phy;
  std::optional<uint32_t> link;
  std::optional<std::string> ssid;
  std::optional<std::string> kind;
  std::optional<uint32_t> freq;
  std::optional<std::string> band;
  std::optional<uint32_t> channel;
  std::optional<uint32_t> width;
  std::optional<uint32_t> center1;
  std::optional<double> txpower;
  std::optional<std::string> addr;
  std::optional<int32_t> noise;
  std::optional<double> busy_pct;
  std::optional<double> tx_pct;
  std::optional<double> rx_pct;
  uint64_t stations = 0;
  uint64_t stations_unlinked = 0;
  std::optional<std::string> history_key;
  std::optional<bool> eht;
  // Read by the planner and not written to the document: the second centre
  // of an 80+80 channel and the puncturing bitmap in place (absent: none).
  std::optional<uint32_t> center2;
  std::optional<uint32_t> punct;
  // Read by the steering and not written to the document: hostapd's state
  // of this radio ("ENABLED", "DFS", ...); absent when no status speaks
  // for it.
  std::optional<std::string> hostapd_state;
};

struct TxStats {
  std::string phy;
  uint32_t band = 0;
  std::optional<uint64_t> attempts;
  std::optional<uint64_t> success;
  std::optional<uint32_t> per;
  std::optional<uint64_t> ba_miss;
  std::vector<uint64_t> amsdu;
  std::vector<std::string> ampdu_len;
  std::vector<uint64_t> ampdu_cnt;
};

struct TxQueue {
  std::string queue;
  int64_t queued = 0;
  int64_t head = 0;
  int64_t tail = 0;
};

struct TwtFlow {
  uint32_t wcid = 0;
  uint32_t id = 0;
  std::string flags;
  int64_t exp = 0;
  int64_t mantissa = 0;
  int64_t duration = 0;
  int64_t tsf = 0;
};

struct HwStats {
  std::string phy;
  bool readable = false;
  std::vector<TxStats> tx;
  std::vector<TxQueue> queues;
  std::vector<TwtFlow> twt;
  std::optional<std::string> rdd;
  std::optional<std::string> dfs_hw_pattern;
};

struct ControlState {
  bool enabled = false;
  bool dry_run = false;
  bool airtime_auto = false;
  bool steer_auto = false;
};

// The document's form of a steering suggestion (the transition request
// attached to a suggestion is not part of the document).
struct SteerSuggestionDoc {
  std::string mac;
  std::string iface;
  uint32_t from_link = 0;
  std::optional<std::string> from_band;
  uint32_t to_link = 0;
  std::optional<std::string> to_band;
  std::string reason;
  std::string confidence;
  std::string neighbor;
  double cooldown_left_s = 0.0;
};

struct Snapshot {
  double ts = 0.0;
  std::string host;
  bool demo = false;
  double interval = 2.0;
  std::vector<std::string> errors;
  std::vector<Radio> radios;
  std::vector<Station> stations;
  std::vector<HwStats> hw;
  std::optional<Plan> plan;
  std::vector<AirtimeRow> airtime;
  std::vector<SteerSuggestionDoc> steering;
  ControlState control;
};

// Record writers: compact or indented follows the writer's own mode.
void write_json(JsonWriter& w, const Rate& r);
void write_link_stats_members(JsonWriter& w, const LinkStats& s);
void write_json(JsonWriter& w, const StationLink& l);
void write_json(JsonWriter& w, const Station& s);
void write_json(JsonWriter& w, const Radio& r);
void write_json(JsonWriter& w, const TxStats& t);
void write_json(JsonWriter& w, const TxQueue& q);
void write_json(JsonWriter& w, const TwtFlow& t);
void write_json(JsonWriter& w, const HwStats& h);
void write_json(JsonWriter& w, const ControlState& c);
void write_json(JsonWriter& w, const SteerSuggestionDoc& s);
void write_json(JsonWriter& w, const Snapshot& s);

std::string render_snapshot(const Snapshot& s);
std::string render_snapshot_indented(const Snapshot& s);

}  // namespace corvane
