#include "kmsg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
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

struct ParseCase {
  const char* name;
  std::string record;
  // Empty level: the record yields nothing.
  std::string level;
  std::string kind;
  std::string msg;
};

TEST(ParseKmsgRecord, Classification) {
  const ParseCase cases[] = {
      // The mt76 family without a firmware word is a kernel warning only at
      // severity 4 or worse.
      {"mt76 warn", "4,100,200,-;mt76 mt7996e 0000:01:00.0: queue stuck\n", "warn", "kernel",
       "mt76 mt7996e 0000:01:00.0: queue stuck"},
      {"mt76 info dropped", "6,100,200,-;mt76 mt7996e 0000:01:00.0: queue stuck\n", "", "", ""},
      {"mt76 error", "3,1,2,-;MT7915 something odd\n", "error", "kernel", "MT7915 something odd"},
      {"mt798 prefix", "4,1,2,-;mt7986-wmac: link lost\n", "warn", "kernel", "mt7986-wmac: link lost"},
      // A firmware word makes it "firmware" at any severity.
      {"firmware timeout info", "6,1,2,-;mt7996e 0000:01:00.0: Message 00020007 (seq 3) timeout\n", "info",
       "firmware", "mt7996e 0000:01:00.0: Message 00020007 (seq 3) timeout"},
      {"firmware word", "7,1,2,-;mt7996e: Firmware Version: ____000000\n", "info", "firmware",
       "mt7996e: Firmware Version: ____000000"},
      {"fw blank", "5,1,2,-;mt76: fw crashed? no, fw reload\n", "info", "firmware", "mt76: fw crashed? no, fw reload"},
      {"ser blank", "4,1,2,-;mt7996e: SER recovery done\n", "warn", "firmware", "mt7996e: SER recovery done"},
      {"coredump", "2,1,2,-;mt7915e: coredump collected\n", "error", "firmware", "mt7915e: coredump collected"},
      // Radar, DFS and CAC win over everything, in any letter case.
      {"radar any case", "3,1,2,-;mt7996e: RaDaR detected on firmware path\n", "error", "dfs",
       "mt7996e: RaDaR detected on firmware path"},
      {"dfs info", "6,1,2,-;wlan1: DFS CAC started\n", "info", "dfs", "wlan1: DFS CAC started"},
      {"cac leading blank", "6,1,2,-;wlan1: CAC finished\n", "info", "dfs", "wlan1: CAC finished"},
      {"cac trailing blank", "6,1,2,-;cac done on 5500\n", "info", "dfs", "cac done on 5500"},
      {"cac inside a word", "4,1,2,-;mt76: dcache_flush\n", "warn", "kernel", "mt76: dcache_flush"},
      {"cac inside a word only", "3,1,2,-;evacuated\n", "", "", ""},
      // cfg80211 and ieee80211 only from severity 4 down.
      {"cfg80211 warn", "4,1,2,-;cfg80211: failed to load regulatory.db\n", "warn", "kernel",
       "cfg80211: failed to load regulatory.db"},
      {"cfg80211 info", "6,1,2,-;cfg80211: Loading compiled-in X.509 certificates\n", "", "", ""},
      {"ieee80211 error", "0,1,2,-;ieee80211 phy0: Selected rate control algorithm\n", "error", "kernel",
       "ieee80211 phy0: Selected rate control algorithm"},
      {"unrelated", "3,1,2,-;EXT4-fs error (device sda1)\n", "", "", ""},
      // The facility lives above the low three bits: 14 is user.info.
      {"facility", "14,1,2,-;wlan0: radar pattern seen\n", "info", "dfs", "wlan0: radar pattern seen"},
      {"facility warn", "12,1,2,-;mt76: hello\n", "warn", "kernel", "mt76: hello"},
      // The message is the first line, trimmed; continuation lines are not
      // read (their "radar" must not count).
      {"continuation", "4,1,2,-;  mt76: tx hang  \r\n SUBSYSTEM=radar\n DEVICE=+pci:x\n", "warn", "kernel",
       "mt76: tx hang"},
      {"no newline", "4,1,2,-;mt76: no newline at all", "warn", "kernel", "mt76: no newline at all"},
      {"unicode blanks trimmed", "4,1,2,-;\u3000mt76: wide\u00a0\n", "warn", "kernel", "mt76: wide"},
      {"blank message", "4,1,2,-;   \t \n", "", "", ""},
      {"empty payload", "4,1,2,-;", "", "", ""},
      {"only continuation", "4,1,2,-;\n radar\n", "", "", ""},
      // Headers that do not start with a priority.
      {"no semicolon", "4,1,2,- mt76 radar\n", "", "", ""},
      {"header not numeric", "x4,1,2,-;radar\n", "", "", ""},
      {"sign alone", "+,1,2,-;radar\n", "", "", ""},
      {"minus sign", "-4,1,2,-;radar\n", "", "", ""},
      {"plus sign", "+4,1,2,-;radar\n", "warn", "dfs", "radar"},
      {"empty priority", ",1,2,-;radar\n", "", "", ""},
      {"priority too large", "4294967296,1,2,-;radar\n", "", "", ""},
      {"largest priority", "4294967295,1,2,-;radar\n", "info", "dfs", "radar"},
      {"header without comma", "3;radar\n", "error", "dfs", "radar"},
      {"first semicolon splits", "4,1;2;-;mt76 ok\n", "warn", "kernel", "2;-;mt76 ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_kmsg_record(c.record);
    if (c.level.empty()) {
      EXPECT_FALSE(got.has_value()) << got->level << " " << got->kind << " " << got->msg;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->level, c.level);
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->msg, c.msg);
  }
}

void append(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

json events_of(const EventLog& log) { return json::parse(log.events_json(0).value()); }

// A regular file stands in for the device: each append is read as one
// record, because the reader sits at the end between appends.
TEST(KmsgReader, StartsAtTheEndAndTurnsNewRecordsIntoEvents) {
  TempDir dir;
  std::string path = dir.write("kmsg", "3,1,2,-;mt7996e: radar before the start\n");
  auto reader = KmsgReader::open(path);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EventLog log;
  EXPECT_EQ(reader->poll(log), KmsgReader::Poll::Quiet);

  append(path, "6,3,4,-;nothing of interest\n");
  EXPECT_EQ(reader->poll(log), KmsgReader::Poll::Record);
  EXPECT_EQ(log.size(), 0u);

  append(path, "4,5,6,-;mt76: bad \xff\xfe byte\n");
  EXPECT_EQ(reader->poll(log), KmsgReader::Poll::Record);
  append(path, "6,7,8,-;wlan1: DFS channel available\n");
  EXPECT_EQ(reader->poll(log), KmsgReader::Poll::Record);
  EXPECT_EQ(reader->poll(log), KmsgReader::Poll::Quiet);

  json evs = events_of(log);
  ASSERT_EQ(evs.size(), 2u) << evs.dump();
  EXPECT_EQ(evs[0]["level"], "warn");
  EXPECT_EQ(evs[0]["kind"], "kernel");
  EXPECT_EQ(evs[0]["msg"], "mt76: bad \uFFFD\uFFFD byte");
  EXPECT_EQ(evs[1]["level"], "info");
  EXPECT_EQ(evs[1]["kind"], "dfs");
  EXPECT_EQ(evs[1]["msg"], "wlan1: DFS channel available");
}

TEST(KmsgReader, FifoWithAndWithoutWriter) {
  TempDir dir;
  std::string path = dir.file("kmsg.fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto reader = KmsgReader::open(path);  // a FIFO cannot seek; that is no failure
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EventLog log;
  EXPECT_EQ(reader->poll(log), KmsgReader::Poll::Quiet);  // no writer: end of file

  int w = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(w, 0);
  EXPECT_EQ(reader->poll(log), KmsgReader::Poll::Quiet);  // writer, no data: would block
  std::string rec = "2,9,9,-;mt7915e: MCU firmware crash\n";
  ASSERT_EQ(write(w, rec.data(), rec.size()), static_cast<ssize_t>(rec.size()));
  EXPECT_EQ(reader->poll(log), KmsgReader::Poll::Record);
  close(w);
  json evs = events_of(log);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["level"], "error");
  EXPECT_EQ(evs[0]["kind"], "firmware");
  EXPECT_EQ(evs[0]["msg"], "mt7915e: MCU firmware crash");
}

TEST(FollowKmsg, UnopenableDeviceIsRecordedOnceAndEnds) {
  TempDir dir;
  auto log = event_log_new();
  follow_kmsg(log, dir.file("missing"));  // returns: nothing to follow
  json evs = events_of(*log);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["level"], "warn");
  EXPECT_EQ(evs[0]["kind"], "system");
  EXPECT_EQ(evs[0]["msg"],
            "kernel log not readable (No such file or directory (os error 2)); DFS/firmware lines won't be logged");
}

// The real device, where the machine lets us write to it: records are handed
// out one per read, and a record logged after the open arrives as an event.
// Writes from user space land in facility "user" (priority 12 for <4>).
bool kmsg_writable() { return access(KMSG_PATH, R_OK | W_OK) == 0; }

std::string unique_tag() { return "corvane-test-" + std::to_string(getpid()) + "-" + std::to_string(rand()); }

void log_to_kernel(const std::string& line) {
  int fd = open(KMSG_PATH, O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  close(fd);
}

bool has_event(const json& evs, const std::string& level, const std::string& kind, const std::string& msg) {
  for (const auto& e : evs) {
    if (e["level"] == level && e["kind"] == kind && e["msg"] == msg) return true;
  }
  return false;
}

// A read that fails: the first `poll_failures` calls throw, later ones read.
std::atomic<int> poll_failures{0};

KmsgReader::Poll poll_then_read(KmsgReader& reader, EventLog& events) {
  if (poll_failures.fetch_sub(1) > 0) throw std::runtime_error("injected");
  return reader.poll(events);
}

TEST(FollowKmsg, AReadThatThrowsIsAnErrorEventAndTheFollowerReadsOn) {
  TempDir dir;
  std::string path = dir.file("kmsg.fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto log = event_log_new();
  poll_failures = 1;
  // Detached like the daemon's follower; it sleeps on a drained FIFO
  // once the test is done.
  std::thread([log, path] { follow_kmsg(log, path, poll_then_read); }).detach();
  ASSERT_TRUE(RunningProgram::wait_until([&] { return log->size() > 0; }, 10));
  json evs = events_of(*log);
  EXPECT_TRUE(has_event(evs, "error", "system", "kmsg error: injected")) << evs.dump();

  int w = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(w, 0);
  std::string rec = "3,10,10,-;mt7996e: radar detected\n";
  ASSERT_EQ(write(w, rec.data(), rec.size()), static_cast<ssize_t>(rec.size()));
  EXPECT_TRUE(RunningProgram::wait_until([&] { return log->size() > 1; }, 10));
  close(w);
  evs = events_of(*log);
  EXPECT_TRUE(has_event(evs, "error", "dfs", "mt7996e: radar detected")) << evs.dump();
}

TEST(KmsgReader, RealDeviceRecordsAfterTheOpen) {
  if (!kmsg_writable()) GTEST_SKIP() << "/dev/kmsg is not writable here";
  std::string before = unique_tag();
  log_to_kernel("<4>mt76: " + before + " logged before the open\n");
  auto reader = KmsgReader::open(KMSG_PATH);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  std::string after = unique_tag();
  log_to_kernel("<4>mt76: " + after + " first line\n");
  EventLog log;
  ASSERT_TRUE(RunningProgram::wait_until(
      [&] {
        while (reader->poll(log) != KmsgReader::Poll::Quiet) {
        }
        return log.events_json(0).value().find(after) != std::string::npos;
      },
      10));
  json evs = events_of(log);
  EXPECT_TRUE(has_event(evs, "warn", "kernel", "mt76: " + after + " first line")) << evs.dump();
  EXPECT_EQ(log.events_json(0).value().find(before), std::string::npos);
}

// The daemon with the system source starts the "kmsg" thread unless told
// not to, and kernel records reach "/api/events".
TEST(KmsgDaemon, FollowerThreadFeedsTheEventLog) {
  for (bool with_kmsg : {true, false}) {
    SCOPED_TRACE(with_kmsg);
    const int port = testing::free_tcp_port();
    std::vector<std::string> args = {"--port", std::to_string(port), "--iw", "/bin/true", "--interval", "0.5"};
    if (!with_kmsg) args.push_back("--no-kmsg");
    testing::RunOptions opts;
    opts.unset_env = {"CORVANE_LISTEN", "CORVANE_BIND", "CORVANE_PORT", "CORVANE_TOKEN"};
    RunningProgram prog(testing::corvane_bin(), args, opts);
    ASSERT_TRUE(RunningProgram::wait_until(
        [&] { return prog.err().find("listening on") != std::string::npos || prog.exited(); }, 20))
        << prog.err();
    ASSERT_FALSE(prog.exited()) << prog.err();
    auto names = prog.thread_names();
    bool has_thread = std::find(names.begin(), names.end(), "kmsg") != names.end();
    auto get_events = [&] {
      auto r = testing::http_request(testing::RawConn::tcp(port), "GET", "/api/events");
      return r && json::accept(r->body) ? json::parse(r->body) : json::array();
    };
    if (!with_kmsg) {
      EXPECT_FALSE(has_thread);
      continue;
    }
    if (!kmsg_writable()) {
      // The thread may already have recorded that it cannot read and ended.
      continue;
    }
    EXPECT_TRUE(has_thread);
    // Written again each second until it shows: the thread skips what was
    // logged before it opened the log, and a busy machine may start it late.
    std::string tag = unique_tag();
    json evs;
    auto logged = std::chrono::steady_clock::time_point();
    EXPECT_TRUE(RunningProgram::wait_until(
        [&] {
          if (std::chrono::steady_clock::now() - logged > std::chrono::seconds(1)) {
            log_to_kernel("<3>mt7996e: " + tag + " MCU timeout\n");
            logged = std::chrono::steady_clock::now();
          }
          evs = get_events();
          return has_event(evs, "error", "firmware", "mt7996e: " + tag + " MCU timeout");
        },
        15))
        << evs.dump();
  }
}

}  // namespace
}  // namespace corvane
