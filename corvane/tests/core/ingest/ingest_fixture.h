// Builders of hand-made samples and a rig that runs the real ingest against
// a real event log, shared by the ingest tests.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "ingest.h"
#include "state.h"

namespace corvane::testing {

// The kind is fixed to "AP", so a test that needs another mode overwrites it afterwards, as it
// does for links, ssid or addresses.
inline IwInterface make_iface(std::string name, uint32_t phy, std::optional<uint32_t> freq,
                              std::optional<uint32_t> channel = std::nullopt,
                              std::optional<uint32_t> width = std::nullopt) {
  IwInterface i;
  i.name = std::move(name);
  i.phy = phy;
  i.kind = "AP";
  i.freq = freq;
  i.channel = channel;
  i.width = width;
  return i;
}

inline IwLink make_link(std::optional<uint32_t> freq, std::optional<uint32_t> channel = std::nullopt,
                        std::optional<uint32_t> width = std::nullopt) {
  IwLink l;
  l.freq = freq;
  l.channel = channel;
  l.width = width;
  return l;
}

// Each link carries only its id, in the order given; signals and counters are for the test to fill
// in. The phy is "phy0" whatever the interface.
inline Station make_station(std::string mac, std::string iface, std::vector<uint32_t> link_ids = {}) {
  Station s;
  s.mac = std::move(mac);
  s.iface = std::move(iface);
  s.phy = "phy0";
  for (uint32_t id : link_ids) {
    StationLink l;
    l.id = id;
    s.links.push_back(l);
  }
  // Two links or more make the station MLO: {1, 2} does, {0} or no link does not.
  s.mlo = s.links.size() >= 2;
  return s;
}

// The counters come as active, busy, receive, transmit, all in milliseconds. Receive stands before
// transmit, so a call ending in 30, 60 means 30 ms received and 60 ms sent.
inline SurveyEntry make_survey(uint32_t freq, bool in_use, std::optional<int32_t> noise,
                               std::optional<uint64_t> active = std::nullopt,
                               std::optional<uint64_t> busy = std::nullopt,
                               std::optional<uint64_t> rx = std::nullopt,
                               std::optional<uint64_t> tx = std::nullopt) {
  SurveyEntry e;
  e.freq = freq;
  e.in_use = in_use;
  e.noise = noise;
  e.active_ms = active;
  e.busy_ms = busy;
  e.receive_ms = rx;
  e.transmit_ms = tx;
  return e;
}

struct SeenEvent {
  std::string level;
  std::string kind;
  std::string msg;
  bool operator==(const SeenEvent&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SeenEvent.
inline void PrintTo(const SeenEvent& e, std::ostream* os) { *os << e.level << "/" << e.kind << ": " << e.msg; }

// The ingest's context with a real event log and a state of its own,
// driven without a source or a lock.
class IngestRig {
 public:
  // The automatic modes are on only together with allow_control, and the context and the airtime
  // state get the same answer. dry_run is passed on as it is.
  explicit IngestRig(ControlContext control = {}) {
    ctx_.hostname = "ap-test";
    ctx_.interval = 2.0;
    ctx_.events = event_log_new();
    ctx_.control = ControlState{control.allow_control, control.dry_run, control.allow_control && control.airtime_auto,
                                control.allow_control && control.steer_auto};
    state_.airtime = airtime_state_new(AirtimeSettings{}, control.allow_control && control.airtime_auto);
  }

  State& state() { return state_; }
  IngestContext& context() { return ctx_; }

  // One tick whose monotonic clock reads as the wall clock.
  IngestResult ingest(Sample s, double now) { return ingest(std::move(s), TickTime{now, now}); }
  // The sample is taken by value, so a test can pass the same named sample again on a later tick.
  IngestResult ingest(Sample s, TickTime tick) { return ingest_sample(ctx_, state_, std::move(s), tick); }

  // The events pushed since the previous call, oldest first.
  std::vector<SeenEvent> take_events() {
    auto doc = nlohmann::json::parse(ctx_.events->events_json(seen_).value());
    std::vector<SeenEvent> out;
    for (const auto& e : doc) {
      out.push_back({e["level"], e["kind"], e["msg"]});
      // Ends at the id of the last entry, which is where the next call resumes. With no new events
      // it stays as it was.
      seen_ = e["id"];
    }
    return out;
  }

  // Shares the cursor of take_events, so events read by one are not returned again by the other.
  std::vector<std::string> take_messages() {
    std::vector<std::string> out;
    for (auto& e : take_events()) out.push_back(e.msg);
    return out;
  }

 private:
  IngestContext ctx_;
  State state_;
  uint64_t seen_ = 0;
};

}  // namespace corvane::testing
