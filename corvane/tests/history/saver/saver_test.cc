#include "saver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../damage.h"
#include "http_client.h"
#include "json_writer.h"
#include "history_file.h"
#include "testutil.h"
#include "util.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::RunningProgram;
using testing::TempDir;

using Slots = std::vector<std::pair<int64_t, double>>;
using Cells = std::vector<std::optional<double>>;

// The tests run single-threaded, so they may look into the state after the
// lock is released.
HistoryState& history_of(Shared& shared) {
  HistoryState* h = nullptr;
  shared.with_state([&](State& s) { h = &s.history; });
  return *h;
}

TierSeries ring_of(const Slots& points) {
  TierSeries r;
  for (const auto& [slot, v] : points) r.push_back(TierPoint{slot, v});
  return r;
}


// ---- reading -------------------------------------------------------------

std::string tier_json(const std::string& name, const std::string& secs, const std::string& series,
                      const std::string& open = "{}") {
  return R"({"name":")" + name + R"(","secs":)" + secs + R"(,"series":)" + series + R"(,"open":)" + open + "}";
}

std::string file_json(const std::string& tiers, const std::string& version = "1") {
  return R"({"version":)" + version + R"(,"saved":1.5,"tiers":[)" + tiers + "]}";
}

TEST(ImportHistory, RefusesWhatIsNotAVersion1File) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the whole error, or its start when it ends in "..."
  };
  const std::string ok_tier = tier_json("1m", "60.0", R"({"k":{"start":1,"v":[1.0]}})");
  const Case cases[] = {
      {"version 2", file_json(ok_tier, "2"), "history file version 2 not supported"},
      {"version 1.0", file_json(ok_tier, "1.0"), "bad history file: invalid type: floating point `1.0`, expected u32 at line 1 column"},
      {"negative version", file_json(ok_tier, "-1"), "bad history file: invalid value: integer `-1`, expected u32 at line 1 column"},
      {"text after the object", file_json(ok_tier) + "x", "bad history file: trailing characters at line 1 column"},
      {"second object", file_json(ok_tier) + " {}", "bad history file: trailing characters at line 1 column"},
      {"empty text", "", "bad history file: EOF while parsing a value at line 1 column 0"},
      {"cut short", file_json(ok_tier).substr(0, 40), "bad history file: EOF while parsing"},
      {"missing tiers", R"({"version":1,"saved":0.0})", "bad history file: missing field `tiers` at line 1 column"},
      {"missing saved", R"({"version":1,"tiers":[]})", "bad history file: missing field `saved` at line 1 column"},
      {"missing secs", file_json(R"({"name":"1m","series":{},"open":{}})"), "bad history file: missing field `secs`"},
      {"missing v", file_json(tier_json("1m", "60.0", R"({"k":{"start":1}})")), "bad history file: missing field `v`"},
      {"repeated key", R"({"version":1,"saved":0.0,"version":1,"tiers":[]})",
       "bad history file: duplicate field `version` at line 1 column"},
      {"repeated tier key", file_json(R"({"name":"1m","name":"1m","secs":60.0,"series":{},"open":{}})"),
       "bad history file: duplicate field `name`"},
      {"saved as text", R"({"version":1,"saved":"now","tiers":[]})",
       "bad history file: invalid type: string \"now\", expected f64"},
      {"tiers as object", R"({"version":1,"saved":0,"tiers":{}})", "bad history file: invalid type: map, expected a sequence"},
      {"start with fraction", file_json(tier_json("1m", "60.0", R"({"k":{"start":1.5,"v":[]}})")),
       "bad history file: invalid type: floating point `1.5`, expected i64"},
      {"v element text", file_json(tier_json("1m", "60.0", R"({"k":{"start":1,"v":[1.0,"x"]}})")),
       "bad history file: invalid type: string \"x\", expected f64 or null"},
      {"open of two values", file_json(tier_json("1m", "60.0", "{}", R"({"k":[1,2.0]})")),
       "bad history file: invalid length 2, expected a tuple of size 3"},
      {"open of four values", file_json(tier_json("1m", "60.0", "{}", R"({"k":[1,2.0,3,4]})")),
       "bad history file: invalid length 4, expected a tuple of size 3"},
      {"open count negative", file_json(tier_json("1m", "60.0", "{}", R"({"k":[1,2.0,-3]})")),
       "bad history file: invalid value: integer `-3`, expected u32"},
      {"open as object", file_json(tier_json("1m", "60.0", "{}", R"({"k":{"bucket":1}})")),
       "bad history file: invalid type: map, expected a tuple of size 3"},
      {"short array form", "[1,0.0]", "bad history file: invalid length 2, expected struct File with 3 elements"},
      {"long array form", "[1,0.0,[],7]", "bad history file: invalid length 4, expected struct File with 3 elements"},
      {"not a record", "7", "bad history file: invalid type: integer `7`, expected struct File"},
      {"bad bytes", "{\"version\":1,\"saved\":0,\"tiers\":[],\"x\":\"\xff\"}", "bad history file: invalid unicode code point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shared shared;
    history_of(shared).tier_series[0].emplace("kept", ring_of({{1, 1.0}}));
    auto got = import_history(shared, c.text);
    ASSERT_FALSE(got.has_value()) << got->series;
    if (c.want.starts_with("bad history file: ")) {
      // The reader's own words, then where it stopped.
      EXPECT_EQ(got.error().rfind(c.want, 0), 0u) << got.error();
      EXPECT_NE(got.error().find(" at line 1 column "), std::string::npos) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.want);
    }
    // Nothing of a refused file is restored, nothing held is lost.
    EXPECT_EQ(history_of(shared).tier_series[0].size(), 1u);
    EXPECT_TRUE(history_of(shared).tier_open[0].empty());
  }
}

TEST(ImportHistory, AcceptsEveryWrittenFormOfAValidFile) {
  const int64_t s = static_cast<int64_t>(std::floor(wall_now() / 60.0)) - 5;
  const std::string ss = std::to_string(s);
  struct Case {
    const char* name;
    std::string text;
    size_t restored;
  };
  const Case cases[] = {
      {"plain", file_json(tier_json("1m", "60.0", R"({"k":{"start":)" + ss + R"(,"v":[1.0]}})")), 1},
      {"line feed after", file_json(tier_json("1m", "60.0", R"({"k":{"start":)" + ss + R"(,"v":[1.0]}})")) + "\r\n\t \n",
       1},
      {"secs as integer", file_json(tier_json("1m", "60", R"({"k":{"start":)" + ss + R"(,"v":[1.0]}})")), 1},
      {"unknown keys skipped",
       R"({"extra":{"a":[1,{"b":null}]},"version":1,"saved":0,"tiers":[{"name":"1m","note":"x","secs":60.0,)"
       R"("series":{"k":{"v":[2],"start":)" + ss + R"(,"why":true}},"open":{}}]})",
       1},
      {"records as arrays", "[1,0.0,[[\"1m\",60.0,{\"k\":[" + ss + ",[1.0,null,2]]},{\"o\":[1,2.0,3]}]]]", 1},
      {"no tiers", R"({"version":1,"saved":0,"tiers":[]})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shared shared;
    auto got = import_history(shared, c.text);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->series, c.restored);
    EXPECT_EQ(history_of(shared).tier_series[0].size(), c.restored);
  }
}

TEST(ImportHistory, MatchesTiersByNameAndExactStep) {
  const int64_t m = static_cast<int64_t>(std::floor(wall_now() / 60.0)) - 5;
  const int64_t tm = static_cast<int64_t>(std::floor(wall_now() / 600.0)) - 5;
  auto series = [](int64_t start) { return R"({"k":{"start":)" + std::to_string(start) + R"(,"v":[1.0]}})"; };
  const std::string open = R"({"o":[1,2.0,3]})";
  std::string text = file_json(tier_json("1m", "60.5", series(m), open) + "," +  // step off: skipped
                               tier_json("1m", "600.0", series(m), open) + "," +  // another row's step
                               tier_json("1M", "60.0", series(m), open) + "," +   // names are exact
                               tier_json("10m", "600", series(tm)) + "," +        // integer step: fine
                               tier_json("2h", "7200.0", series(m), open));
  Shared shared;
  auto got = import_history(shared, text);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->series, 1u);
  EXPECT_TRUE(history_of(shared).tier_series[0].empty());
  EXPECT_TRUE(history_of(shared).tier_open[0].empty());
  EXPECT_EQ(history_of(shared).tier_series[1].count("k"), 1u);
  EXPECT_TRUE(history_of(shared).tier_series[2].empty());
}

Slots slots_of(const TierSeries& r) {
  Slots out;
  for (const TierPoint& p : r) out.emplace_back(p.slot, p.v);
  return out;
}

// Damaged files (bytes flipped, cut, duplicated) are refused or restored,
// never more than a tier holds; run under the sanitizers this is a small
// deterministic fuzz of the reader and the restore.
TEST(ImportHistory, SurvivesDamagedFiles) {
  const int64_t s = static_cast<int64_t>(std::floor(wall_now() / 60.0)) - 3;
  const std::string base =
      "[1,2.5,[" + tier_json("1m", "60.0", R"({"a":{"start":)" + std::to_string(s) + R"(,"v":[1.5,null,-2e3]},"b":[)" +
                                               std::to_string(s) + R"(,[0.25]]})",
                             R"({"a":[1,2.0,3],"c":[-9223372036854775808,1e308,4294967295]})") +
      R"(,{"name":"1h","secs":3600,"series":{},"open":{}}]])";
  testing::Damage damage;
  size_t accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = damage.of(base);
    Shared shared;
    auto got = import_history(shared, text);
    if (!got) {
      EXPECT_TRUE(got.error().starts_with("bad history file: ") || got.error().starts_with("history file version "))
          << got.error();
      continue;
    }
    ++accepted;
    for (size_t i = 0; i < TIERS.size(); ++i) {
      for (const auto& [key, ring] : history_of(shared).tier_series[i]) EXPECT_LE(ring.size(), TIERS[i].capacity);
    }
  }
  EXPECT_GT(accepted, 0u);
}

// A series written across a jump of the wall clock, longer than its tier,
// costs its oldest slots; the file and every other series are restored.
TEST(ImportHistory, RestoresTheNewestSlotsOfAnOverlongSeriesAndTheRest) {
  const int64_t now_slot = static_cast<int64_t>(std::floor(wall_now() / 60.0));
  const size_t given = 5001;
  std::string v = "[";
  for (size_t i = 0; i < given; ++i) v += (i ? "," : "") + std::to_string(i) + ".0";
  v += "]";
  // The last slot is the next minute's, so that the oldest slot kept lies
  // well within the span whatever the second of the minute.
  const int64_t start = now_slot + 2 - static_cast<int64_t>(given);
  std::string text = file_json(tier_json("1m", "60.0",
                                         R"({"long":{"start":)" + std::to_string(start) + R"(,"v":)" + v +
                                             R"(},"short":{"start":)" + std::to_string(now_slot - 2) + R"(,"v":[7.5]}})",
                                         R"({"long":[1,2.0,3]})"));
  Shared shared;
  auto got = import_history(shared, text);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->series, 2u);
  const TierSeries& ring = history_of(shared).tier_series[0]["long"];
  ASSERT_EQ(ring.size(), TIERS[0].capacity);
  EXPECT_EQ(ring.front().slot, start + static_cast<int64_t>(given - TIERS[0].capacity));
  EXPECT_EQ(ring.front().v, static_cast<double>(given - TIERS[0].capacity));
  EXPECT_EQ(ring.back().slot, now_slot + 1);
  EXPECT_EQ(ring.back().v, static_cast<double>(given - 1));
  EXPECT_EQ(slots_of(history_of(shared).tier_series[0]["short"]), (Slots{{now_slot - 2, 7.5}}));
  EXPECT_EQ(history_of(shared).tier_open[0]["long"].count, 3u);
}

// A series twice as long as its tier with a point in every second slot, in
// a tier record whose members come in any order (a foreign or hand-edited
// file): the points of the newest slots are restored, the same whichever
// member comes first, and the next save writes every one of them.
TEST(ImportHistory, RestoresTheSameSlotsOfAnOverlongSeriesWhateverTheMemberOrder) {
  // Half of it ahead of the clock (a file saved while the clock was ahead),
  // so that every point lies within the tier's span.
  const int64_t now_slot = static_cast<int64_t>(std::floor(wall_now() / 60.0));
  const size_t given = 2 * TIERS[0].capacity;
  const int64_t last = now_slot + static_cast<int64_t>(TIERS[0].capacity);
  const int64_t start = last + 1 - static_cast<int64_t>(given);
  std::string v = "[";
  for (size_t i = 0; i < given; ++i) v += std::string(i ? "," : "") + (i % 2 ? std::to_string(i) + ".0" : "null");
  v += "]";
  const std::string series = R"({"sparse":{"start":)" + std::to_string(start) + R"(,"v":)" + v + "}}";
  const std::string name = R"("name":"1m")", secs = R"("secs":60.0)", open = R"("open":{})";
  const std::string members = R"("series":)" + series;
  const std::vector<std::pair<std::string, std::string>> orders{
      {"name first", name + "," + secs + "," + members + "," + open},
      {"series first", members + "," + name + "," + secs + "," + open},
      {"series between", name + "," + members + "," + secs + "," + open},
  };
  for (const auto& [label, record] : orders) {
    SCOPED_TRACE(label);
    Shared shared;
    auto got = import_history(shared, file_json("{" + record + "}"));
    ASSERT_TRUE(got.has_value()) << got.error();
    const TierSeries& ring = history_of(shared).tier_series[0]["sparse"];
    ASSERT_EQ(ring.size(), TIERS[0].capacity / 2);
    EXPECT_EQ(ring.front().slot, start + static_cast<int64_t>(TIERS[0].capacity) + 1);
    EXPECT_EQ(ring.back().slot, last);
    const json saved = json::parse(export_history(shared))["tiers"][0]["series"]["sparse"];
    size_t points = 0;
    for (const json& x : saved["v"]) points += x.is_number() ? 1 : 0;
    EXPECT_EQ(points, ring.size());
  }
}

// A file with more clients than the daemon keeps (a foreign or damaged
// one): the most recently recorded are restored, and the count says what
// was kept and how many were left out.
TEST(ImportHistory, KeepsTheMostRecentClientsAndCountsOnlyWhatItKept) {
  const double now = wall_now();
  const size_t clients = MAX_CLIENT_HISTORY + 22;
  auto mac = [](size_t c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "sta:02:00:00:00:%02zx:%02zx", (c >> 8) & 0xff, c & 0xff);
    return std::string(buf);
  };
  std::string tiers;
  for (size_t i = 0; i < TIERS.size(); ++i) {
    std::string series = R"("agg:5G:tx":{"start":)" + std::to_string(static_cast<int64_t>(now / TIERS[i].step) - 500) +
                         R"(,"v":[1.0]})";
    std::string open;
    // Client c was last seen c + 1 minutes ago (its "1m" point; those of
    // the other tiers are two days old): client 0 is the newest. The key
    // order is the opposite of the age order, so that the choice cannot
    // come from the order of the keys.
    for (size_t c = 0; c < clients; ++c) {
      const double t = i == 0 ? now - 60.0 * static_cast<double>(c + 1) : now - 2 * 86400.0;
      const int64_t slot = static_cast<int64_t>(std::floor(t / TIERS[i].step));
      series += R"(,")" + mac(clients - 1 - c) + R"(:tx":{"start":)" + std::to_string(slot) + R"(,"v":[2.0]})";
      if (i == 0 && c % 10 == 0) {
        open += std::string(open.empty() ? "" : ",") + R"(")" + mac(clients - 1 - c) + R"(:rx":[)" +
                std::to_string(slot) + ",4.0,2]";
      }
    }
    tiers += (i ? "," : "") + tier_json(TIERS[i].name, std::to_string(TIERS[i].step), "{" + series + "}",
                                        "{" + open + "}");
  }
  Shared shared;
  auto got = import_history(shared, file_json(tiers));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->series, TIERS.size() * (MAX_CLIENT_HISTORY + 1));
  EXPECT_EQ(got->clients_left_out, 22u);
  const HistoryState& h = history_of(shared);
  size_t in_state = 0;
  for (size_t i = 0; i < TIERS.size(); ++i) {
    SCOPED_TRACE(TIERS[i].name);
    in_state += h.tier_series[i].size();
    EXPECT_TRUE(h.tier_series[i].contains("agg:5G:tx"));
    for (size_t c = 0; c < clients; ++c) {
      const bool kept = c < MAX_CLIENT_HISTORY;
      EXPECT_EQ(h.tier_series[i].contains(mac(clients - 1 - c) + ":tx"), kept) << c;
      if (i == 0 && c % 10 == 0) {
        EXPECT_EQ(h.tier_open[i].contains(mac(clients - 1 - c) + ":rx"), kept) << c;
      }
    }
  }
  // What the count says is what the state holds (and the next save writes).
  EXPECT_EQ(in_state, got->series);
  EXPECT_EQ(h.client_seen.size(), MAX_CLIENT_HISTORY);
}

// ---- export and import together -----------------------------------------

TEST(ExportHistory, RoundTripsWhatTheIngestRecorded) {
  Shared first;
  const double now = wall_now();
  const double t0 = std::floor(now / 3600.0) * 3600.0 - 3 * 3600.0;
  for (int k = 0; k < 3 * 60 * 2 + 7; ++k) {
    double t = t0 + 30.0 * k;
    history_record(history_of(first), "agg:5G:tx", 10.0 + k % 7 + 0.123456, t);
    if (k % 3 == 0) history_record(history_of(first), "sta:aa:bb:cc:dd:ee:ff:rx", k * 0.5, t);
  }
  const double before = wall_now();
  std::string text = export_history(first);
  json doc = json::parse(text);
  EXPECT_EQ(doc["version"], 1);
  EXPECT_GE(doc["saved"].get<double>(), before);
  EXPECT_LE(doc["saved"].get<double>(), wall_now());
  ASSERT_EQ(doc["tiers"].size(), 3u);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find(' '), std::string::npos);

  Shared second;
  auto restored = import_history(second, text);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  size_t series = 0;
  for (size_t i = 0; i < TIERS.size(); ++i) {
    SCOPED_TRACE(TIERS[i].name);
    series += history_of(first).tier_series[i].size();
    ASSERT_EQ(history_of(second).tier_series[i].size(), history_of(first).tier_series[i].size());
    for (const auto& [key, ring] : history_of(first).tier_series[i]) {
      EXPECT_EQ(slots_of(history_of(second).tier_series[i][key]), slots_of(ring)) << key;
    }
    ASSERT_EQ(history_of(second).tier_open[i].size(), history_of(first).tier_open[i].size());
    for (const auto& [key, b] : history_of(first).tier_open[i]) {
      const OpenBucket& got = history_of(second).tier_open[i][key];
      EXPECT_EQ(got.bucket, b.bucket);
      EXPECT_EQ(got.sum, round_to(b.sum, 3));
      EXPECT_EQ(got.count, b.count);
    }
  }
  EXPECT_EQ(restored->series, series);
  EXPECT_GT(series, 0u);
  // The live series never travel.
  EXPECT_TRUE(history_of(second).live_series.empty());
  // And the restored state saves to the same tiers again.
  json again = json::parse(export_history(second));
  EXPECT_EQ(again["tiers"], doc["tiers"]);
}

// ---- the saver -----------------------------------------------------------

// Collects what is written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() : file_(dir_.file("stderr")) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return testing::read_file(file_).value_or("");
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) out.push_back(text.substr(pos, nl - pos));
  return out;
}

std::vector<std::string> event_messages(const EventLog& log) {
  std::vector<std::string> out;
  for (const auto& e : json::parse(log.events_json(0).value())) {
    EXPECT_EQ(e["level"], "warn");
    EXPECT_EQ(e["kind"], "system");
    out.push_back(e["msg"]);
  }
  return out;
}

TEST(HistorySaver, EveryFailureIsPrintedButOnlyTheFirstOfARunIsAnEvent) {
  TempDir dir;
  const std::string sub = dir.file("sub");
  const std::string path = sub + "/h.json";
  auto shared = std::make_shared<Shared>();
  history_record(history_of(*shared), "agg:5G:tx", 1.0, wall_now());
  auto events = event_log_new();
  HistorySaver saver(path, shared, events);
  const std::string missing = "cannot save history to " + path + ": No such file or directory (os error 2)";

  StderrCapture err;
  EXPECT_FALSE(saver.save());
  EXPECT_FALSE(saver.save());
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  EXPECT_TRUE(saver.save());
  EXPECT_TRUE(saver.save());
  ASSERT_TRUE(std::filesystem::remove_all(sub) > 0);
  EXPECT_FALSE(saver.save());
  const std::string printed = err.text();

  EXPECT_EQ(lines_of(printed), (std::vector<std::string>{"corvane: " + missing, "corvane: " + missing,
                                                         "corvane: " + missing}))
      << printed;
  EXPECT_EQ(event_messages(*events), (std::vector<std::string>{missing, missing}));
}

// A history that outgrows what a start reads is saved without what it can
// best spare; the first save of a run of such saves says so, quietly to
// standard error, and every file written is one a start reads.
TEST(HistorySaver, LeavingSeriesOutIsAnEventOncePerRunOfSuchSaves) {
  TempDir dir;
  const std::string path = dir.file("h.json");
  auto shared = std::make_shared<Shared>();
  const double now = wall_now();
  auto grow = [&](const std::string& mac) { history_record(history_of(*shared), "sta:" + mac + ":tx", 2.0, now); };
  history_record(history_of(*shared), "agg:5G:tx", 1.0, now);
  grow("02:00:00:00:00:01");
  // Room for the band and one client, whatever the digits of the time of
  // the save.
  const size_t small = export_history(*shared).size() + 20;
  auto events = event_log_new();
  HistorySaver saver(path, shared, events, small);
  auto kept = [&] { return json::parse(*testing::read_file(path))["tiers"][0]["open"]; };

  StderrCapture err;
  EXPECT_TRUE(saver.save());  // fits
  grow("02:00:00:00:00:02");
  EXPECT_TRUE(saver.save());  // leaves one client out
  EXPECT_LE(std::filesystem::file_size(path), small);
  EXPECT_TRUE(kept().contains("agg:5G:tx"));
  EXPECT_EQ(kept().size(), 2u);
  EXPECT_TRUE(saver.save());  // still
  history_of(*shared) = HistoryState();
  history_record(history_of(*shared), "agg:5G:tx", 1.0, now);
  grow("02:00:00:00:00:03");
  EXPECT_TRUE(saver.save());  // fits again
  grow("02:00:00:00:00:04");
  EXPECT_TRUE(saver.save());  // a second run
  EXPECT_EQ(err.text(), "");
  const std::string told = "history file " + path +
                           ": 3 series left out to keep it within " + std::to_string(small) +
                           " bytes, the most a start reads (the clients recorded least recently first, the band "
                           "totals last)";
  EXPECT_EQ(event_messages(*events), (std::vector<std::string>{told, told}));
}

TEST(HistorySaver, ReplacesTheFileWholeAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.write("h.json", "an older history");
  auto shared = std::make_shared<Shared>();
  history_record(history_of(*shared), "agg:6G:rx", 2.5, wall_now());
  auto events = event_log_new();
  HistorySaver saver(path, shared, events);
  ASSERT_TRUE(saver.save());
  auto text = testing::read_file(path);
  ASSERT_TRUE(text.has_value());
  json doc = json::parse(*text);
  EXPECT_EQ(doc["tiers"][0]["open"]["agg:6G:rx"][1], 2.5);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(events->size(), 0u);
}

// Files written by this process (and the programs it starts meanwhile)
// fail past `bytes`, as on a full file system: the write fails with EFBIG
// instead of the process getting SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lim = old_;
    lim.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  struct rlimit old_ {};
  sighandler_t old_signal_;
  bool ok_ = false;
};

// A replacement that fails, while writing or at the rename, leaves the
// file as it was and no temporary file behind: a partial file of tens of
// MiB would keep a full file system full.
TEST(WriteFileReplacing, AFailureRemovesTheTemporaryFile) {
  TempDir dir;
  const std::string big(64 << 10, 'x');
  {
    SCOPED_TRACE("the write fails");
    const std::string path = dir.write("written.json", "the old text");
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    auto wrote = write_file_replacing(path, big);
    ASSERT_FALSE(wrote.has_value());
    EXPECT_EQ(wrote.error(), "File too large (os error 27)");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_EQ(testing::read_file(path), "the old text");
  }
  {
    SCOPED_TRACE("the rename fails");
    const std::string path = dir.file("renamed.json");
    // Something that is no file takes the path while the text is written.
    auto wrote = write_file_replacing(path, [&](HistoryFileSink& file) {
      EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
      dir.write("renamed.json/keep", "precious");
      return file.write(big);
    });
    ASSERT_FALSE(wrote.has_value());
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_EQ(testing::read_file(path + "/keep"), "precious");
  }
}

// What the node at a path is: its type, its device number and its inode,
// so that a test can see it was left exactly as it was.
struct Node {
  mode_t type = 0;
  dev_t rdev = 0;
  ino_t ino = 0;
  bool operator==(const Node&) const = default;
};
std::optional<Node> node_at(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Node{static_cast<mode_t>(st.st_mode & S_IFMT), st.st_rdev, st.st_ino};
}

// Nodes that are not regular files, each with the reason a save gives for
// refusing it: a FIFO, a directory with a file in it, and where the system
// allows it (as root) a character device like /dev/null, made in the
// scratch directory, never in the real /dev.
struct OddNode {
  std::string path;
  std::string reason;
};
std::vector<OddNode> odd_nodes(const TempDir& dir) {
  std::vector<OddNode> out;
  const std::string fifo = dir.file("fifo.json");
  if (mkfifo(fifo.c_str(), 0600) == 0) out.push_back({fifo, "not a regular file"});
  const std::string folder = dir.file("folder.json");
  if (mkdir(folder.c_str(), 0700) == 0) {
    dir.write("folder.json/keep", "precious");
    out.push_back({folder, "Is a directory (os error 21)"});
  }
  const std::string device = dir.file("null.json");
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) out.push_back({device, "not a regular file"});
  EXPECT_GE(out.size(), 2u);
  return out;
}

// Only a regular file is ever replaced: a device node, a FIFO, a directory
// or a link that is not followed stays as it is, the save fails with its
// usual line and event, and nothing is created beside it.
TEST(HistorySaver, NeverReplacesWhatIsNotARegularFile) {
  TempDir dir;
  std::vector<OddNode> cases = odd_nodes(dir);
  const std::string link_to_fifo = dir.file("link-to-fifo.json");
  ASSERT_EQ(symlink("fifo.json", link_to_fifo.c_str()), 0);
  cases.push_back({link_to_fifo, "not a regular file"});
  const std::string victim = dir.write("victim.json", "someone else's");
  const std::string foreign_link = dir.file("foreign-link.json");
  ASSERT_EQ(symlink("victim.json", foreign_link.c_str()), 0);
  // Only root can give a link away; elsewhere every link is the user's own.
  if (lchown(foreign_link.c_str(), 4242, 4242) == 0) {
    cases.push_back({foreign_link, "symbolic link " + foreign_link + " not followed: it belongs to uid 4242"});
  }
  for (const OddNode& c : cases) {
    SCOPED_TRACE(c.path);
    const auto before = node_at(c.path);
    const auto listed = [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
      std::sort(names.begin(), names.end());
      return names;
    };
    const auto files_before = listed();
    auto shared = std::make_shared<Shared>();
    history_record(history_of(*shared), "agg:5G:tx", 1.5, wall_now());
    auto events = event_log_new();
    HistorySaver saver(c.path, shared, events);
    StderrCapture err;
    EXPECT_FALSE(saver.save());
    const std::string want = "cannot save history to " + c.path + ": " + c.reason;
    EXPECT_EQ(err.text(), "corvane: " + want + "\n");
    EXPECT_EQ(event_messages(*events), std::vector<std::string>{want});
    EXPECT_EQ(node_at(c.path), before);
    EXPECT_EQ(listed(), files_before);
  }
  EXPECT_EQ(testing::read_file(dir.file("folder.json/keep")), "precious");
  EXPECT_EQ(testing::read_file(victim), "someone else's");
}

// A link at the history path (a file kept on another, persistent file
// system) is followed: the file it leads to is replaced and the link stays.
TEST(HistorySaver, ReplacesTheFileALinkLeadsToAndKeepsTheLink) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("persist").c_str(), 0755), 0);
  const std::string target = dir.write("persist/target.json", "an older history");
  const std::string path = dir.file("etc/h.json");
  ASSERT_EQ(symlink("../persist/target.json", path.c_str()), 0);
  auto shared = std::make_shared<Shared>();
  history_record(history_of(*shared), "agg:6G:rx", 2.5, wall_now());
  HistorySaver saver(path, shared, event_log_new());
  ASSERT_TRUE(saver.save());
  EXPECT_EQ(node_at(path)->type, S_IFLNK);
  auto text = testing::read_file(target);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(json::parse(*text)["tiers"][0]["open"]["agg:6G:rx"][1], 2.5);
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A dangling link: its file is created where it points.
  ASSERT_EQ(unlink(target.c_str()), 0);
  ASSERT_TRUE(saver.save());
  EXPECT_EQ(node_at(path)->type, S_IFLNK);
  EXPECT_TRUE(json::accept(*testing::read_file(target)));
}

TEST(HistoryTarget, FollowsOnlyLinksOfThisUserOrRoot) {
  TempDir dir;
  const std::string file = dir.write("file.json", "{}");
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../file.json", dir.file("sub/up").c_str()), 0);
  ASSERT_EQ(symlink("sub/up", dir.file("chain").c_str()), 0);
  ASSERT_EQ(symlink(file.c_str(), dir.file("absolute").c_str()), 0);
  ASSERT_EQ(symlink("nowhere/h.json", dir.file("dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop-b", dir.file("loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", dir.file("loop-b").c_str()), 0);
  struct Case {
    std::string path;
    std::optional<std::string> target;  // nothing: refused with `error`
    std::string error;
  };
  std::vector<Case> cases = {
      {file, file, ""},
      {dir.file("missing.json"), dir.file("missing.json"), ""},
      {dir.file("chain"), dir.path() + "/sub/../file.json", ""},
      {dir.file("absolute"), file, ""},
      {dir.file("dangling"), dir.path() + "/nowhere/h.json", ""},
      {dir.file("loop-a"), std::nullopt, "Too many levels of symbolic links (os error 40)"},
  };
  // Links and directories of another user need root to be made.
  ASSERT_EQ(mkdir(dir.file("theirs").c_str(), 0777), 0);
  ASSERT_EQ(symlink("../file.json", dir.file("theirs/link").c_str()), 0);
  ASSERT_EQ(symlink("file.json", dir.file("their-link").c_str()), 0);
  if (chown(dir.file("theirs").c_str(), 4242, 4242) == 0 && lchown(dir.file("their-link").c_str(), 4343, 4343) == 0) {
    cases.push_back({dir.file("their-link"), std::nullopt,
                     "symbolic link " + dir.file("their-link") + " not followed: it belongs to uid 4343"});
    cases.push_back({dir.file("theirs/link"), std::nullopt,
                     "symbolic link " + dir.file("theirs/link") + " not followed: its directory belongs to uid 4242"});
    // A link of root's (or this user's) leading to one of theirs: each link
    // of a chain is judged.
    ASSERT_EQ(symlink("their-link", dir.file("to-their-link").c_str()), 0);
    cases.push_back({dir.file("to-their-link"), std::nullopt,
                     "symbolic link " + dir.path() + "/their-link not followed: it belongs to uid 4343"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = history_target(c.path);
    if (c.target) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.target);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(MoveAside, TakesAFreshNameAndNeverReplacesACopy) {
  TempDir dir;
  const double now = 1700000000.75;
  const std::string path = dir.write("h.json", "first");
  auto first = move_aside(path, now);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, path + ".bad-1700000000");
  dir.write("h.json", "second");
  auto second = move_aside(path, now);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, path + ".bad-1700000000-2");
  EXPECT_EQ(testing::read_file(*first), "first");
  EXPECT_EQ(testing::read_file(*second), "second");
  EXPECT_FALSE(std::filesystem::exists(path));
  auto none = move_aside(path, now);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "No such file or directory (os error 2)");
}

TEST(HistoryFileLock, OneHolderPerFileAndNothingFollowedAtTheLocksName) {
  TempDir dir;
  const std::string file = dir.file("h.json");
  HistoryFileLockResult first = lock_history_file(file);
  ASSERT_EQ(first.outcome, LockOutcome::locked) << first.error;
  EXPECT_TRUE(first.lock.held());
  EXPECT_EQ(first.lock_path, file + ".lock");
  // Another open of the lock file, as another daemon would make.
  HistoryFileLockResult second = lock_history_file(file);
  EXPECT_EQ(second.outcome, LockOutcome::busy);
  EXPECT_FALSE(second.lock.held());
  // Released with its holder.
  first.lock = HistoryFileLock();
  HistoryFileLockResult third = lock_history_file(file);
  EXPECT_EQ(third.outcome, LockOutcome::locked) << third.error;

  // What lies at the lock's name is never followed or waited on.
  const std::string fifo = dir.file("f.json");
  ASSERT_EQ(mkfifo((fifo + ".lock").c_str(), 0600), 0);
  HistoryFileLockResult on_fifo = lock_history_file(fifo);
  EXPECT_EQ(on_fifo.outcome, LockOutcome::failed);
  EXPECT_EQ(on_fifo.error, "not a regular file");
  const std::string linked = dir.file("l.json");
  ASSERT_EQ(symlink("elsewhere", (linked + ".lock").c_str()), 0);
  HistoryFileLockResult on_link = lock_history_file(linked);
  EXPECT_EQ(on_link.outcome, LockOutcome::failed);
  EXPECT_EQ(on_link.error, "Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere")));
}

// ---- the daemon ------------------------------------------------------------
TEST(HistorySaver, NeverWritesThroughWhatLiesAtTheTemporaryName) {
  TempDir dir;
  const std::string path = dir.file("h.json");
  const std::string victim = dir.write("victim", "not yours");
  auto shared = std::make_shared<Shared>();
  history_record(history_of(*shared), "agg:5G:tx", 1.5, wall_now());
  HistorySaver saver(path, shared, event_log_new());

  // A link planted at the temporary name, pointing at another file.
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(saver.save());
  EXPECT_EQ(testing::read_file(victim), "not yours");
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(json::parse(*testing::read_file(path))["version"], 1);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A hard link to another file at the temporary name: truncating and
  // writing it would write that file.
  ASSERT_EQ(link(victim.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(saver.save());
  EXPECT_TRUE(json::accept(*testing::read_file(path)));
  EXPECT_EQ(testing::read_file(victim), "not yours");
}


class Daemon {
 public:
  explicit Daemon(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {})
      : port_(testing::free_tcp_port()) {
    args.insert(args.begin(), "--demo");
    args.push_back("--port");
    args.push_back(std::to_string(port_));
    testing::RunOptions opts;
    opts.env = std::move(env);
    opts.unset_env = {"CORVANE_LISTEN", "CORVANE_BIND", "CORVANE_PORT", "CORVANE_TOKEN"};
    prog_ = std::make_unique<RunningProgram>(testing::corvane_bin(), args, opts);
    // A start reads the whole file before it listens: the largest file a
    // start reads takes many seconds when the machine is busy.
    ready_ = RunningProgram::wait_until(
        [&] { return prog_->err().find("listening on") != std::string::npos || prog_->exited(); }, 120);
  }
  bool ready() { return ready_ && !prog_->exited(); }
  RunningProgram& prog() { return *prog_; }

  json get(const std::string& target) {
    auto r = testing::http_request(testing::RawConn::tcp(port_), "GET", target);
    if (!r || r->status != 200 || !json::accept(r->body)) return nullptr;
    return json::parse(r->body);
  }

  std::vector<std::string> system_messages() {
    std::vector<std::string> out;
    json evs = get("/api/events");
    if (!evs.is_array()) return out;
    for (const auto& e : evs) {
      if (e["kind"] == "system") out.push_back(e["level"].get<std::string>() + " " + e["msg"].get<std::string>());
    }
    return out;
  }

 private:
  int port_;
  std::unique_ptr<RunningProgram> prog_;
  bool ready_ = false;
};

// A file the daemon restores, saves on its schedule and on SIGTERM, and
// restores again after a restart.
TEST(HistoryFileDaemon, RestoresSavesOnScheduleAndOnStopAndRestoresAgain) {
  TempDir dir;
  const std::string path = dir.file("history.json");
  const int64_t slot = static_cast<int64_t>(std::floor(wall_now() / 60.0)) - 3;
  const std::string seeded = file_json(tier_json("1m", "60.0", R"({"agg:seeded:tx":{"start":)" + std::to_string(slot) +
                                                                     R"(,"v":[1.5,null,2.25]}})"));
  dir.write("history.json", seeded);
  const json seeded_points = json::array({json::array({tier_point_time(slot, 60.0), 1.5}),
                                          json::array({tier_point_time(slot + 2, 60.0), 2.25})});
  {
    Daemon d({"--interval", "0.5", "--history-file", path, "--history-save", "10"});
    ASSERT_TRUE(d.ready()) << d.prog().err();
    auto msgs = d.system_messages();
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), "info history restored from " + path + " (1 series)"), msgs.end())
        << json(msgs).dump();
    json tier = d.get("/api/history?tier=1m");
    EXPECT_EQ(tier["agg:seeded:tx"], seeded_points) << tier.dump();

    // The first regular save comes about ten seconds after the start.
    ASSERT_TRUE(RunningProgram::wait_until([&] { return testing::read_file(path) != seeded; }, 40));
    EXPECT_FALSE(d.prog().exited());
    json saved = json::parse(*testing::read_file(path));
    EXPECT_EQ(saved["tiers"][0]["series"]["agg:seeded:tx"], json::parse(R"({"start":)" + std::to_string(slot) +
                                                                          R"(,"v":[1.5,null,2.25]})"));

    d.prog().send_signal(SIGTERM);
    auto ended = d.prog().wait(30);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.term_signal, 0);
    EXPECT_EQ(ended.status, 0) << ended.err;
  }
  auto text = testing::read_file(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  json doc = json::parse(*text);
  EXPECT_EQ(doc["version"], 1);
  EXPECT_GT(doc["saved"].get<double>(), 1.5);
  ASSERT_EQ(doc["tiers"].size(), 3u);
  const char* names[] = {"1m", "10m", "1h"};
  const double secs[] = {60.0, 600.0, 3600.0};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(doc["tiers"][i]["name"], names[i]);
    EXPECT_EQ(doc["tiers"][i]["secs"], secs[i]);
    // The demo's values were being recorded: its open buckets are saved.
    EXPECT_FALSE(doc["tiers"][i]["open"].empty());
    for (const auto& [key, bucket] : doc["tiers"][i]["open"].items()) {
      ASSERT_EQ(bucket.size(), 3u) << key;
      EXPECT_GT(bucket[2].get<int>(), 0) << key;
    }
  }

  Daemon again({"--interval", "0.5", "--history-file", path});
  ASSERT_TRUE(again.ready()) << again.prog().err();
  json tier = again.get("/api/history?tier=1m");
  EXPECT_EQ(tier["agg:seeded:tx"], seeded_points) << tier.dump();
}

std::vector<std::string> messages_about(Daemon& d, const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& m : d.system_messages()) {
    if (m.find(path) != std::string::npos) out.push_back(m);
  }
  return out;
}

// The names in `dir` that start with `prefix`.
std::vector<std::string> names_starting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

void stop_with_status_0(Daemon& d) {
  d.prog().send_signal(SIGTERM);
  auto ended = d.prog().wait(30);
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.term_signal, 0);
  EXPECT_EQ(ended.status, 0) << ended.err;
}

// A file that cannot be restored is never destroyed by the first save: it
// is moved aside, the event names the copy, and the daemon starts empty
// and saves a new file at the path.
TEST(HistoryFileDaemon, UnloadableFileIsMovedAsideBeforeTheFirstSave) {
  TempDir dir;
  const int64_t slot = static_cast<int64_t>(std::floor(wall_now() / 60.0)) - 3;
  const std::string good =
      file_json(tier_json("1m", "60.0", R"({"agg:seeded:tx":{"start":)" + std::to_string(slot) + R"(,"v":[1.5]}})"));
  struct Case {
    std::string name;
    std::string content;  // empty: a sparse file one byte over the limit
    std::string want_prefix;
  };
  const Case cases[] = {
      {"cut.json", good.substr(0, good.size() / 2), ": bad history file: EOF while parsing"},
      {"byte.json", good.substr(0, 20) + "\xff" + good.substr(21), "cannot read "},
      {"fields.json", R"({"version":1,"saved":0.0,"tiers":[{"name":"1m"}]} trailing)",
       ": bad history file: missing field `secs` at line 1 column "},
      {"newer.json", file_json(tier_json("1m", "60.0", "{}"), "2"), ": history file version 2 not supported"},
      {"huge.json", "", "cannot read "},
  };
  std::vector<std::unique_ptr<Daemon>> daemons;
  for (const Case& c : cases) {
    if (c.content.empty()) {
      // Sparse: the size counts, not the disk it takes.
      int fd = open(dir.file(c.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(HISTORY_FILE_MAX_BYTES) + 1), 0);
      close(fd);
    } else {
      dir.write(c.name, c.content);
    }
    daemons.push_back(std::make_unique<Daemon>(
        std::vector<std::string>{"--interval", "0.5", "--history-file", dir.file(c.name), "--history-save", "3600"}));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string path = dir.file(c.name);
    SCOPED_TRACE(path);
    Daemon& d = *daemons[i];
    ASSERT_TRUE(d.ready()) << d.prog().err();
    auto copies = names_starting(dir.path(), c.name + ".bad-");
    ASSERT_EQ(copies.size(), 1u);
    const std::string copy = dir.file(copies[0]);
    auto msgs = messages_about(d, path);
    ASSERT_EQ(msgs.size(), 1u) << json(msgs).dump();
    EXPECT_TRUE(msgs[0].starts_with("warn " + (c.want_prefix.starts_with(":") ? path : "") + c.want_prefix)) << msgs[0];
    EXPECT_TRUE(msgs[0].ends_with("; moved aside to " + copy)) << msgs[0];
    // Nothing of the file (the demo's own first minute may be there).
    EXPECT_FALSE(d.get("/api/history?tier=1m").contains("agg:seeded:tx"));
    stop_with_status_0(d);
    // The saved file is a new one; the copy is what was there.
    auto saved = testing::read_file(path);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(json::parse(*saved)["version"], 1);
    if (c.content.empty()) {
      EXPECT_EQ(std::filesystem::file_size(copy), HISTORY_FILE_MAX_BYTES + 1);
    } else {
      EXPECT_EQ(testing::read_file(copy), c.content);
    }
  }
}

// What is not a regular file is refused at the start and never replaced:
// every save fails with its usual line, the node stays as it was.
TEST(HistoryFileDaemon, LeavesWhatIsNotARegularFileAsItIs) {
  TempDir dir;
  // The daemon given /dev/null must leave it alone.
  const std::vector<OddNode> cases = odd_nodes(dir);
  std::vector<std::optional<Node>> before;
  std::vector<std::unique_ptr<Daemon>> daemons;
  for (const OddNode& c : cases) {
    before.push_back(node_at(c.path));
    daemons.push_back(std::make_unique<Daemon>(
        std::vector<std::string>{"--interval", "0.5", "--history-file", c.path, "--history-save", "3600"}));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const OddNode& c = cases[i];
    SCOPED_TRACE(c.path);
    Daemon& d = *daemons[i];
    ASSERT_TRUE(d.ready()) << d.prog().err();
    EXPECT_EQ(messages_about(d, c.path), std::vector<std::string>{"warn cannot read " + c.path + ": " + c.reason});
    EXPECT_EQ(d.get("/api/history?tier=1h"), json::object());
    d.prog().send_signal(SIGTERM);
    auto ended = d.prog().wait(30);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_NE(ended.err.find("corvane: cannot save history to " + c.path + ": " + c.reason + "\n"), std::string::npos)
        << ended.err;
    EXPECT_EQ(node_at(c.path), before[i]);
    // Nothing is made beside it (given /dev/null, nothing in /dev).
    EXPECT_FALSE(std::filesystem::exists(c.path + ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(c.path + ".lock"));
    // Nothing to keep aside: it was never read and is still there.
    EXPECT_TRUE(names_starting(dir.path(), std::filesystem::path(c.path).filename().string() + ".bad").empty());
  }
}

// A history path that is a link to a file on a persistent file system:
// restored from that file, saved into it, the link left in place.
TEST(HistoryFileDaemon, LinkToAPersistentFileIsRestoredAndSavedThrough) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("persist").c_str(), 0755), 0);
  const int64_t slot = static_cast<int64_t>(std::floor(wall_now() / 60.0)) - 3;
  const std::string target = dir.write(
      "persist/target.json",
      file_json(tier_json("1m", "60.0", R"({"agg:seeded:tx":{"start":)" + std::to_string(slot) + R"(,"v":[1.5]}})")));
  const std::string path = dir.file("etc/h.json");
  ASSERT_EQ(symlink("../persist/target.json", path.c_str()), 0);
  Daemon d({"--interval", "0.5", "--history-file", path, "--history-save", "3600"});
  ASSERT_TRUE(d.ready()) << d.prog().err();
  EXPECT_EQ(messages_about(d, path), std::vector<std::string>{"info history restored from " + path + " (1 series)"});
  stop_with_status_0(d);
  EXPECT_EQ(node_at(path)->type, S_IFLNK);
  json saved = json::parse(*testing::read_file(target));
  EXPECT_GT(saved["saved"].get<double>(), 1.5);
  EXPECT_EQ(saved["tiers"][0]["series"]["agg:seeded:tx"]["start"], slot);
}

// More clients in a file than the daemon keeps: the event counts what was
// restored and how many clients were left out.
TEST(HistoryFileDaemon, RestoreEventCountsKeptSeriesAndLeftOutClients) {
  TempDir dir;
  const double now = wall_now();
  std::string series;
  for (size_t c = 0; c < 150; ++c) {
    char key[40];
    std::snprintf(key, sizeof key, "sta:02:00:00:00:00:%02zx:tx", c & 0xff);
    const int64_t slot = static_cast<int64_t>(std::floor((now - 60.0 * static_cast<double>(c + 1)) / 60.0));
    series += std::string(c ? "," : "") + "\"" + key + R"(":{"start":)" + std::to_string(slot) + R"(,"v":[1.0]})";
  }
  const std::string path = dir.write("h.json", file_json(tier_json("1m", "60.0", "{" + series + "}")));
  Daemon d({"--interval", "0.5", "--history-file", path, "--history-save", "3600"});
  ASSERT_TRUE(d.ready()) << d.prog().err();
  EXPECT_EQ(messages_about(d, path),
            std::vector<std::string>{"info history restored from " + path +
                                     " (128 series; 22 clients left out: at most 128 clients' histories are kept)"});
}

// Two daemons on one history file (by its path or through a link): the
// first keeps it, a later one warns and runs as if it had no history file.
TEST(HistoryFileDaemon, SecondDaemonOnTheSameFileRunsWithoutIt) {
  TempDir dir;
  const std::string path = dir.file("h.json");
  const std::string link = dir.file("link.json");
  ASSERT_EQ(symlink("h.json", link.c_str()), 0);
  Daemon first({"--interval", "0.5", "--history-file", path, "--history-save", "10"});
  ASSERT_TRUE(first.ready()) << first.prog().err();
  Daemon by_path({"--interval", "0.5", "--history-file", path, "--history-save", "10"});
  Daemon by_link({"--interval", "0.5", "--history-file", link, "--history-save", "10"});
  for (auto [d, given] : {std::pair{&by_path, path}, std::pair{&by_link, link}}) {
    SCOPED_TRACE(given);
    ASSERT_TRUE(d->ready()) << d->prog().err();
    const std::string msg =
        "history file " + given + " is in use by another process (it holds " + path + ".lock); running without it";
    EXPECT_EQ(messages_about(*d, given), std::vector<std::string>{"warn " + msg});
    EXPECT_NE(d->prog().err().find("corvane: " + msg + "\n"), std::string::npos) << d->prog().err();
    auto threads = d->prog().thread_names();
    EXPECT_EQ(std::count(threads.begin(), threads.end(), "history-saver"), 0);
    // Without a history file a stop signal takes its default action.
    d->prog().send_signal(SIGTERM);
    EXPECT_EQ(d->prog().wait(30).term_signal, SIGTERM);
  }
  auto threads = first.prog().thread_names();
  EXPECT_EQ(std::count(threads.begin(), threads.end(), "history-saver"), 1);
  stop_with_status_0(first);
  EXPECT_NE(first.prog().err().find("listening on"), std::string::npos);
  EXPECT_EQ(first.prog().err().find("cannot save"), std::string::npos) << first.prog().err();
  EXPECT_EQ(json::parse(*testing::read_file(path))["version"], 1);

  // Its holder gone, the file is free for the next daemon.
  Daemon next({"--interval", "0.5", "--history-file", link, "--history-save", "3600"});
  ASSERT_TRUE(next.ready()) << next.prog().err();
  auto msgs = messages_about(next, link);
  ASSERT_EQ(msgs.size(), 1u) << json(msgs).dump();
  EXPECT_TRUE(msgs[0].starts_with("info history restored from " + link)) << msgs[0];
}

// A history the daemon restores whose text, in the daemon's own form, is far
// longer than its file was (values written as "1e15" come back as
// "1000000000000000.0"): the file a save writes is still one the next
// start reads.
TEST(HistoryFileDaemon, NeverSavesAFileItsNextStartRefuses) {
  TempDir dir;
  const std::string path = dir.file("h.json");
  const double now = wall_now();
  std::string tiers;
  for (size_t i = 0; i < TIERS.size(); ++i) {
    const int64_t last = static_cast<int64_t>(std::floor(now / TIERS[i].step)) - 1;
    std::string v = "[";
    for (uint64_t k = 0; k < TIERS[i].capacity; ++k) v += k ? ",1e15" : "1e15";
    v += "]";
    const std::string dense = R"({"start":)" + std::to_string(last + 1 - static_cast<int64_t>(TIERS[i].capacity)) +
                              R"(,"v":)" + v + "}";
    std::string series = R"({"agg:seeded:tx":{"start":)" + std::to_string(last) + R"(,"v":[2.5]})";
    for (int k = 0; k < 250; ++k) series += R"(,"chan:wlan9:)" + std::to_string(5000 + k) + R"(:busy":)" + dense;
    tiers += (i ? "," : "") + tier_json(TIERS[i].name, std::to_string(TIERS[i].step), series + "}");
  }
  dir.write("h.json", file_json(tiers));
  {
    Daemon d({"--interval", "0.5", "--history-file", path, "--history-save", "3600"});
    ASSERT_TRUE(d.ready()) << d.prog().err();
    EXPECT_EQ(messages_about(d, path), std::vector<std::string>{"info history restored from " + path + " (753 series)"});
    stop_with_status_0(d);
  }
  EXPECT_LE(std::filesystem::file_size(path), HISTORY_FILE_MAX_BYTES);
  Daemon again({"--interval", "0.5", "--history-file", path, "--history-save", "3600"});
  ASSERT_TRUE(again.ready()) << again.prog().err();
  const auto msgs = messages_about(again, path);
  ASSERT_EQ(msgs.size(), 1u) << json(msgs).dump();
  EXPECT_TRUE(msgs[0].starts_with("info history restored from " + path)) << msgs[0];
  EXPECT_TRUE(names_starting(dir.path(), "h.json.bad-").empty());
  EXPECT_TRUE(again.get("/api/history?tier=1h&keys=agg:seeded:").contains("agg:seeded:tx"));
}

// The largest file a start reads, filled with as many series as it can
// hold (one point each, in the shortest form the reader takes): reading it
// takes far less than a gigabyte.
TEST(HistoryFileDaemon, StartOnTheLargestFileItReadsTakesNoGigabyte) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident memory says little under the address sanitizer";
#endif
  if (testing::emulated()) GTEST_SKIP() << "resident memory is the emulator's";
  TempDir dir;
  const double now = wall_now();
  std::string text = "[1,0,[";
  char key[16];
  for (size_t i = 0; i < TIERS.size(); ++i) {
    text += std::string(i ? "," : "") + "[\"" + TIERS[i].name + "\"," + std::to_string(TIERS[i].step) + ",{";
    const std::string start = std::to_string(static_cast<int64_t>(now / TIERS[i].step) - 1);
    for (size_t k = 0; text.size() < (i + 1) * (HISTORY_FILE_MAX_BYTES / 3) - 64; ++k) {
      std::snprintf(key, sizeof key, "%zx", k);
      text += std::string(k ? ",\"" : "\"") + key + "\":[" + start + ",[1]]";
    }
    text += "},{}]";
  }
  text += "]]";
  ASSERT_LE(text.size(), HISTORY_FILE_MAX_BYTES);
  const std::string path = dir.write("h.json", text);
  text.clear();
  Daemon d({"--interval", "0.5", "--history-file", path, "--history-save", "3600"});
  ASSERT_TRUE(d.ready()) << d.prog().err();
  auto msgs = messages_about(d, path);
  ASSERT_EQ(msgs.size(), 1u) << json(msgs).dump();
  EXPECT_TRUE(msgs[0].starts_with("info history restored from " + path + " (3")) << msgs[0];
  auto status = testing::read_file("/proc/" + std::to_string(d.prog().pid()) + "/status");
  ASSERT_TRUE(status.has_value());
  const size_t at = status->find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(std::atol(status->c_str() + at + 6), 1024L * 1024) << "peak resident KiB";
}

// A small file system of its own at `dir`, where this process may mount
// one (as root): a full one is a real failure of every write.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& dir, const std::string& size) : dir_(dir) {
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// The daemon's saves fail on a full file system, both the regular one and
// the one at the stop: no temporary file is left, neither while it runs
// nor after it ended, and the file it restored stays as it was.
TEST(HistoryFileDaemon, FailedSavesLeaveNoTemporaryFile) {
  TempDir dir;
  const std::string small = dir.file("small");
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  std::string v;
  for (uint64_t k = 0; k < TIERS[0].capacity; ++k) v += k ? ",1234.5" : "1234.5";
  const int64_t start = static_cast<int64_t>(std::floor(wall_now() / 60.0)) - static_cast<int64_t>(TIERS[0].capacity);
  const std::string text =
      file_json(tier_json("1m", "60.0", R"({"agg:seeded:tx":{"start":)" + std::to_string(start) + R"(,"v":[)" + v + "]}}"));
  // Room for the file, not for a second copy of it.
  SmallFileSystem fs(small, std::to_string(text.size() * 3 / 2));
  if (!fs.mounted()) GTEST_SKIP() << "no file system can be mounted here";
  const std::string path = dir.write("small/h.json", text);
  Daemon d({"--interval", "0.5", "--history-file", path, "--history-save", "10"});
  ASSERT_TRUE(d.ready()) << d.prog().err();
  const std::string failed = "corvane: cannot save history to " + path + ": No space left on device (os error 28)\n";
  ASSERT_TRUE(RunningProgram::wait_until([&] { return d.prog().err().find(failed) != std::string::npos; }, 60))
      << d.prog().err();
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(messages_about(d, path).size(), 2u) << json(messages_about(d, path)).dump();
  stop_with_status_0(d);
  const std::string err = d.prog().err();
  EXPECT_NE(err.find(failed, err.find(failed) + 1), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(testing::read_file(path), text);
}

// ---- a wall clock that is behind ------------------------------------------

#ifndef CORVANE_CLOCK_PRELOAD
#define CORVANE_CLOCK_PRELOAD ""
#endif

// The daemon's wall clock is off by the seconds held in `clock_file` (see
// clock_preload.c), which set_clock replaces whole.
std::vector<std::pair<std::string, std::string>> clock_env(const std::string& clock_file) {
  return testing::preload_env(CORVANE_CLOCK_PRELOAD, {{"CORVANE_TEST_CLOCK", clock_file}});
}

void set_clock(const TempDir& dir, const std::string& offset) {
  dir.write("clock.new", offset);
  ASSERT_EQ(std::rename(dir.file("clock.new").c_str(), dir.file("clock").c_str()), 0);
}

constexpr double DAYS_3 = 3 * 86400.0;

// The value the seeded history holds in slot `slot` of tier `tier`.
double seeded_value(size_t tier, int64_t slot) { return static_cast<double>((slot * 7 + static_cast<int64_t>(tier)) % 4000) / 4.0; }

// A history in which "agg:5G:tx", a series the demo records, fills every
// slot of every tier up to the slot before `now`'s.
std::string full_history(double now) {
  std::string tiers;
  for (size_t i = 0; i < TIERS.size(); ++i) {
    const int64_t last = static_cast<int64_t>(std::floor(now / TIERS[i].step)) - 1;
    const int64_t start = last + 1 - static_cast<int64_t>(TIERS[i].capacity);
    std::string v;
    for (int64_t slot = start; slot <= last; ++slot) {
      if (slot > start) v += ',';
      json_number_into(v, seeded_value(i, slot));
    }
    tiers += (i ? "," : "") + tier_json(TIERS[i].name, std::to_string(TIERS[i].step),
                                        R"({"agg:5G:tx":{"start":)" + std::to_string(start) + R"(,"v":[)" + v + "]}}");
  }
  return file_json(tiers);
}

// How many slots of the seeded "agg:5G:tx" the file at `path` still holds,
// per tier.
std::vector<size_t> seeded_slots_kept(const std::string& path) {
  std::vector<size_t> kept(TIERS.size(), 0);
  json doc = json::parse(testing::read_file(path).value_or("{}"));
  for (size_t i = 0; i < TIERS.size(); ++i) {
    const json& d = doc["tiers"][i]["series"]["agg:5G:tx"];
    if (!d.is_object()) continue;
    const int64_t start = d["start"];
    for (size_t k = 0; k < d["v"].size(); ++k) {
      const json& x = d["v"][k];
      if (x.is_number() && x.get<double>() == seeded_value(i, start + static_cast<int64_t>(k))) ++kept[i];
    }
  }
  return kept;
}

double daemon_clock(Daemon& d) {
  json state = d.get("/api/state");
  return state.is_object() && state["ts"].is_number() ? state["ts"].get<double>() : 0.0;
}

// Waits until the daemon's ticks read a clock `offset` seconds off this
// process's (within a minute), then for two more seconds of ticks.
bool ticks_with_offset(Daemon& d, double offset) {
  const bool got = RunningProgram::wait_until([&] { return std::fabs(daemon_clock(d) - (wall_now() + offset)) < 60.0; }, 20);
  const double from = daemon_clock(d);
  return got && RunningProgram::wait_until([&] { return daemon_clock(d) >= from + 2.0; }, 20);
}

std::vector<std::string> clock_messages(Daemon& d) {
  std::vector<std::string> out;
  for (const std::string& m : d.system_messages()) {
    if (m.starts_with("warn wall clock reads ")) out.push_back(m);
  }
  return out;
}

#define SKIP_WITHOUT_CLOCK(d)                                                                            \
  do {                                                                                                 \
    if (!testing::preloaded((d).prog().pid(), "clock_preload")) {                                      \
      GTEST_SKIP() << "the clock cannot be preloaded into this daemon";                                \
    }                                                                                                  \
  } while (0)

// Whether every tier of the file at `path`, saved after the wall-clock
// time `since`, records the demo's "agg:5G:tx" at this process's (right)
// time: its open slot is the present one or the one before.
bool records_at_real_time(const std::string& path, double since) {
  auto text = testing::read_file(path);
  if (!text || !json::accept(*text)) return false;
  const json doc = json::parse(*text);
  if (!(doc["saved"].get<double>() > since)) return false;
  for (size_t i = 0; i < TIERS.size(); ++i) {
    const int64_t present = static_cast<int64_t>(std::floor(wall_now() / TIERS[i].step));
    const json& open = doc["tiers"][i]["open"];
    if (!open.contains("agg:5G:tx")) return false;
    const int64_t slot = open["agg:5G:tx"][0];
    if (slot < present - 1 || slot > present) return false;
  }
  return true;
}

// The slots of the file at `path` that lie after the present one of their
// tier, as "tier key slot".
std::vector<std::string> future_slots(const std::string& path) {
  std::vector<std::string> out;
  const json doc = json::parse(testing::read_file(path).value_or("{}"));
  for (size_t i = 0; i < TIERS.size(); ++i) {
    const int64_t present = static_cast<int64_t>(std::floor(wall_now() / TIERS[i].step));
    const std::string tier = TIERS[i].name;
    for (const auto& [key, d] : doc["tiers"][i]["series"].items()) {
      const int64_t last = d["start"].get<int64_t>() + static_cast<int64_t>(d["v"].size()) - 1;
      if (last > present) out.push_back(tier + " " + key + " " + std::to_string(last));
    }
    for (const auto& [key, b] : doc["tiers"][i]["open"].items()) {
      if (b[0].get<int64_t>() > present) out.push_back(tier + " " + key + " open " + b[0].dump());
    }
  }
  return out;
}

// Seconds from now until the daemon saving to `path` (every 10 s) records
// at the right time in every tier; nothing when it does not within
// `limit_s`.
std::optional<double> seconds_until_recording(const std::string& path, double limit_s) {
  const double from = mono_now();
  const double since = wall_now();
  if (!RunningProgram::wait_until([&] { return records_at_real_time(path, since); }, limit_s)) return std::nullopt;
  return mono_now() - from;
}

std::string seconds_text(std::optional<double> s) { return s ? std::to_string(std::lround(*s)) + " s" : "never"; }

// The seeded slots a full history still holds after a run of `run_s`
// seconds: all of them, but for those that the slots recorded since have
// pushed out of a full tier, and a few more (a slot recorded while the
// clock was ahead pushes one out before it goes).
void expect_seeded_slots_kept(const std::string& path, double run_s, const std::string& what) {
  const auto kept = seeded_slots_kept(path);
  for (size_t i = 0; i < TIERS.size(); ++i) {
    const uint64_t pushed = static_cast<uint64_t>(std::ceil(run_s / TIERS[i].step)) + 3;
    std::printf("[ clock    ] %s: %s tier keeps %zu of %llu seeded points\n", what.c_str(), TIERS[i].name, kept[i],
                static_cast<unsigned long long>(TIERS[i].capacity));
    EXPECT_GE(kept[i], TIERS[i].capacity - pushed) << what << ": " << TIERS[i].name << " " << kept[i] << " of "
                                                    << TIERS[i].capacity;
  }
}

// A full history at "h.json" in `dir`, saved on a right clock, with the
// daemon's clock set `offset` seconds off: the arguments of a daemon that
// restores it and saves it every 10 s.
std::vector<std::string> seeded_clock_run(const TempDir& dir, const std::string& offset) {
  set_clock(dir, offset);
  dir.write("h.json", full_history(wall_now()));
  return {"--interval", "0.5", "--history-file", dir.file("h.json"), "--history-save", "10"};
}

constexpr double HOURS_3 = 3 * 3600.0;

// A daemon of its own that restores a full history at "h.json" in its own
// directory and saves it every 10 s, its clock `offset` seconds off.
struct SeededRun {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::string path = dir->file("h.json");
  std::vector<std::string> args;
  std::unique_ptr<Daemon> d;

  explicit SeededRun(const std::string& offset) : args(seeded_clock_run(*dir, offset)) { start(); }
  void start() { d = std::make_unique<Daemon>(args, clock_env(dir->file("clock"))); }
};

// Stops a seeded run that ran `run_s` seconds in all: it stops as asked,
// and its file holds nothing ahead of the right time and every seeded slot
// still within its span.
void stop_and_expect_held(SeededRun& r, double run_s, const std::string& what) {
  ASSERT_TRUE(r.d->ready()) << r.d->prog().err();
  stop_with_status_0(*r.d);
  EXPECT_EQ(future_slots(r.path), std::vector<std::string>{});
  expect_seeded_slots_kept(r.path, run_s, what);
}



// A board without a real-time clock starts days behind a full history file;
// set right while running, it records at the right time again at once, and
// stopped, then started again, it still has every slot the file held. The
// values of the behind period stay out of the tiers.
TEST(HistoryFileDaemon, ClockDaysBehindAtStartKeepsTheHistoryHeld) {
  TempDir dir;
  const std::string path = dir.file("h.json");
  const std::vector<std::string> args = seeded_clock_run(dir, "-259200");
  const double started = mono_now();
  {
    Daemon d(args, clock_env(dir.file("clock")));
    ASSERT_TRUE(d.ready()) << d.prog().err();
    SKIP_WITHOUT_CLOCK(d);
    ASSERT_TRUE(ticks_with_offset(d, -DAYS_3));
    // Told once, however many values were left out.
    auto told = clock_messages(d);
    EXPECT_EQ(told.size(), 1u) << json(d.system_messages()).dump();
    for (const std::string& m : told) {
      EXPECT_TRUE(m.ends_with(" s before the newest slot the history holds: new values are left out of the "
                              "history tiers until it reaches them, or until they prove to come from a clock that "
                              "ran ahead; the live series keep them"))
          << m;
    }
    set_clock(dir, "0");
    const auto again = seconds_until_recording(path, 130);
    std::printf("[ clock    ] 3 days behind at start, set right: the tiers record again after %s\n",
                seconds_text(again).c_str());
    EXPECT_TRUE(again.has_value());
    stop_with_status_0(d);
  }
  EXPECT_EQ(future_slots(path), std::vector<std::string>{});
  {
    Daemon d(args, clock_env(dir.file("clock")));
    ASSERT_TRUE(d.ready()) << d.prog().err();
    ASSERT_TRUE(ticks_with_offset(d, 0.0));
    EXPECT_TRUE(clock_messages(d).empty()) << json(d.system_messages()).dump();
    stop_with_status_0(d);
  }
  expect_seeded_slots_kept(path, mono_now() - started, "3 days behind at start");
}

// The clock of a running daemon stepped days back and then set right
// again: what the tiers held before stays, and they record again once the
// clock is right.
TEST(HistoryFileDaemon, ClockSteppedBackWhileRunningKeepsTheHistoryHeld) {
  TempDir dir;
  const std::string path = dir.file("h.json");
  const std::vector<std::string> args = seeded_clock_run(dir, "0");
  const double started = mono_now();
  Daemon d(args, clock_env(dir.file("clock")));
  ASSERT_TRUE(d.ready()) << d.prog().err();
  SKIP_WITHOUT_CLOCK(d);
  ASSERT_TRUE(ticks_with_offset(d, 0.0));
  EXPECT_TRUE(clock_messages(d).empty());
  set_clock(dir, "-259200");
  ASSERT_TRUE(ticks_with_offset(d, -DAYS_3));
  // Longer behind than it ran right: the file it restored still outweighs it.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(clock_messages(d).size(), 1u) << json(d.system_messages()).dump();
  set_clock(dir, "0");
  const auto again = seconds_until_recording(path, 130);
  std::printf("[ clock    ] stepped 3 days back while running, set right: the tiers record again after %s\n",
              seconds_text(again).c_str());
  EXPECT_TRUE(again.has_value());
  EXPECT_EQ(clock_messages(d).size(), 1u) << json(d.system_messages()).dump();
  stop_with_status_0(d);
  EXPECT_EQ(future_slots(path), std::vector<std::string>{});
  expect_seeded_slots_kept(path, mono_now() - started, "stepped 3 days back");
}

// The clock of a running daemon runs ahead for a while (hours, days, a
// year; for a minute or a moment) and is then set right: every held slot
// stays, the tiers record at the right time again soon after, the slots
// stamped ahead are gone, also from the file and after a restart, and no
// event blames the clock that is right.
TEST(HistoryFileDaemon, ClockAheadForAWhileWhileRunningKeepsTheHistoryAndRecordsAgain) {
  struct Case {
    std::string name;
    std::string offset;
    double ahead_s;
  };
  const std::vector<Case> cases{
      {"3 h ahead for 60 s", "10800", 60.0},
      {"2 days ahead for 2.5 s", "172800", 2.5},
      {"a year ahead for 2.5 s", "31536000", 2.5},
      {"a year ahead for 60 s", "31536000", 60.0},
  };
  struct Run : SeededRun {
    using SeededRun::SeededRun;
    double set_right_at = 0.0;  // monotonic
    double set_right_wall = 0.0;
  };
  const double started = mono_now();
  std::vector<Run> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    runs.emplace_back("0");
    ASSERT_TRUE(runs.back().d->ready()) << runs.back().d->prog().err();
    SKIP_WITHOUT_CLOCK(*runs.back().d);
  }
  for (Run& r : runs) ASSERT_TRUE(ticks_with_offset(*r.d, 0.0));
  // Running a while on the right clock.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  for (size_t i = 0; i < cases.size(); ++i) set_clock(*runs[i].dir, cases[i].offset);
  const double stepped = mono_now();
  // Watched side by side: each is set right once its time ahead is over,
  // and from then on looked at until its tiers record at the right time.
  std::vector<std::optional<double>> again(cases.size());
  RunningProgram::wait_until([&] {
    bool all = true;
    for (size_t i = 0; i < cases.size(); ++i) {
      Run& r = runs[i];
      if (r.set_right_at == 0.0 && mono_now() - stepped >= cases[i].ahead_s) {
        set_clock(*r.dir, "0");
        r.set_right_at = mono_now();
        r.set_right_wall = wall_now();
      }
      if (r.set_right_at != 0.0 && !again[i] && records_at_real_time(r.path, r.set_right_wall)) {
        again[i] = mono_now() - r.set_right_at;
      }
      all = all && again[i].has_value();
    }
    return all;
  }, 200);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::printf("[ clock    ] %s: the tiers record again %s after it was set right\n", cases[i].name.c_str(),
                seconds_text(again[i]).c_str());
    EXPECT_LE(again[i].value_or(1e9), 120.0);
    for (const std::string& m : runs[i].d->system_messages()) {
      EXPECT_EQ(m.find("wall clock behind"), std::string::npos) << m;
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Run& r = runs[i];
    stop_and_expect_held(r, mono_now() - started, cases[i].name);
    // Nothing stamped ahead comes back: started again, it records at once.
    r.start();
    ASSERT_TRUE(r.d->ready()) << r.d->prog().err();
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(seconds_until_recording(runs[i].path, 40).has_value());
    // Nor does the answer show any point stamped ahead.
    const json tier = runs[i].d->get("/api/history?tier=1m");
    for (const auto& [key, points] : tier.items()) {
      for (const auto& p : points) EXPECT_LE(p[0].get<double>(), wall_now() + 60.0) << key;
    }
  }
}

// Started with the clock hours ahead of a file saved on a right clock (a
// real-time clock kept in local time) and set right a minute later: every
// slot of the file stays, also those that looked older than their span
// while the clock was ahead, and the tiers record at the right time again
// soon after.
TEST(HistoryFileDaemon, ClockHoursAheadAtStartKeepsTheFileAndRecordsOnceSetRight) {
  TempDir dir;
  const std::string path = dir.file("h.json");
  const std::vector<std::string> args = seeded_clock_run(dir, "10800");
  const double started = mono_now();
  Daemon d(args, clock_env(dir.file("clock")));
  ASSERT_TRUE(d.ready()) << d.prog().err();
  SKIP_WITHOUT_CLOCK(d);
  ASSERT_TRUE(ticks_with_offset(d, HOURS_3));
  while (mono_now() - started < 60.0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  set_clock(dir, "0");
  const auto again = seconds_until_recording(path, 130);
  std::printf("[ clock    ] 3 h ahead at start for 60 s: the tiers record again %s after it was set right\n",
              seconds_text(again).c_str());
  EXPECT_LE(again.value_or(1e9), 120.0);
  for (const std::string& m : d.system_messages()) EXPECT_EQ(m.find("wall clock behind"), std::string::npos) << m;
  stop_with_status_0(d);
  EXPECT_EQ(future_slots(path), std::vector<std::string>{});
  expect_seeded_slots_kept(path, mono_now() - started, "3 h ahead at start");
}

// A history file holding `clients` clients, each recorded up to the minute
// before `now` but the first `idle`, whose last value was 20 minutes before:
// what a daemon that keeps tier data for as many clients saved.
std::string clients_history(double now, int clients, int idle) {
  std::string m1, m10;
  const int64_t last1 = static_cast<int64_t>(std::floor(now / 60.0)) - 1;
  const int64_t last10 = static_cast<int64_t>(std::floor(now / 600.0)) - 1;
  for (int c = 0; c < clients; ++c) {
    char key[40];
    std::snprintf(key, sizeof key, "sta:02:00:00:00:%02x:%02x:tx", c / 256, c % 256);
    m1 += std::string(c ? "," : "") + "\"" + key + "\":{\"start\":" +
          std::to_string(c < idle ? last1 - 20 : last1 - 1) + (c < idle ? ",\"v\":[5.0]}" : ",\"v\":[5.0,6.0]}");
    if (c >= idle) m10 += std::string(m10.empty() ? "" : ",") + "\"" + key + "\":{\"start\":" + std::to_string(last10) + ",\"v\":[5.0]}";
  }
  return file_json(tier_json("1m", "60.0", "{" + m1 + "}") + "," + tier_json("10m", "600.0", "{" + m10 + "}"));
}

// The clients with tier data in the file at `path`.
std::set<std::string> clients_in(const std::string& path) {
  std::set<std::string> out;
  const json doc = json::parse(testing::read_file(path).value_or("{}"));
  for (const auto& tier : doc["tiers"]) {
    for (const char* member : {"series", "open"}) {
      for (const auto& [key, _] : tier[member].items()) {
        if (const std::string_view client = client_of(key); !client.empty()) out.emplace(client);
      }
    }
  }
  return out;
}

// Started on a file that holds as many clients as the daemon keeps tier
// data for, the demo's clients wait for an idle one's place. A clock ahead,
// for a moment, for a while, or from the start, makes none of them look
// idle: each keeps its history, and only the clients idle by the monotonic
// clock give their place to a newcomer.
TEST(HistoryFileDaemon, AClockAheadNeverGivesAHeldClientsPlaceAway) {
  struct Case {
    std::string name;
    std::string start;                                  // the clock's offset at start
    std::vector<std::pair<double, std::string>> steps;  // seconds after the first tick, offset
    int idle;
  };
  const std::vector<Case> cases{
      {"a year ahead for 3 s", "0", {{4.0, "31536000"}, {7.0, "0"}}, 0},
      {"3 h ahead for 10 s", "0", {{4.0, "10800"}, {14.0, "0"}}, 0},
      {"a start 3 h ahead, set right after 10 s", "10800", {{10.0, "0"}}, 2},
  };
  struct Run {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<Daemon> d;
    size_t step = 0;
  };
  std::vector<Run> runs;
  for (const Case& c : cases) {
    Run r;
    r.dir = std::make_unique<TempDir>();
    set_clock(*r.dir, c.start);
    r.dir->write("h.json", clients_history(wall_now(), static_cast<int>(MAX_CLIENT_HISTORY), c.idle));
    r.d = std::make_unique<Daemon>(std::vector<std::string>{"--interval", "0.5", "--history-file",
                                                            r.dir->file("h.json"), "--history-save", "10"},
                                   clock_env(r.dir->file("clock")));
    ASSERT_TRUE(r.d->ready()) << r.d->prog().err();
    SKIP_WITHOUT_CLOCK(*r.d);
    runs.push_back(std::move(r));
  }
  for (size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(ticks_with_offset(*runs[i].d, std::stod(cases[i].start)));
  const double from = mono_now();
  RunningProgram::wait_until([&] {
    bool done = true;
    for (size_t i = 0; i < cases.size(); ++i) {
      Run& r = runs[i];
      while (r.step < cases[i].steps.size() && mono_now() - from >= cases[i].steps[r.step].first) {
        set_clock(*r.dir, cases[i].steps[r.step++].second);
      }
      done = done && r.step == cases[i].steps.size();
    }
    return done;
  }, 60);
  // Long enough on the right clock to outlast what was ahead.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    stop_with_status_0(*runs[i].d);
    const std::set<std::string> kept = clients_in(runs[i].dir->file("h.json"));
    size_t lost = 0;
    for (int c = cases[i].idle; c < static_cast<int>(MAX_CLIENT_HISTORY); ++c) {
      char client[32];
      std::snprintf(client, sizeof client, "sta:02:00:00:00:%02x:%02x", c / 256, c % 256);
      lost += !kept.contains(client);
    }
    std::printf("[ clock    ] %s: %zu of %zu active clients of the file lost their history, %zu clients kept\n",
                cases[i].name.c_str(), lost, MAX_CLIENT_HISTORY - cases[i].idle, kept.size());
    EXPECT_EQ(lost, 0u);
    EXPECT_LE(kept.size(), MAX_CLIENT_HISTORY);
  }
}

// Whether every series of every tier the daemon answers with, and of its
// history file, holds its points in rising slots, no two of one slot.
void expect_one_point_a_slot(Daemon& d, const std::string& path) {
  for (const TierSpec& t : TIERS) {
    const json tier = d.get(std::string("/api/history?tier=") + t.name);
    for (const auto& [key, points] : tier.items()) {
      for (size_t k = 1; k < points.size(); ++k) {
        EXPECT_LT(points[k - 1][0].get<double>(), points[k][0].get<double>()) << t.name << " " << key << " " << points.dump();
      }
    }
  }
  stop_with_status_0(d);
  // The file lays a series out slot by slot: a slot held twice would have
  // one point cut, and its series' open slot would be before its last point.
  const json doc = json::parse(testing::read_file(path).value_or("{}"));
  for (const auto& tier : doc["tiers"]) {
    for (const auto& [key, b] : tier["open"].items()) {
      if (!tier["series"].contains(key)) continue;
      const json& dense = tier["series"][key];
      EXPECT_GT(b[0].get<int64_t>(), dense["start"].get<int64_t>() + static_cast<int64_t>(dense["v"].size()) - 1)
          << tier["name"] << " " << key;
    }
  }
}

// The clock runs right, then hours ahead, then a year ahead for a moment,
// and is set right again: the right clock outlasts the year first, then the
// hours; the slot that was open before the jump is open again, and holds
// one point with what it held and what came since.
TEST(HistoryFileDaemon, ASlotIsNeverHeldTwiceAcrossClocksAhead) {
  TempDir dir;
  const std::string path = dir.file("h.json");
  set_clock(dir, "0");
  Daemon d({"--interval", "0.5", "--history-file", path, "--history-save", "10"}, clock_env(dir.file("clock")));
  ASSERT_TRUE(d.ready()) << d.prog().err();
  SKIP_WITHOUT_CLOCK(d);
  ASSERT_TRUE(ticks_with_offset(d, 0.0));
  const double from = mono_now();
  auto at = [&](double secs, const std::string& offset) {
    while (mono_now() - from < secs) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    set_clock(dir, offset);
  };
  at(20.0, "10800");
  at(50.0, "31536000");
  at(52.0, "0");
  EXPECT_TRUE(seconds_until_recording(path, 60).has_value());
  expect_one_point_a_slot(d, path);
}

// What a start by a clock hours ahead set aside as too old stays held while
// the decision waits: through a flap of the clock ahead, and through a stop
// and a start before the clock was set right, after which the next run
// decides against the clock ahead as the one before would have.
TEST(HistoryFileDaemon, WhatAStartAheadSetAsideOutlastsAFlapAndAStop) {
  struct Case {
    std::string name;
    std::vector<std::pair<double, std::string>> steps;  // seconds after the first tick, offset
    bool restart;  // stopped at the last step and started again on a right clock
  };
  const std::vector<Case> cases{
      {"a flap while ahead", {{5.0, "10803"}, {8.0, "10800"}, {15.0, "0"}}, false},
      {"stopped while ahead, started on a right clock", {{10.0, "0"}}, true},
  };
  struct Run : SeededRun {
    using SeededRun::SeededRun;
    size_t step = 0;
    std::optional<double> again;
  };
  const double started = mono_now();
  std::vector<Run> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    runs.emplace_back("10800");
    ASSERT_TRUE(runs.back().d->ready()) << runs.back().d->prog().err();
    SKIP_WITHOUT_CLOCK(*runs.back().d);
  }
  for (Run& r : runs) ASSERT_TRUE(ticks_with_offset(*r.d, HOURS_3));
  const double from = mono_now();
  RunningProgram::wait_until([&] {
    bool done = true;
    for (size_t i = 0; i < cases.size(); ++i) {
      Run& r = runs[i];
      while (r.step < cases[i].steps.size() && mono_now() - from >= cases[i].steps[r.step].first) {
        if (cases[i].restart && r.step + 1 == cases[i].steps.size()) stop_with_status_0(*r.d);
        set_clock(*r.dir, cases[i].steps[r.step++].second);
        if (cases[i].restart && r.step == cases[i].steps.size()) r.start();
      }
      done = done && r.step == cases[i].steps.size();
    }
    return done;
  }, 60);
  const double set_right = mono_now();
  const double since = wall_now();
  RunningProgram::wait_until([&] {
    bool all = true;
    for (Run& r : runs) {
      if (!r.again && records_at_real_time(r.path, since)) r.again = mono_now() - set_right;
      all = all && r.again.has_value();
    }
    return all;
  }, 90);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::printf("[ clock    ] 3 h ahead at start, %s: the tiers record again %s after it was set right\n",
                cases[i].name.c_str(), seconds_text(runs[i].again).c_str());
    EXPECT_TRUE(runs[i].again.has_value());
    stop_and_expect_held(runs[i], mono_now() - started, cases[i].name);
  }
}

// Stopped after the clock was set right but before the right clock had
// outlasted the one ahead, and started again on the right clock: the next
// run goes on deciding where this one stopped, and the tiers record again
// about when they would have had it run on, not once the right time reaches
// the slots stamped ahead, hours later.
TEST(HistoryFileDaemon, ARestartBeforeTheDecisionCostsNoMoreThanRunningOn) {
  struct Case {
    std::string name;
    std::string start;
    std::vector<std::pair<double, std::string>> steps;  // seconds after the first tick, offset
    double stop_at;  // seconds after the first tick
  };
  const std::vector<Case> cases{
      {"a start 3 h ahead, set right after 10 s", "10800", {{10.0, "0"}}, 14.0},
      {"3 h ahead for 15 s while running", "0", {{4.0, "10800"}, {19.0, "0"}}, 21.0},
  };
  struct Run : SeededRun {
    using SeededRun::SeededRun;
    size_t step = 0;
    bool restarted = false;
    double restarted_at = 0.0;
    std::optional<double> again;
  };
  const double started = mono_now();
  std::vector<Run> runs;
  for (const Case& c : cases) {
    runs.emplace_back(c.start);
    ASSERT_TRUE(runs.back().d->ready()) << runs.back().d->prog().err();
    SKIP_WITHOUT_CLOCK(*runs.back().d);
  }
  for (size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(ticks_with_offset(*runs[i].d, std::stod(cases[i].start)));
  const double from = mono_now();
  const double since = wall_now();
  RunningProgram::wait_until([&] {
    bool all = true;
    for (size_t i = 0; i < cases.size(); ++i) {
      Run& r = runs[i];
      while (r.step < cases[i].steps.size() && mono_now() - from >= cases[i].steps[r.step].first) {
        set_clock(*r.dir, cases[i].steps[r.step++].second);
      }
      if (!r.restarted && mono_now() - from >= cases[i].stop_at) {
        stop_with_status_0(*r.d);
        r.start();
        r.restarted = true;
        r.restarted_at = mono_now();
      }
      if (r.restarted && !r.again && records_at_real_time(r.path, since)) r.again = mono_now() - r.restarted_at;
      all = all && r.again.has_value();
    }
    return all;
  }, 120);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::printf("[ clock    ] %s, stopped before the decision: the tiers record again %s after the start\n",
                cases[i].name.c_str(), seconds_text(runs[i].again).c_str());
    // The right clock needs to outlast the one ahead, a save every 10 s
    // tells of it, and an emulator on a loaded machine takes its time.
    EXPECT_LE(runs[i].again.value_or(1e9), 60.0);
    stop_and_expect_held(runs[i], mono_now() - started, cases[i].name);
  }
}

TEST(HistoryFileDaemon, StopWhileSavesFailStillEndsWithStatus0) {
  TempDir dir;
  const std::string path = dir.file("no-such-dir/history.json");
  Daemon d({"--interval", "0.5", "--history-file", path});
  ASSERT_TRUE(d.ready()) << d.prog().err();
  d.prog().send_signal(SIGINT);
  auto ended = d.prog().wait(30);
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_NE(ended.err.find("corvane: cannot save history to " + path + ": No such file or directory (os error 2)\n"),
            std::string::npos)
      << ended.err;
}

}  // namespace
}  // namespace corvane
