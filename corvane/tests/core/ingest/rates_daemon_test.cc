// The daemon end to end against the iw stand-in whose clients move their
// counters at known rates: what the history tiers (read from the file saved
// on stop) and the raw points (with the seconds they stand for) hold of
// each client and of the band total is what moved, slot by slot, while the
// station dump fails for a while, while a client is listed only every other
// time, and for a client that left and associated anew.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "testutil.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::RunningProgram;
using testing::TempDir;

double uptime() {
  std::ifstream in("/proc/uptime");
  double up = 0.0;
  in >> up;
  return up;
}

void pause_s(double secs) { std::this_thread::sleep_for(std::chrono::duration<double>(secs)); }

// A stretch of wall-clock time whose traffic a client's rates should count.
struct Span {
  double from, to;
};

double overlap(const Span& s, double from, double to) { return std::max(0.0, std::min(s.to, to) - std::max(s.from, from)); }

// Per slot of a tier, Mbit: each slot's mean times its seconds, from the
// series and the open slot that the file holds of `key`.
std::map<int64_t, double> slot_volumes(const json& file, size_t tier, const std::string& key) {
  std::map<int64_t, double> out;
  const json& t = file["tiers"][tier];
  if (t["series"].contains(key)) {
    const json& d = t["series"][key];
    for (size_t i = 0; i < d["v"].size(); ++i) {
      if (d["v"][i].is_null() || d["cover"][i].is_null()) continue;
      out[d["start"].get<int64_t>() + static_cast<int64_t>(i)] += d["v"][i].get<double>() * d["cover"][i].get<double>();
    }
  }
  if (t["open"].contains(key) && t["open_cover"].contains(key)) {
    const json& b = t["open"][key];
    out[b[0].get<int64_t>()] += b[1].get<double>() / b[2].get<double>() * t["open_cover"][key].get<double>();
  }
  return out;
}

// The times of a raw series' points.
std::vector<double> times_of(const json& raw, const std::string& key) {
  std::vector<double> out;
  if (raw.contains(key)) {
    for (const json& p : raw[key]) out.push_back(p[0].get<double>());
  }
  return out;
}

// What the raw points of `key` stand for, Mbit: each value times the
// seconds the daemon tells for it; NaN where a point lacks them.
double raw_volume(const json& raw, const std::string& key) {
  double mbit = 0.0;
  if (!raw.contains(key)) return mbit;
  for (const json& p : raw[key]) {
    if (p.size() < 3) return std::nan("");
    mbit += p[1].get<double>() * p[2].get<double>();
  }
  return mbit;
}

struct Client {
  std::string mac;
  double tx, rx;  // Mbit/s
  std::vector<Span> moved;  // filled in from the raw series
};

// At `--interval` 2 and 1: A (100/10 Mbit/s) all along; B (50/5) listed by
// every other station dump; C (20/2) leaves after 6 s and comes back 10 s
// later with a new association, its counters grown meanwhile. From 10 s to
// 32 s every station dump fails, so C's first sample back comes after a
// long gap too. Each client's rates must count the time from its first
// sample to its last (C: from its first sample back), each slot of every
// tier the part of that time within it, and the band total the sum; each
// within one tick's traffic.
class MissedSamples : public ::testing::TestWithParam<double> {};

TEST_P(MissedSamples, EveryTierAndTheRawPointsCountWhatMoved) {
  const double interval = GetParam();
  TempDir dir;
  const std::string history = dir.file("history.json");
  auto clients_file = [&](bool with_c, double c_since) {
    std::string text = "02:00:00:00:0a:01 100 10\n02:00:00:00:0a:02 50 5 2\n";
    if (with_c) text += "02:00:00:00:0a:03 20 2 1 " + std::to_string(c_since) + "\n";
    dir.write("clients.new", text);
    std::rename(dir.file("clients.new").c_str(), dir.file("clients").c_str());
  };
  clients_file(true, uptime() - 1000.0);

  const int port = testing::free_tcp_port();
  testing::RunOptions opts;
  opts.env = {{"PAGE_IW_DIR", dir.path()}};
  opts.unset_env = {"CORVANE_LISTEN", "CORVANE_BIND", "CORVANE_PORT", "CORVANE_TOKEN"};
  RunningProgram d(testing::corvane_bin(),
                   {"--iw", testing::fakes_dir() + "/page_iw", "--any-driver", "--no-netlink", "--no-kmsg",
                    "--hostapd-cli", "/bin/false", "--interval", std::to_string(interval), "--history-file", history,
                    "--bind", "127.0.0.1", "--port", std::to_string(port)},
                   opts);
  ASSERT_TRUE(RunningProgram::wait_until([&] { return d.err().find("listening on") != std::string::npos || d.exited(); },
                                         60))
      << d.err();
  ASSERT_FALSE(d.exited()) << d.err();

  pause_s(6);
  clients_file(false, 0);
  pause_s(4);
  dir.write("busy", "");
  pause_s(6);
  clients_file(true, uptime());
  pause_s(16);
  std::remove(dir.file("busy").c_str());
  pause_s(10);

  auto reply = testing::http_request(testing::RawConn::tcp(port), "GET", "/api/history?keys=sta:,agg:&cover=1");
  ASSERT_TRUE(reply && reply->status == 200);
  const json raw = json::parse(reply->body);
  d.send_signal(SIGTERM);
  auto ended = d.wait(60);
  ASSERT_EQ(ended.status, 0) << ended.err;
  const json file = json::parse(testing::read_file(history).value());

  // The longest tick, from the band total's points (one every tick), is
  // what the counting may be off by. The counters are read during a sample
  // and its time is taken after it: how long the first and the last sample
  // took moves what the times say further, by seconds where a sanitizer or
  // an emulator on a loaded machine makes the first sample (the daemon's
  // start besides) slow. The traffic left out when samples are missed is
  // tens of seconds' worth, well beyond that.
  const std::vector<double> ticks = times_of(raw, "agg:5G:tx");
  ASSERT_GE(ticks.size(), 10u);
  double tick = 0.0;
  for (size_t i = 1; i < ticks.size(); ++i) tick = std::max(tick, ticks[i] - ticks[i - 1]);
  tick = tick * 1.5 + (testing::emulated() ? 10.0 : 3.0);

  std::vector<Client> clients = {{"02:00:00:00:0a:01", 100, 10, {}}, {"02:00:00:00:0a:02", 50, 5, {}},
                                  {"02:00:00:00:0a:03", 20, 2, {}}};
  for (Client& c : clients) {
    const std::vector<double> seen = times_of(raw, "sta:" + c.mac + ":sig");
    const std::vector<double> rated = times_of(raw, "sta:" + c.mac + ":tx");
    ASSERT_FALSE(seen.empty() || rated.empty()) << c.mac;
    if (c.mac.ends_with("03")) {
      // Two stays: what lies between is no traffic.
      auto gap = std::adjacent_find(seen.begin(), seen.end(), [](double a, double b) { return b - a > 8.0; });
      ASSERT_NE(gap, seen.end()) << "C never left";
      c.moved = {{seen.front(), *gap}, {*(gap + 1), rated.back()}};
    } else {
      c.moved = {{seen.front(), rated.back()}};
    }
  }

  const char* dirs[] = {"tx", "rx"};
  for (size_t tier = 0; tier < 3; ++tier) {
    const double step = file["tiers"][tier]["secs"].get<double>();
    SCOPED_TRACE(file["tiers"][tier]["name"].get<std::string>());
    for (const char* dir_name : dirs) {
      const bool tx = std::string(dir_name) == "tx";
      std::map<int64_t, double> band_want;
      double band_rate = 0.0;
      for (const Client& c : clients) {
        const double rate = tx ? c.tx : c.rx;
        band_rate += rate;
        const auto got = slot_volumes(file, tier, "sta:" + c.mac + ":" + dir_name);
        std::map<int64_t, double> want;
        for (const Span& s : c.moved) {
          for (auto slot = static_cast<int64_t>(std::floor(s.from / step)); slot * step < s.to; ++slot) {
            want[slot] += rate * overlap(s, slot * step, (slot + 1) * step);
          }
        }
        for (const auto& [slot, mbit] : want) band_want[slot] += mbit;
        double got_all = 0.0, want_all = 0.0;
        for (const auto& [slot, mbit] : want) {
          const double have = got.contains(slot) ? got.at(slot) : 0.0;
          EXPECT_NEAR(have, mbit, rate * tick) << c.mac << " " << dir_name << " slot " << slot;
          got_all += have;
          want_all += mbit;
        }
        for (const auto& [slot, mbit] : got) {
          if (!want.contains(slot)) ADD_FAILURE() << c.mac << " " << dir_name << " counts " << mbit << " Mbit in slot " << slot;
        }
        EXPECT_NEAR(got_all, want_all, rate * tick) << c.mac << " " << dir_name;
        if (tier == 0) {
          EXPECT_NEAR(raw_volume(raw, "sta:" + c.mac + ":" + dir_name), want_all, rate * tick)
              << c.mac << " " << dir_name << ": the raw points";
        }
        std::printf("interval %.0f, %s, %s %s: %.0f MB counted, %.0f MB moved\n", interval,
                    file["tiers"][tier]["name"].get<std::string>().c_str(), c.mac.c_str(), dir_name, got_all / 8,
                    want_all / 8);
      }
      const std::string band = std::string("agg:5G:") + dir_name;
      const auto got = slot_volumes(file, tier, band);
      double got_all = 0.0, want_all = 0.0;
      for (const auto& [slot, mbit] : band_want) {
        const double have = got.contains(slot) ? got.at(slot) : 0.0;
        EXPECT_NEAR(have, mbit, band_rate * tick) << band << " slot " << slot;
        got_all += have;
        want_all += mbit;
      }
      EXPECT_NEAR(got_all, want_all, band_rate * tick) << band;
      if (tier == 0) {
        EXPECT_NEAR(raw_volume(raw, band), want_all, band_rate * tick) << band << ": the raw points";
      }
      std::printf("interval %.0f, %s, %s: %.0f MB counted, %.0f MB moved\n", interval,
                  file["tiers"][tier]["name"].get<std::string>().c_str(), band.c_str(), got_all / 8, want_all / 8);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Intervals, MissedSamples, ::testing::Values(2.0, 1.0),
                         [](const auto& info) { return info.param == 2.0 ? "Every2s" : "Every1s"; });

}  // namespace
}  // namespace corvane
