// The analyses in the real program: the one-shot JSON document of the demo
// source (plan, airtime rows, steering suggestions) and the demo daemon in
// dry-run mode, whose automatic actions must show up as control events.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "testutil.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::RunningProgram;

// nlohmann's ordered_json keeps the keys in the order of the text.
std::vector<std::string> keys_of(const nlohmann::ordered_json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

using Keys = std::vector<std::string>;

// Orders bands for steering, which may only go upwards. Anything other than "5G" and "6G", a null
// band included, ranks lowest.
int band_rank(const json& band) {
  if (band == "5G") return 1;
  if (band == "6G") return 2;
  return 0;
}

// The result points into doc, so doc must outlive it and stay unchanged meanwhile; nullptr means
// that no radio matches both interface and link.
const json* radio_of(const json& doc, const std::string& iface, uint32_t link) {
  for (const auto& r : doc["radios"]) {
    if (r["iface"] == iface && r["link"] == link) return &r;
  }
  return nullptr;
}

// Checks rules that must hold for whatever the demo produces, not fixed values. A failed ASSERT
// leaves only this helper, and the calling test goes on; the same holds for the two helpers below.
void check_plan(const json& doc) {
  const json& plan = doc["plan"];
  ASSERT_TRUE(plan.is_object());
  EXPECT_TRUE(plan["ts"].is_number());
  EXPECT_TRUE(plan["scan_age_s"].is_number()) << "the demo scans on every sample";
  EXPECT_GE(plan["scan_age_s"].get<double>(), 0.0);
  ASSERT_TRUE(plan["notes"].is_array());
  ASSERT_EQ(plan["links"].size(), doc["radios"].size()) << "one plan per demo link";
  for (const auto& l : plan["links"]) {
    const uint32_t width = l["width"];
    const uint32_t freq = l["freq"];
    // An 80 MHz link has 80 / 20 = 4 bins. Without a centre the bins cannot be laid out, so such a
    // link has one bin, as a 20 MHz link does.
    const size_t bins = width >= 40 && !l["center1"].is_null() ? width / 20 : 1;
    ASSERT_EQ(l["bins"].size(), bins) << l["iface"] << " " << l["link"];
    int primaries = 0;
    for (const auto& b : l["bins"]) {
      if (b["primary"] == true) {
        ++primaries;
        EXPECT_EQ(b["freq"], freq);
      }
      // A bin is busy from -82 dBm upwards, the limit included; a bin without neighbours has a
      // null strongest signal and is not busy.
      EXPECT_EQ(b["busy"], !b["strongest"].is_null() && b["strongest"].get<double>() >= -82.0);
    }
    EXPECT_EQ(primaries, 1);
    // The advice and the note explaining its absence exclude each other, but both may be null.
    EXPECT_FALSE(!l["puncture"].is_null() && !l["puncture_note"].is_null());
    if (!l["puncture"].is_null()) {
      const json& p = l["puncture"];
      // Puncturing is only worth advising if it wins back at least one 20 MHz bin, and the width
      // before it must match the link's own clear_mhz.
      EXPECT_GE(p["gain_mhz"].get<int>(), 20);
      EXPECT_EQ(p["gain_mhz"].get<int>(),
                p["clear_after_mhz"].get<int>() - p["clear_before_mhz"].get<int>());
      EXPECT_EQ(p["clear_before_mhz"], l["clear_mhz"]);
    }

    const json& cands = l["candidates"];
    ASSERT_LE(cands.size(), 6u);
    for (size_t i = 1; i < cands.size(); ++i) {
      const json& a = cands[i - 1];
      const json& b = cands[i];
      // Scanned candidates come first, then the lower score, then the lower frequency. The last
      // comparison is strict, so two candidates equal in all three fail as well.
      const bool in_order =
          (a["scanned"] == true && b["scanned"] == false) ||
          (a["scanned"] == b["scanned"] &&
           (a["score"].get<double>() < b["score"].get<double>() ||
            (a["score"] == b["score"] && a["freq"].get<uint32_t>() < b["freq"].get<uint32_t>())));
      EXPECT_TRUE(in_order) << a.dump() << " before " << b.dump();
    }
    for (const auto& c : cands) {
      EXPECT_EQ(c["width"], width);
      if (c["current"] == true) {
        EXPECT_EQ(c["freq"], freq);
      }
    }
    if (!l["recommend"].is_null()) {
      ASSERT_FALSE(cands.empty());
      // A recommendation is the head of the candidate list, never the current block, and must beat
      // the current score by more than 0.75: a candidate at 1.0 needs a current score above 1.75.
      EXPECT_EQ(l["recommend"], cands[0]);
      EXPECT_EQ(cands[0]["current"], false);
      EXPECT_LT(cands[0]["score"].get<double>() + 0.75, l["current_score"].get<double>());
    }
  }
}

void check_airtime(const json& doc) {
  const json& rows = doc["airtime"];
  ASSERT_TRUE(rows.is_array());
  ASSERT_FALSE(rows.empty()) << "the second tick has airtime deltas";
  double total = 0.0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& r = rows[i];
    total += r["share_pct"].get<double>();
    // Rows are sorted by falling share; equal shares may follow each other.
    if (i > 0) {
      EXPECT_GE(rows[i - 1]["share_pct"].get<double>(), r["share_pct"].get<double>());
    }
    // A hog gets a suggested weight from 32 to 256 and a reason. A row that is neither hog nor
    // throttled keeps its weight, with 256 standing in for an unset one. A throttled row that is
    // no longer a hog is left open here.
    if (r["hog"] == true) {
      EXPECT_GE(r["suggested"].get<uint32_t>(), 32u);
      EXPECT_LE(r["suggested"].get<uint32_t>(), 256u);
      EXPECT_EQ(r["reason"].get<std::string>().rfind("uses ", 0), 0u) << r.dump();
    } else if (r["throttled"] == false) {
      EXPECT_EQ(r["reason"], "");
      EXPECT_EQ(r["suggested"], r["weight"].is_null() ? json(256) : r["weight"]);
    }
  }
  // The shares are parts of one whole; the tolerance of 0.5 allows for a sum that is not exactly
  // 100.
  EXPECT_NEAR(total, 100.0, 0.5);
}

// Each suggestion leads from a link at least 60 % busy to one at most 30 % busy on a higher band
// of the same interface. An empty list passes, so a test that needs a suggestion has to wait for
// one first.
void check_steering(const json& doc, bool once) {
  for (const auto& s : doc["steering"]) {
    const json* from = radio_of(doc, s["iface"], s["from_link"]);
    const json* to = radio_of(doc, s["iface"], s["to_link"]);
    ASSERT_TRUE(from && to) << s.dump();
    EXPECT_GE((*from)["busy_pct"].get<double>(), 60.0);
    EXPECT_LE((*to)["busy_pct"].get<double>(), 30.0);
    EXPECT_GT(band_rank((*to)["band"]), band_rank((*from)["band"]));
    EXPECT_EQ(s["from_band"], (*from)["band"]);
    EXPECT_EQ(s["to_band"], (*to)["band"]);
    EXPECT_EQ(s["confidence"], (*to)["band"] == "6G" ? "low" : "medium");
    const std::string neighbor = s["neighbor"];
    std::string addr = (*to)["addr"];
    // The neighbour string carries the address in lower case and the comparison is case-sensitive.
    // std::tolower needs a value in the range of unsigned char, hence the inner cast.
    for (char& c : addr) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(neighbor.rfind(addr + ",0x0000,", 0), 0u) << neighbor;
    // The text after the last comma is the final field of the neighbour string.
    const std::string phy = neighbor.substr(neighbor.rfind(',') + 1);
    EXPECT_TRUE(phy == "9" || phy == "14" || phy == "15") << neighbor;
    if (once) {
      EXPECT_EQ(s["cooldown_left_s"], 0.0);
    }
  }
}

// All of stdout must be one JSON document, or the parse throws. It is parsed twice: plain json
// sorts its object keys and serves the value checks, while ordered_json serves the checks on key
// order.
TEST(AnalysesEndToEnd, OneShotDocument) {
  testing::RunOptions opts;
  opts.env = {{"CORVANE_TOKEN", "analysis-e2e-token"}};
  auto r = testing::run_program(testing::corvane_bin(),
                                {"--demo", "--once", "--json", "--allow-control",
                                 "--control-dry-run", "--airtime-auto", "--steer-auto"},
                                opts);
  ASSERT_EQ(r.status, 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["control"], json::parse(R"({"enabled":true,"dry_run":true,"airtime_auto":true,
                                             "steer_auto":true})"));
  check_plan(doc);
  check_airtime(doc);
  check_steering(doc, /*once=*/true);

  // The records keep their declared key order in the indented form too.
  auto ordered = nlohmann::ordered_json::parse(r.out);
  const auto& plan = ordered["plan"];
  EXPECT_EQ(keys_of(plan), (Keys{"ts", "scan_age_s", "notes", "links"}));
  // The key order of a puncture record is only checked where a link has one; the flag makes sure
  // that happened at least once.
  bool saw_puncture = false;
  for (const auto& l : plan["links"]) {
    EXPECT_EQ(keys_of(l), (Keys{"iface", "link", "band", "freq", "channel", "width", "center1",
                                "bins", "clear_mhz", "current_score", "puncture", "puncture_note",
                                "candidates", "recommend"}));
    for (const auto& b : l["bins"]) {
      EXPECT_EQ(keys_of(b), (Keys{"freq", "neighbors", "strongest", "load", "busy", "primary"}));
    }
    for (const auto& c : l["candidates"]) {
      EXPECT_EQ(keys_of(c), (Keys{"freq", "channel", "center1", "width", "score", "dfs",
                                  "neighbors", "current", "scanned", "reason"}));
    }
    if (!l["puncture"].is_null()) {
      saw_puncture = true;
      EXPECT_EQ(keys_of(l["puncture"]), (Keys{"bitmap", "bitmap_hex", "clear_before_mhz",
                                              "clear_after_mhz", "gain_mhz", "punctured_freqs"}));
    }
  }
  EXPECT_TRUE(saw_puncture) << "the demo neighbours make a busy sub-channel";
  for (const auto& row : ordered["airtime"]) {
    EXPECT_EQ(keys_of(row), (Keys{"mac", "iface", "share_pct", "mbps", "efficiency", "weight",
                                  "suggested", "hog", "throttled", "reason"}));
  }
}

// The demo daemon on a loopback port, waited for until it listens.
class Daemon {
 public:
  // The wait also ends when the program exits, so a failed start is noticed at once and not after
  // 20 s. prog_ has to be set before the wait, since the condition reads it.
  explicit Daemon(const std::vector<std::string>& extra) : port_(testing::free_tcp_port()) {
    std::vector<std::string> args = {"--demo", "--port", std::to_string(port_), "--interval", "0.2"};
    args.insert(args.end(), extra.begin(), extra.end());
    testing::RunOptions opts;
    opts.env = {{"CORVANE_TOKEN", "analysis-e2e-token"}};
    prog_ = std::make_unique<RunningProgram>(testing::corvane_bin(), args, opts);
    ready_ = RunningProgram::wait_until(
        [&] { return prog_->err().find("listening on") != std::string::npos || prog_->exited(); },
        20.0);
  }
  // ready_ is also true after an early exit, so the process state is asked again.
  bool ready() { return ready_ && !prog_->exited(); }
  std::string err() { return prog_->err(); }

  // Opens a new connection for each request. A failed request or a status other than 200 gives
  // nullopt, which the polling loops take as "try again".
  std::optional<json> get(const std::string& target) {
    auto r = testing::http_request(testing::RawConn::tcp(port_), "GET", target, {}, {});
    if (!r || r->status != 200) return std::nullopt;
    return json::parse(r->body);
  }
  // A failed request gives an empty list, the same as a daemon without control events.
  std::vector<std::string> control_events() {
    std::vector<std::string> out;
    if (auto ev = get("/api/events")) {
      for (const auto& e : *ev) {
        if (e["kind"] == "control") out.push_back(e["msg"]);
      }
    }
    return out;
  }

 private:
  int port_;
  std::unique_ptr<RunningProgram> prog_;
  bool ready_ = false;
};

// rfind with position 0 can match only at the start of the message, and each match adds 1 as a
// bool.
size_t count_prefix(const std::vector<std::string>& msgs, const std::string& prefix) {
  size_t n = 0;
  for (const auto& m : msgs) n += m.rfind(prefix, 0) == 0;
  return n;
}

TEST(AnalysesEndToEnd, AutomaticActionsAreRecordedAsDryRunEvents) {
  Daemon d({"--allow-control", "--control-dry-run", "--airtime-auto", "--steer-auto"});
  ASSERT_TRUE(d.ready()) << d.err();

  // Wait for a document whose analyses call for actions: a steering
  // suggestion and an airtime hog.
  json doc;
  ASSERT_TRUE(RunningProgram::wait_until(
      [&] {
        auto s = d.get("/api/state");
        // A ts of 0.0 is not accepted as a finished document and is polled again.
        if (!s || (*s)["ts"].get<double>() == 0.0) return false;
        // The document that meets both conditions is the one kept, because the expected events
        // below are built from its rows.
        doc = *s;
        bool hog = false;
        for (const auto& r : doc["airtime"]) hog = hog || r["hog"] == true;
        return hog && !doc["steering"].empty();
      },
      30.0))
      << "the demo data no longer call for automatic actions";
  check_plan(doc);
  check_airtime(doc);
  check_steering(doc, /*once=*/false);

  // The wait above guarantees a first suggestion and at least one hog. The expected text is put
  // together from the document's own fields, so event and suggestion must agree in every argument.
  const json sug = doc["steering"][0];
  const std::string steer_event = "auto-steer: DRY-RUN hostapd_cli -i " + sug["iface"].get<std::string>() +
                                  " bss_tm_req " + sug["mac"].get<std::string>() + " neighbor=" +
                                  sug["neighbor"].get<std::string>() +
                                  " pref=1 abridged=1 valid_int=100";
  json hog_row;
  for (const auto& r : doc["airtime"]) {
    // With several hogs the last one is used.
    if (r["hog"] == true) hog_row = r;
  }
  const std::string airtime_event = "auto-airtime: DRY-RUN iw dev " +
                                    hog_row["iface"].get<std::string>() + " station set " +
                                    hog_row["mac"].get<std::string>() + " airtime_weight " +
                                    std::to_string(hog_row["suggested"].get<uint32_t>());

  std::vector<std::string> events;
  ASSERT_TRUE(RunningProgram::wait_until(
      [&] {
        events = d.control_events();
        return count_prefix(events, steer_event) > 0 && count_prefix(events, airtime_event) > 0;
      },
      30.0))
      << ::testing::PrintToString(events);

  // Later documents show the cooldown of the steered station and the
  // throttle of the hog, and neither action is sent again.
  ASSERT_TRUE(RunningProgram::wait_until(
      [&] {
        auto s = d.get("/api/state");
        if (!s) return false;
        bool cooled = false;
        for (const auto& x : (*s)["steering"]) {
          if (x["mac"] == sug["mac"]) cooled = x["cooldown_left_s"].get<double>() > 0.0;
        }
        bool throttled = false;
        for (const auto& r : (*s)["airtime"]) {
          if (r["mac"] == hog_row["mac"]) throttled = r["throttled"] == true;
        }
        return cooled && throttled;
      },
      10.0));
  auto later = d.get("/api/state");
  ASSERT_TRUE(later);
  for (const auto& x : (*later)["steering"]) {
    // A cooldown starts at 600 s at most and can only be lower later.
    EXPECT_LE(x["cooldown_left_s"].get<double>(), 600.0);
  }
  // A few more ticks (0.2 s each) must not repeat either action.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  events = d.control_events();
  // These prefixes name no station, so an action for any other station would raise the count as
  // well. The sleep covers about seven ticks of 0.2 s.
  EXPECT_EQ(count_prefix(events, "auto-steer: DRY-RUN"), 1u) << ::testing::PrintToString(events);
  EXPECT_EQ(count_prefix(events, "auto-airtime: DRY-RUN"), 1u) << ::testing::PrintToString(events);
}

// Uses the same demo data and waits for the same hog and suggestion, so the reasons to act are
// there and only the two automatic flags are missing.
TEST(AnalysesEndToEnd, WithoutAutomaticModesNothingIsSent) {
  Daemon d({"--allow-control", "--control-dry-run"});
  ASSERT_TRUE(d.ready()) << d.err();
  // Wait long enough for a hog streak of three samples and beyond.
  json doc;
  ASSERT_TRUE(RunningProgram::wait_until(
      [&] {
        auto s = d.get("/api/state");
        if (!s) return false;
        doc = *s;
        bool hog = false;
        for (const auto& r : doc["airtime"]) hog = hog || r["hog"] == true;
        return hog && !doc["steering"].empty();
      },
      30.0));
  // Leaves about seven more ticks in which an unwanted action would be recorded.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(d.control_events().empty()) << ::testing::PrintToString(d.control_events());
  auto s = d.get("/api/state");
  ASSERT_TRUE(s);
  // No action also means no trace in the state: nothing throttled and no cooldown running.
  for (const auto& r : (*s)["airtime"]) EXPECT_EQ(r["throttled"], false);
  for (const auto& x : (*s)["steering"]) EXPECT_EQ(x["cooldown_left_s"], 0.0);
}

}  // namespace
}  // namespace corvane
