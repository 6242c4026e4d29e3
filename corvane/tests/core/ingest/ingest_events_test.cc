/*
 * Drives the ingest step with handmade samples and checks the events, the snapshot and the
 * automatic actions that come out. An IngestRig keeps one state across calls, so a typical test
 * ingests a baseline, drains its events, then ingests a changed sample and compares what is new.
 * Times are passed in as plain numbers, which lets the tests cross ten-second and ten-minute
 * limits without waiting. The order of ingests matters, because events and rates come from the
 * difference to what the state remembers.
 */
#include "ingest_events.h"

#include <gtest/gtest.h>

#include "ingest_fixture.h"

namespace corvane {
namespace {

using testing::IngestRig;
using testing::make_iface;
using testing::make_link;
using testing::make_station;
using testing::make_survey;
using testing::SeenEvent;

TEST(EventTexts, ChannelLinkSetAndLabel) {
  EXPECT_EQ(channel_text(36u), "36");
  EXPECT_EQ(channel_text(std::nullopt), "?");
  EXPECT_EQ(link_set_text({}), "{}");
  // Links are printed in ascending order whatever order they were given in, so equal sets read the
  // same.
  EXPECT_EQ(link_set_text({2, 0}), "{0, 2}");
  EXPECT_EQ(radio_label("wlan0", 1u), "wlan0 link 1");
  EXPECT_EQ(radio_label("wlan0", std::nullopt), "wlan0");
}

TEST(IngestEvents, FirstIngestReportsErrorsThenTheStart) {
  IngestRig rig;
  Sample s;
  IwInterface ap = make_iface("wlan0", 0, 5180, 36, 80);
  // Two links on wlan0 count as two radios, which together with wlan1 gives the three in the start
  // message below.
  ap.links[0] = make_link(2412, 1, 20);
  ap.links[1] = make_link(5180, 36, 80);
  s.interfaces = {ap, make_iface("wlan1", 1, 5955, 1, 160)};
  s.stations = {make_station("02:00:00:00:00:01", "wlan0", {0, 1}), make_station("02:00:00:00:00:02", "wlan1")};
  s.errors = {"iw dev wlan5 info: timed out"};
  HwStats hw;
  hw.phy = "phy0";
  // The radar text here and the hostapd state below are first sightings. They become the baseline
  // for later comparisons and must not show up among the events.
  hw.rdd = "radar seen";
  s.hw = {hw};
  s.hostapd["wlan0"] = {{"state", "DFS"}};
  rig.ingest(s, 1000.0);
  EXPECT_EQ(rig.take_events(), (std::vector<SeenEvent>{
                                   {"warn", "system", "iw dev wlan5 info: timed out"},
                                   {"info", "system", "monitoring started: 3 radio(s), 2 station(s)"},
                               }));
  EXPECT_TRUE(rig.state().ingest.started);
}

// Baseline with three radios: links 1 and 2 of wlan0, which has no frequency of its own, and
// wlan1, which has no links and is therefore labelled by its name alone.
Sample radio_sample() {
  Sample s;
  IwInterface ap = make_iface("wlan0", 0, std::nullopt);
  ap.links[1] = make_link(5180, 36, 80);
  ap.links[2] = make_link(5955, 1, 320);
  s.interfaces = {ap, make_iface("wlan1", 1, 2437, 6, 20)};
  return s;
}

TEST(IngestEvents, RadiosMoveDisappearAndComeBack) {
  IngestRig rig;
  rig.ingest(radio_sample(), 1000.0);
  // Draining drops the start message, so the next check sees just what the following ingest adds.
  rig.take_events();

  Sample moved = radio_sample();
  moved.interfaces[0].links[1] = make_link(5500, 100, 160);
  // Channel and width stay the same, so the event text shows equal values on both sides. It must
  // still be reported, because the frequency is part of the comparison.
  moved.interfaces[0].links[2].freq = 5965;  // frequency alone
  rig.ingest(moved, 1002.0);
  EXPECT_EQ(rig.take_events(), (std::vector<SeenEvent>{
                                   {"warn", "channel", "wlan0 link 1: channel 36 (80 MHz) -> 100 (160 MHz)"},
                                   {"warn", "channel", "wlan0 link 2: channel 1 (320 MHz) -> 1 (320 MHz)"},
                               }));

  Sample blank = moved;
  // A link that is still listed but has lost its data counts as changed to unknown values, shown
  // as "?". Removing an interface from the sample, as on the next line, counts as a disappearance.
  blank.interfaces[0].links[1] = IwLink{};
  blank.interfaces.pop_back();
  rig.ingest(blank, 1004.0);
  EXPECT_EQ(rig.take_events(), (std::vector<SeenEvent>{
                                   {"warn", "channel", "wlan0 link 1: channel 100 (160 MHz) -> ? (? MHz)"},
                                   {"warn", "channel", "wlan1: radio disappeared"},
                               }));

  Sample back = blank;
  // Dropping link 2 while wlan1 returns puts both kinds of event into one ingest and fixes their
  // order: appearances come before disappearances. Link 1 is blank in both samples and stays
  // silent.
  back.interfaces[0].links.erase(2);
  back.interfaces.push_back(make_iface("wlan1", 1, 2437, 6, 20));
  rig.ingest(back, 1006.0);
  EXPECT_EQ(rig.take_events(), (std::vector<SeenEvent>{
                                   {"info", "channel", "wlan1: appeared on channel 6 (20 MHz)"},
                                   {"warn", "channel", "wlan0 link 2: radio disappeared"},
                               }));
  // What remains is wlan0 link 1, which is remembered even without a channel, and wlan1.
  EXPECT_EQ(rig.state().ingest.prev_radios.size(), 2u);
}

TEST(IngestEvents, StationsJoinChangeLinksAndLeave) {
  IngestRig rig;
  Sample s1;
  s1.stations = {make_station("aa", "wlan0", {0, 1}), make_station("bb", "wlan0")};
  rig.ingest(s1, 1000.0);
  rig.take_events();

  Sample s2;
  // Links {1, 0} and {0, 1} are the same set, so the new order must not be reported as a change.
  Station reordered = make_station("aa", "wlan0", {1, 0});
  Station roamed = make_station("bb", "wlan1");  // same (empty) link set elsewhere
  s2.stations = {reordered, roamed, make_station("cc", "wlan0", {2, 0}), make_station("dd", "wlan1")};
  rig.ingest(s2, 1002.0);
  EXPECT_EQ(rig.take_events(), (std::vector<SeenEvent>{
                                   {"info", "station", "cc joined wlan0 (MLO, links {0, 2})"},
                                   {"info", "station", "dd joined wlan1 (single link)"},
                               }));

  Sample s3;
  // "cc" has its two links in another order than before and stays silent, "aa" loses a link, "dd"
  // gains its first, and "bb" is left out of the sample and so has left. Departures follow the
  // link changes.
  s3.stations = {make_station("aa", "wlan0", {0}), make_station("cc", "wlan0", {0, 2}),
                 make_station("dd", "wlan1", {3})};
  rig.ingest(s3, 1004.0);
  EXPECT_EQ(rig.take_events(), (std::vector<SeenEvent>{
                                   {"info", "link", "aa: link set {0, 1} -> {0}"},
                                   {"info", "link", "dd: link set {} -> {3}"},
                                   {"info", "station", "bb left"},
                               }));
  EXPECT_EQ(rig.state().ingest.prev_stations.size(), 3u);
}

TEST(IngestEvents, RadarMonitorAndHostapdStates) {
  IngestRig rig;
  // Builds a sample with one phy. Without state0 there is no hostapd entry at all, and cac is then
  // ignored; without rdd0 the phy is present but has no radar text.
  auto sample = [](std::optional<std::string> rdd0, std::optional<std::string> state0,
                   std::optional<std::string> cac) {
    Sample s;
    HwStats hw;
    hw.phy = "phy0";
    hw.rdd = std::move(rdd0);
    s.hw = {hw};
    if (state0) {
      s.hostapd["wlan0"] = {{"state", *state0}};
      if (cac) s.hostapd["wlan0"]["cac_time_left_seconds"] = *cac;
    }
    return s;
  };
  rig.ingest(sample("normal", "DFS", "60"), 1000.0);
  rig.take_events();

  Sample s2 = sample("normal", "ENABLED", std::nullopt);
  HwStats late;
  late.phy = "phy1";
  late.rdd = "first seen";  // a new phy reports nothing
  s2.hw.push_back(late);
  s2.hostapd["wlan1"] = {{"state", "ENABLED"}};
  rig.ingest(s2, 1002.0);
  auto ev = rig.take_events();
  // Sorted by text so that the check does not depend on the order in which the two interfaces are
  // visited.
  std::sort(ev.begin(), ev.end(), [](const SeenEvent& a, const SeenEvent& b) { return a.msg < b.msg; });
  // A change that has DFS on either side is a dfs warning; another change is plain system
  // information. An interface not seen before has an empty old state, hence the two spaces in the
  // second text.
  EXPECT_EQ(ev, (std::vector<SeenEvent>{
                    {"warn", "dfs", "hostapd wlan0: state DFS -> ENABLED"},
                    {"info", "system", "hostapd wlan1: state  -> ENABLED"},
                }));

  // This sample no longer has phy1 or wlan1, and neither absence gives an event.
  rig.ingest(sample("radar detected", "DFS", "58"), 1004.0);
  EXPECT_EQ(rig.take_events(), (std::vector<SeenEvent>{
                                   {"info", "dfs", "phy0: rdd_monitor: radar detected"},
                                   {"warn", "dfs", "hostapd wlan0: state ENABLED -> DFS (CAC 58 s left)"},
                               }));

  // No status for wlan0 and no rdd text: the old status is kept, so the
  // same state later is no change.
  rig.ingest(sample(std::nullopt, std::nullopt, std::nullopt), 1006.0);
  EXPECT_EQ(rig.take_messages(), std::vector<std::string>{"phy0: rdd_monitor: (unavailable)"});
  // The last known state is still the DFS from 1004, and the time left is not compared, so 50
  // after 58 is no news. The radar text is missing as before, so it is silent too.
  rig.ingest(sample(std::nullopt, "DFS", "50"), 1008.0);
  EXPECT_TRUE(rig.take_events().empty());
}

TEST(IngestEvents, CacTimeLeftOnlyWhenItIsANumber) {
  // hostapd writes "N/A" whenever no availability check runs.
  struct Case {
    const char* from;
    const char* to;
    const char* left;
    const char* want;
  } cases[] = {
      {"ENABLED", "DISABLED", "N/A", "hostapd wlan0: state ENABLED -> DISABLED"},
      {"ENABLED", "DISABLED", "", "hostapd wlan0: state ENABLED -> DISABLED"},
      {"ENABLED", "DFS", "57", "hostapd wlan0: state ENABLED -> DFS (CAC 57 s left)"},
      {"DFS", "ENABLED", "0", "hostapd wlan0: state DFS -> ENABLED (CAC 0 s left)"},
      {"DFS", "ENABLED", "N/A", "hostapd wlan0: state DFS -> ENABLED"},
  };
  for (const Case& c : cases) {
    // A new rig for each case, so that its first ingest sets the "from" state without leftovers
    // from the case before.
    IngestRig rig;
    Sample before;
    before.hostapd["wlan0"] = {{"state", c.from}, {"cac_time_left_seconds", "N/A"}};
    rig.ingest(before, 1000.0);
    rig.take_events();
    Sample after;
    after.hostapd["wlan0"] = {{"state", c.to}, {"cac_time_left_seconds", c.left}};
    rig.ingest(after, 1002.0);
    EXPECT_EQ(rig.take_messages(), std::vector<std::string>{c.want});
  }
}

TEST(IngestEvents, EachMloLinkHasItsOwnHostapdState) {
  // Link 1 of an AP MLD starts a channel availability check while link 2
  // stays up; a link that stops answering for itself leaves the plain
  // status (the first link's) to speak for the interface.
  IngestRig rig;
  auto sample = [](std::string link1, std::optional<std::string> cac1) {
    Sample s;
    s.hostapd_links["ap-mld0"][1] = {{"state", link1}, {"cac_time_left_seconds", cac1.value_or("N/A")}};
    s.hostapd_links["ap-mld0"][2] = {{"state", "ENABLED"}};
    return s;
  };
  rig.ingest(sample("ENABLED", std::nullopt), 1000.0);
  rig.take_events();
  rig.ingest(sample("DFS", "57"), 1002.0);
  EXPECT_EQ(rig.take_events(), (std::vector<SeenEvent>{
                                   {"warn", "dfs", "hostapd ap-mld0 link 1: state ENABLED -> DFS (CAC 57 s left)"},
                               }));
  // The countdown alone has moved from 57 to 55, which must not repeat the event.
  rig.ingest(sample("DFS", "55"), 1004.0);
  EXPECT_TRUE(rig.take_events().empty());

  Sample plain;
  plain.hostapd["ap-mld0"] = {{"state", "ENABLED"}};
  rig.ingest(plain, 1006.0);
  // The plain status is tracked apart from the per-link ones, so its old state is empty although
  // both links had been seen. The links that vanished report nothing.
  EXPECT_EQ(rig.take_messages(), std::vector<std::string>{"hostapd ap-mld0: state  -> ENABLED"});
}

TEST(IngestEvents, ErrorsReportedOnceUntilTheyClear) {
  IngestRig rig;
  auto with = [](std::vector<std::string> errors) {
    Sample s;
    s.errors = std::move(errors);
    return s;
  };
  // The same text twice in one sample gives one event, and errors are reported even on the first
  // ingest, ahead of the start message.
  rig.ingest(with({"e1", "e1", "e2"}), 1000.0);
  EXPECT_EQ(rig.take_messages(), (std::vector<std::string>{"e1", "e2", "monitoring started: 0 radio(s), 0 station(s)"}));
  IngestResult r = rig.ingest(with({"e1"}), 1002.0);
  EXPECT_TRUE(rig.take_events().empty());
  // No new event, but the snapshot still lists the error for as long as the sample carries it.
  EXPECT_EQ(r.snapshot.errors, std::vector<std::string>{"e1"});
  // An ingest without errors makes the state forget them, so both texts are news again in the next
  // one, in the order of that sample.
  rig.ingest(with({}), 1004.0);
  EXPECT_TRUE(rig.take_events().empty());
  rig.ingest(with({"e2", "e1"}), 1006.0);
  EXPECT_EQ(rig.take_events(), (std::vector<SeenEvent>{{"warn", "system", "e2"}, {"warn", "system", "e1"}}));
}

// A fault caught in a source's thread is news each time it happens, and it
// is not a standing condition of the sample.
TEST(IngestEvents, SourceFailuresAreErrorEventsEveryTime) {
  IngestRig rig;
  auto with = [](std::vector<std::string> failures) {
    Sample s;
    s.failures = std::move(failures);
    return s;
  };
  rig.ingest(with({}), 1000.0);
  rig.take_events();
  // The same text arrives in two samples in a row and must give an event both times, where a
  // standing error would be reported once.
  for (double t : {1002.0, 1004.0}) {
    IngestResult r = rig.ingest(with({"iw event follower failed: out of pipes"}), t);
    EXPECT_EQ(rig.take_events(), (std::vector<SeenEvent>{{"error", "system", "iw event follower failed: out of pipes"}}));
    EXPECT_TRUE(r.snapshot.errors.empty());
  }
}

TEST(IngestSample, DocumentCarriesTheSampleAndTheControlSwitches) {
  struct Case {
    bool allow, dry, airtime, steer;
    ControlState want;
  } cases[] = {
      {false, false, true, true, {false, false, false, false}},
      {true, false, false, true, {true, false, false, true}},
      {true, true, true, false, {true, true, true, false}},
  };
  for (const auto& c : cases) {
    ControlContext ctl;
    ctl.allow_control = c.allow;
    ctl.dry_run = c.dry;
    ctl.airtime_auto = c.airtime;
    ctl.steer_auto = c.steer;
    IngestRig rig(ctl);
    rig.context().demo = true;
    rig.context().interval = 0.5;
    Sample s;
    s.errors = {"x"};
    HwStats hw;
    hw.phy = "phy0";
    hw.readable = true;
    s.hw = {hw};
    s.stations = {make_station("aa", "wlan0")};
    IngestResult r = rig.ingest(s, 1234.5);
    EXPECT_EQ(r.snapshot.ts, 1234.5);
    EXPECT_EQ(r.snapshot.host, "ap-test");
    EXPECT_TRUE(r.snapshot.demo);
    EXPECT_EQ(r.snapshot.interval, 0.5);
    EXPECT_EQ(r.snapshot.errors, std::vector<std::string>{"x"});
    ASSERT_EQ(r.snapshot.hw.size(), 1u);
    EXPECT_TRUE(r.snapshot.hw[0].readable);
    ASSERT_EQ(r.snapshot.stations.size(), 1u);
    EXPECT_TRUE(r.snapshot.plan);  // the first ingest plans
    EXPECT_EQ(r.snapshot.control.enabled, c.want.enabled);
    EXPECT_EQ(r.snapshot.control.dry_run, c.want.dry_run);
    EXPECT_EQ(r.snapshot.control.airtime_auto, c.want.airtime_auto);
    EXPECT_EQ(r.snapshot.control.steer_auto, c.want.steer_auto);
  }
}

TEST(IngestSample, PlannerRunsAtMostEveryTenSecondsOfWallClock) {
  IngestRig rig;
  struct Step {
    double now;
    double planned_at;
  } steps[] = {
      {1000.0, 1000.0}, {1005.0, 1000.0}, {1010.0, 1010.0},
      // The clock steps back an hour: no plan until it passes 1020.
      {1010.0 - 3600.0, 1010.0}, {1015.0, 1010.0}, {1019.9, 1010.0}, {1020.0, 1020.0},
  };
  // A plan is due once 10 seconds have passed since the last: 1005 is 5 seconds after 1000 and
  // keeps the old plan, while 1010 is exactly 10 and makes a new one. After the clock steps back
  // the difference is negative, so the plan from 1010 stays until 1020.
  for (const auto& st : steps) {
    IngestResult r = rig.ingest(Sample{}, st.now);
    EXPECT_EQ(rig.state().ingest.last_plan_time, st.planned_at) << st.now;
    ASSERT_TRUE(r.snapshot.plan);
    // Between runs the snapshot carries the previous plan with its own timestamp, so ts here
    // follows the planning time, not the time of the ingest.
    EXPECT_EQ(r.snapshot.plan->ts, st.planned_at) << st.now;
  }
}

// Three airtime users as in a congested cell (A hogs the air at low
// throughput) plus one single-link client that could move to a quieter
// 6 GHz link of its MLO access point.
Sample busy_cell(int tick) {
  Sample s;
  IwInterface mld = make_iface("wlan0", 0, std::nullopt);
  mld.links[0] = make_link(5180, 36, 80);
  mld.links[1] = make_link(5955, 1, 160);
  mld.links[1].addr = "00:0C:43:00:00:01";
  s.interfaces = {mld, make_iface("wlan1", 1, 5500, 100, 80)};
  // Counters are cumulative, so scaling them by the tick makes each step add the same amount: 720
  // in 1000 on the 5180 MHz link against 100 in 1000 on the 5955 MHz one.
  uint64_t t = tick;
  s.survey["wlan0"] = {make_survey(5180, true, -92, 1000 * t, 720 * t), make_survey(5955, true, -95, 1000 * t, 100 * t)};

  // Connected through link 0 alone, the busy one, which leaves link 1 of the same interface as a
  // place to move to.
  Station client = make_station("02:00:00:00:00:0c", "wlan0", {0});
  client.links[0].stats.signal = -58;
  client.stats.tx_rate = Rate{};
  client.stats.tx_rate->proto = "be";
  s.stations.push_back(client);

  // Amounts per tick, and the callers set ticks one second apart. The first user takes 600000 of
  // 1000000 microseconds, 60 % of the air, for 1250000 bytes or 10 Mbit/s. The second takes 20 %
  // for 40 Mbit/s and the third 10 % for 20 Mbit/s.
  struct User {
    const char* mac;
    uint64_t airtime_us, bytes;
  } users[] = {{"02:00:00:00:00:0a", 600000, 1250000}, {"02:00:00:00:00:0b", 200000, 5000000},
               {"02:00:00:00:00:0d", 100000, 2500000}};
  for (const auto& u : users) {
    Station st = make_station(u.mac, "wlan1");
    st.stats.tx_airtime_us = u.airtime_us * t;
    st.stats.tx_bytes = u.bytes * t;
    s.stations.push_back(st);
  }
  return s;
}

TEST(IngestSample, AutomaticActionsAirtimeFirstThenSteeringOutsideTheCooldown) {
  ControlContext ctl;
  ctl.allow_control = true;
  ctl.airtime_auto = true;
  ctl.steer_auto = true;
  IngestRig rig(ctl);
  IngestResult r;
  // The rates need an earlier ingest to compare with, so one tick would not do. r is overwritten
  // each time and the checks look at the fourth result. Nothing in the loop stamps last_steer, so
  // no cooldown is running by then.
  for (int tick = 1; tick <= 4; ++tick) r = rig.ingest(busy_cell(tick), 1000.0 + tick);

  ASSERT_EQ(r.actions.size(), 2u);
  EXPECT_EQ(r.actions[0].origin, "auto-airtime");
  // get_if gives null when the action is of another kind, and the assertion below stops the test
  // before the pointer is used.
  const auto* throttle = std::get_if<SetAirtime>(&r.actions[0].action);
  ASSERT_TRUE(throttle);
  EXPECT_EQ(throttle->mac, "02:00:00:00:00:0a");
  EXPECT_EQ(throttle->weight, 128u);
  EXPECT_EQ(r.actions[1].origin, "auto-steer");
  const auto* btm = std::get_if<Btm>(&r.actions[1].action);
  ASSERT_TRUE(btm);
  EXPECT_EQ(btm->mac, "02:00:00:00:00:0c");
  EXPECT_EQ(btm->iface, "wlan0");
  EXPECT_EQ(r.steered, std::vector<std::string>{"02:00:00:00:00:0c"});
  ASSERT_EQ(r.snapshot.steering.size(), 1u);
  // The suggestion in the document and the request that is sent must name the same target.
  EXPECT_EQ(r.snapshot.steering[0].neighbor, btm->neighbor);
  EXPECT_EQ(r.snapshot.steering[0].cooldown_left_s, 0.0);
  EXPECT_FALSE(r.snapshot.airtime.empty());

  // The collector stamps the request time; within the cooldown the
  // suggestion stays in the document but makes no request.
  rig.state().steer.last_steer["02:00:00:00:00:0c"] = 1004.5;
  // The stamp is 0.5 s old at this ingest, so the cooldown has hardly begun.
  r = rig.ingest(busy_cell(5), 1005.0);
  ASSERT_EQ(r.snapshot.steering.size(), 1u);
  EXPECT_GT(r.snapshot.steering[0].cooldown_left_s, 0.0);
  EXPECT_TRUE(r.steered.empty());
  // Airtime actions may still be present in this tick, so the list is searched for steering
  // instead of being required to be empty.
  for (const auto& a : r.actions) EXPECT_NE(a.origin, "auto-steer");
}

TEST(IngestSample, NoSteeringRequestNamesALinkThatIsNotBeaconing) {
  // The quiet 6 GHz link of busy_cell starts its availability check; once
  // it is up again it is the target as before. Without a state of its own
  // (no status speaks for it) the rule is unchanged.
  ControlContext ctl;
  ctl.allow_control = true;
  ctl.steer_auto = true;
  struct Case {
    std::optional<std::string> state;
    bool steered;
  } cases[] = {{"DFS", false}, {"DISABLED", false}, {"ENABLED", true}, {std::nullopt, true}};
  for (const Case& c : cases) {
    // Each state gets a new rig, so neither counters nor earlier steering carry over between
    // cases.
    IngestRig rig(ctl);
    IngestResult r;
    for (int tick = 1; tick <= 2; ++tick) {
      Sample s = busy_cell(tick);
      s.hostapd_links["wlan0"][0] = {{"state", "ENABLED"}, {"freq", "5180"}};
      // With no value in the case, link 1 gets no entry at all, while link 0 still reports itself.
      // A missing state must not block steering.
      if (c.state) s.hostapd_links["wlan0"][1] = {{"state", *c.state}, {"cac_time_left_seconds", "45"}};
      r = rig.ingest(s, 1000.0 + tick);
    }
    const bool btm = std::any_of(r.actions.begin(), r.actions.end(),
                                 [](const AutoAction& a) { return std::holds_alternative<Btm>(a.action); });
    EXPECT_EQ(btm, c.steered) << c.state.value_or("(none)");
    // A target that is not up removes the suggestion itself, not just the request. This differs
    // from the cooldown, where the suggestion stays in the document.
    EXPECT_EQ(r.snapshot.steering.size(), c.steered ? 1u : 0u) << c.state.value_or("(none)");
  }
}

TEST(IngestSample, WithoutControlSuggestionsButNoActions) {
  // The default control context does not allow control. The load is the same as in the test with
  // automatic actions, so the difference comes from the switches alone.
  IngestRig rig;
  IngestResult r;
  for (int tick = 1; tick <= 4; ++tick) r = rig.ingest(busy_cell(tick), 1000.0 + tick);
  EXPECT_EQ(r.snapshot.steering.size(), 1u);
  EXPECT_TRUE(r.actions.empty());
  EXPECT_TRUE(r.steered.empty());
}

TEST(IngestSample, HousekeepingRetiresIdleSeriesAndCounters) {
  IngestRig rig;
  Sample s;
  Station st = make_station("aa", "wlan0");
  st.stats.signal = -40;
  st.stats.tx_bytes = 1;
  s.stations = {st};
  rig.ingest(s, 1000.0);
  // Recorded by hand and tied to no station, so its removal below shows that series retire by age
  // and not because a station has gone.
  history_record(rig.state().history, "probe", 1.0, 1000.0);
  ASSERT_TRUE(rig.state().history.live_series.contains("sta:aa:sig"));
  ASSERT_EQ(rig.state().ingest.prev_counters.size(), 1u);

  // An empty sample touches neither the series nor the counters, so their age keeps running from
  // 1000.
  rig.ingest(Sample{}, 1600.0);  // exactly 600 s: kept
  EXPECT_TRUE(rig.state().history.live_series.contains("sta:aa:sig"));
  EXPECT_TRUE(rig.state().history.live_updated.contains("probe"));
  EXPECT_EQ(rig.state().ingest.prev_counters.size(), 1u);

  // One second later the age is 601 s, above the limit, and series, update times and counters all
  // go in the same ingest.
  rig.ingest(Sample{}, 1601.0);
  EXPECT_FALSE(rig.state().history.live_series.contains("sta:aa:sig"));
  EXPECT_FALSE(rig.state().history.live_updated.contains("sta:aa:sig"));
  EXPECT_FALSE(rig.state().history.live_updated.contains("probe"));
  EXPECT_TRUE(rig.state().ingest.prev_counters.empty());
  // The open slots of a retired key are finished into the tiers.
  for (size_t tier = 0; tier < TIERS.size(); ++tier) {
    // Checked for each tier: no slot of the retired key may stay open, and its data must have
    // reached the finished series, so that retiring a key does not lose the last values.
    EXPECT_FALSE(rig.state().history.tier_open[tier].contains("probe"));
    EXPECT_TRUE(rig.state().history.tier_series[tier].contains("probe")) << tier;
  }

  // Back after ten minutes: starts again without rates.
  st.stats.tx_bytes = 1000000;
  s.stations = {st};
  IngestResult r = rig.ingest(s, 1602.0);
  // Had the old counter been kept, the jump from 1 to 1000000 bytes would have given a rate over
  // the whole absence. With the counter gone this is a first sighting, and the rate stays unset.
  EXPECT_FALSE(r.snapshot.stations[0].stats.mbps_tx);
}

}  // namespace
}  // namespace corvane
