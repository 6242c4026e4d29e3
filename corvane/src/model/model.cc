/*
 * Turns the state document's records into JSON text. A renderer hands the Snapshot to its
 * write_json, and the writer's member() then finds the overload of each nested record by its type,
 * going through optionals and vectors on the way. The order of the calls is the order of the keys,
 * and a field reaches the document only through a line here, so a new one must be added by hand.
 * The record writers keep no state of their own; only the compact renderer holds a buffer from one
 * call to the next.
 */
#include "model.h"

namespace corvane {

// A rate with just raw and an mbps of 6 still has all seven keys: mbps is 6.0, mcs, nss, width and
// gi are null, and proto is "legacy".
void write_json(JsonWriter& w, const Rate& r) {
  w.begin_object();
  w.member("raw", r.raw);
  w.member("mbps", r.mbps);
  w.member("mcs", r.mcs);
  w.member("nss", r.nss);
  w.member("width", r.width);
  w.member("gi", r.gi);
  w.member("proto", r.proto);
  w.end_object();
}

// Opens no object of its own: the caller must have one open, and none of these names may also be a
// key of that caller, or the object would hold it twice.
void write_link_stats_members(JsonWriter& w, const LinkStats& s) {
  w.member("addr", s.addr);
  w.member("signal", s.signal);
  w.member("signal_avg", s.signal_avg);
  w.member("chains", s.chains);
  w.member("tx_rate", s.tx_rate);
  w.member("rx_rate", s.rx_rate);
  w.member("tx_bytes", s.tx_bytes);
  w.member("rx_bytes", s.rx_bytes);
  w.member("tx_pkts", s.tx_pkts);
  w.member("rx_pkts", s.rx_pkts);
  w.member("tx_retries", s.tx_retries);
  w.member("tx_failed", s.tx_failed);
  w.member("rx_drop", s.rx_drop);
  w.member("beacon_loss", s.beacon_loss);
  w.member("inactive_ms", s.inactive_ms);
  w.member("connected_s", s.connected_s);
  w.member("authorized", s.authorized);
  w.member("expected_mbps", s.expected_mbps);
  w.member("airtime_weight", s.airtime_weight);
  w.member("tx_airtime_us", s.tx_airtime_us);
  w.member("rx_airtime_us", s.rx_airtime_us);
  w.member("mbps_tx", s.mbps_tx);
  w.member("mbps_rx", s.mbps_rx);
  w.member("retry_pct", s.retry_pct);
  w.member("snr", s.snr);
}

void write_json(JsonWriter& w, const StationLink& l) {
  w.begin_object();
  w.member("id", l.id);
  w.member("freq", l.freq);
  w.member("band", l.band);
  w.member("channel", l.channel);
  write_link_stats_members(w, l.stats);
  w.end_object();
}

void write_json(JsonWriter& w, const Station& s) {
  w.begin_object();
  w.member("mac", s.mac);
  w.member("iface", s.iface);
  w.member("phy", s.phy);
  w.member("mlo", s.mlo);
  // Each link carries its own set of the statistics inside this array, while the station's own set
  // follows at the top level under the same names.
  w.member("links", s.links);
  write_link_stats_members(w, s.stats);
  w.end_object();
}

void write_json(JsonWriter& w, const Radio& r) {
  w.begin_object();
  w.member("iface", r.iface);
  w.member("phy", r.phy);
  w.member("link", r.link);
  w.member("ssid", r.ssid);
  w.member("kind", r.kind);
  w.member("freq", r.freq);
  w.member("band", r.band);
  w.member("channel", r.channel);
  w.member("width", r.width);
  w.member("center1", r.center1);
  w.member("txpower", r.txpower);
  w.member("addr", r.addr);
  w.member("noise", r.noise);
  w.member("busy_pct", r.busy_pct);
  w.member("tx_pct", r.tx_pct);
  w.member("rx_pct", r.rx_pct);
  w.member("stations", r.stations);
  w.member("stations_unlinked", r.stations_unlinked);
  w.member("history_key", r.history_key);
  w.member("eht", r.eht);
  w.end_object();
}

void write_json(JsonWriter& w, const TxStats& t) {
  w.begin_object();
  w.member("phy", t.phy);
  w.member("band", t.band);
  w.member("attempts", t.attempts);
  w.member("success", t.success);
  w.member("per", t.per);
  w.member("ba_miss", t.ba_miss);
  w.member("amsdu", t.amsdu);
  w.member("ampdu_len", t.ampdu_len);
  w.member("ampdu_cnt", t.ampdu_cnt);
  w.end_object();
}

void write_json(JsonWriter& w, const TxQueue& q) {
  w.begin_object();
  w.member("queue", q.queue);
  w.member("queued", q.queued);
  w.member("head", q.head);
  w.member("tail", q.tail);
  w.end_object();
}

void write_json(JsonWriter& w, const TwtFlow& t) {
  w.begin_object();
  w.member("wcid", t.wcid);
  w.member("id", t.id);
  w.member("flags", t.flags);
  w.member("exp", t.exp);
  w.member("mantissa", t.mantissa);
  w.member("duration", t.duration);
  w.member("tsf", t.tsf);
  w.end_object();
}

// An unreadable entry keeps its full shape: empty lists are written as [], not null, and absent
// texts as null.
void write_json(JsonWriter& w, const HwStats& h) {
  w.begin_object();
  w.member("phy", h.phy);
  w.member("readable", h.readable);
  w.member("tx", h.tx);
  w.member("queues", h.queues);
  w.member("twt", h.twt);
  w.member("rdd", h.rdd);
  w.member("dfs_hw_pattern", h.dfs_hw_pattern);
  w.end_object();
}

// Written as they stand; ingest_sample has already combined the automatic flags with the
// permission to control.
void write_json(JsonWriter& w, const ControlState& c) {
  w.begin_object();
  w.member("enabled", c.enabled);
  w.member("dry_run", c.dry_run);
  w.member("airtime_auto", c.airtime_auto);
  w.member("steer_auto", c.steer_auto);
  w.end_object();
}

void write_json(JsonWriter& w, const SteerSuggestionDoc& s) {
  w.begin_object();
  w.member("mac", s.mac);
  w.member("iface", s.iface);
  w.member("from_link", s.from_link);
  w.member("from_band", s.from_band);
  w.member("to_link", s.to_link);
  w.member("to_band", s.to_band);
  w.member("reason", s.reason);
  w.member("confidence", s.confidence);
  w.member("neighbor", s.neighbor);
  w.member("cooldown_left_s", s.cooldown_left_s);
  w.end_object();
}

void write_json(JsonWriter& w, const Snapshot& s) {
  w.begin_object();
  w.member("ts", s.ts);
  w.member("host", s.host);
  w.member("demo", s.demo);
  w.member("interval", s.interval);
  w.member("errors", s.errors);
  w.member("radios", s.radios);
  w.member("stations", s.stations);
  w.member("hw", s.hw);
  // Null while there is no plan, whereas control below is an object in every document.
  w.member("plan", s.plan);
  w.member("airtime", s.airtime);
  w.member("steering", s.steering);
  w.member("control", s.control);
  w.end_object();
}

std::string render_snapshot(const Snapshot& s) {
  // Every tick renders a document of about the same size. Growing a fresh
  // buffer each time costs far more than the rendering on some allocators
  // (the freed megabyte goes back to the system and comes back page by
  // page), so the growing buffer (first 128 bytes) is kept per thread and the
  // published text is an exact-size copy of it.
  constexpr size_t KEEP_AT_MOST_BYTES = 16u << 20;
  // One buffer per thread, so renderings running at the same time need no lock.
  thread_local std::string scratch;
  // True on a thread's first call and again after the buffer was dropped below.
  if (scratch.capacity() < 128) scratch.reserve(128);
  JsonWriter w(false, std::move(scratch));
  write_json(w, s);
  // The copy has to come before take(), which moves the buffer out of the writer.
  std::string text = w.str();
  scratch = w.take();
  // Swapping with a temporary frees the memory, which clear() need not do. A capacity of exactly
  // 16777216 bytes is still kept.
  if (scratch.capacity() > KEEP_AT_MOST_BYTES) std::string().swap(scratch);
  return text;
}

// Keeps nothing between calls: the writer's buffer itself becomes the result, without a copy.
std::string render_snapshot_indented(const Snapshot& s) {
  JsonWriter w(true, 128);
  write_json(w, s);
  return w.take();
}

}  // namespace corvane
