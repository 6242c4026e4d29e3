// The control endpoint against a listener in this process: the order of its
// checks, its replies, and real runs of fake iw / hostapd_cli programs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server.h"
#include "server_fixture.h"
#include "testutil.h"

namespace corvane {
namespace {

using testing::HttpReply;
using testing::RawConn;
using testing::ServerUnderTest;

// The one right token: enabled() configures it, token_header() sends it by default, and the near
// misses below are cut from it or built onto it.
constexpr std::string_view kToken = "correct-horse-battery";
// A valid request, so that where it is refused the body cannot be the reason.
constexpr std::string_view kScan = R"({"action":"scan","iface":"wlan0"})";

// Both tools point at fake programs, so even with dry_run false a test starts real processes but
// never the machine's own iw or hostapd_cli. With dry_run true the reply only shows the command
// line.
ControlContext enabled(bool dry_run) {
  ControlContext c;
  c.allow_control = true;
  c.dry_run = dry_run;
  c.token = std::string(kToken);
  c.iw = testing::fakes_dir() + "/http_iw";
  c.hostapd.cli = testing::fakes_dir() + "/http_hostapd_cli";
  return c;
}

// Returns a whole header line with its CRLF, so results can be joined or placed straight into a
// raw request. An empty value still sends the header, which is a different case from sending none.
std::string token_header(std::string_view value = kToken) { return "X-Token: " + std::string(value) + "\r\n"; }

// Uses the steady clock, so a change of the system time during a test cannot bend a measured
// duration.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(ControlEndpoint, DisabledRefusesAtOnceWhateverTheToken) {
  ControlContext off;
  off.token = std::string(kToken);  // set but not enabled
  ServerUnderTest srv(off);
  // No token, the right one and a wrong one must get the same 403: the enabled check comes before
  // the token check.
  for (std::string headers : {std::string(), token_header(), token_header("wrong")}) {
    // Beside a request that never pauses on this machine, however slow.
    auto t_plain = std::chrono::steady_clock::now();
    ASSERT_TRUE(srv.request("GET", "/api/state"));
    const double plain = seconds_since(t_plain);
    auto t0 = std::chrono::steady_clock::now();
    auto r = srv.request("POST", "/api/control", headers, kScan);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, R"j({"error":"control is disabled (start with --allow-control)","ok":false})j");
    // The bound moves with the machine: if the plain request took 0.05 s, this one has 0.35 s,
    // which a 0.4 s pause would overrun.
    EXPECT_LT(seconds_since(t0), plain + 0.3);  // no pause of 0.4 s
  }
  // Refused requests leave nothing in the event log, not even the one with the right token.
  EXPECT_EQ(srv.events->size(), 0u);
}

TEST(ControlEndpoint, WrongOrMissingTokenIs401AfterAPause) {
  ServerUnderTest srv(enabled(true));
  const std::string tok(kToken);
  const std::vector<std::string> cases = {
      "",                                                // no header
      token_header(""),                                  // empty value
      token_header("wrong"),                             //
      token_header(tok.substr(0, tok.size() - 1)),       // a prefix
      token_header(tok + "x"),                           // one extra byte
      token_header(tok + std::string(500, 'x')),         // many extra bytes
      token_header("wrong") + token_header(),            // only the first header counts
      "X-Token-Extra: " + tok + "\r\n",                  // another header name
  };
  // In parallel: each one waits its own 400 ms, none behind another.
  std::vector<std::optional<HttpReply>> replies(cases.size());
  // Sized before the threads start and not resized while they run; each thread writes only its own
  // element, so no lock is needed.
  std::vector<double> took(cases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto t0 = std::chrono::steady_clock::now();
      replies[i] = srv.request("POST", "/api/control", cases[i], kScan);
      took[i] = seconds_since(t0);
    });
  }
  // Joined before the results are read, and before an ASSERT can return early: destroying a thread
  // that is still joinable ends the whole test program.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i]);
    ASSERT_TRUE(replies[i]);
    EXPECT_EQ(replies[i]->status, 401);
    EXPECT_EQ(replies[i]->body, R"({"error":"bad or missing X-Token","ok":false})");
    // Slightly under the 0.4 s pause, to leave a little room in the measurement. There is no upper
    // bound here, so a slow machine does not fail the test.
    EXPECT_GE(took[i], 0.39);
    // The unread body cannot be left on a kept-alive connection.
    EXPECT_EQ(replies[i]->header("Connection"), "close");
  }
  EXPECT_EQ(srv.events->size(), 0u);
}

TEST(ControlEndpoint, PausesAndRunningCommandsHoldUpNoOtherRequest) {
  // One I/O thread and one worker: a pause or a command that occupied
  // either would delay everything behind it.
  HttpLimits limits;
  limits.io_threads = 1;
  AnswerLimits answers;
  answers.workers = 1;
  ServerUnderTest srv(enabled(false), limits, answers);
  const auto gets = {"/api/state", "/api/history", "/api/events", "/"};
  // A first request pays for what a run under an emulator translates once;
  // only the hold-up is measured below, beside what a second request takes
  // unhindered on this machine.
  std::map<std::string, double> unhindered;
  // Every target is fetched once before any is timed, so that first-use costs stay out of the
  // figures stored below.
  for (const char* target : gets) ASSERT_TRUE(srv.request("GET", target)) << target;
  for (const char* target : gets) {
    auto t1 = std::chrono::steady_clock::now();
    ASSERT_TRUE(srv.request("GET", target)) << target;
    unhindered[target] = seconds_since(t1);
  }
  testing::TempDir dir;
  const std::string overlap = dir.file("overlap");
  // Set before the first command is sent, since the server runs in this process and the path must
  // be in place when the fake iw starts.
  setenv("HTTP_IW_OVERLAP", overlap.c_str(), 1);
  std::vector<std::thread> threads;
  std::vector<std::optional<HttpReply>> commands(3);
  // Three commands against a single worker: if they ran on it, they would have to queue and could
  // not overlap.
  for (size_t i = 0; i < commands.size(); ++i) {
    threads.emplace_back([&, i] {
      commands[i] = srv.request("POST", "/api/control", token_header(), R"({"action":"scan","iface":"slow0"})");
    });
  }
  // Five pauses at once against a single I/O thread: served there in turn they would add up to 2
  // s, well past the bound on the GETs below.
  std::vector<std::optional<HttpReply>> refused(5);
  for (size_t i = 0; i < refused.size(); ++i) {
    threads.emplace_back([&, i] { refused[i] = srv.request("POST", "/api/control", token_header("wrong"), kScan); });
  }
  // Let the commands start and the pauses begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const char* target : gets) {
    auto t1 = std::chrono::steady_clock::now();
    auto r = srv.request("GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 200) << target;
    // Less than the 0.4 s pause, the shortest thing that could hold it up,
    // beyond what it takes unhindered.
    EXPECT_LT(seconds_since(t1), unhindered[target] + 0.3) << target;
  }
  for (auto& t : threads) t.join();
  // Only after the joins, when no command can still need it; later tests in this process then
  // start without the variable.
  unsetenv("HTTP_IW_OVERLAP");
  for (size_t i = 0; i < commands.size(); ++i) {
    ASSERT_TRUE(commands[i]);
    EXPECT_EQ(commands[i]->body, R"({"ok":true,"output":"ran: dev slow0 scan trigger"})");
  }
  // The three ran side by side, not one after another: the last to start
  // found the other two running, however slow the machine.
  auto seen = testing::read_file(overlap + ".seen");
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->find("2\n"), std::string::npos) << *seen;
  for (auto& r : refused) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
}

TEST(ControlEndpoint, TokenHeaderNameIgnoresCaseAndTheFirstOneCounts) {
  ServerUnderTest srv(enabled(true));
  // The second case sends the right token first and a wrong one after it and is accepted. The
  // reverse order gets a 401 in the test of wrong tokens, so together they pin down that the first
  // header decides.
  for (std::string headers : {"x-token: " + std::string(kToken) + "\r\n",
                              "X-TOKEN: " + std::string(kToken) + "\r\n" + token_header("wrong")}) {
    auto r = srv.request("POST", "/api/control", headers, kScan);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << headers;
    // The path is spliced into the JSON text unescaped, so the comparison holds only while the
    // directory name has no quote or backslash in it.
    EXPECT_EQ(r->body, R"({"ok":true,"output":"dry-run: )" + testing::fakes_dir() + R"(/http_iw dev wlan0 scan trigger"})");
  }
}

TEST(ControlEndpoint, BodyLimitAndActionErrors) {
  ServerUnderTest srv(enabled(true));
  std::string exact(kScan);
  // Padding with spaces changes the size but not the parsed action, so the pair of bodies, at the
  // limit and one byte over, differs in nothing but length.
  exact.resize(CONTROL_BODY_LIMIT_BYTES, ' ');  // trailing white space is allowed
  std::string over = exact + " ";

  // Two kinds of failure are told apart by status. A body that is too long or does not parse into
  // an action is a 400; an action that parses but whose arguments are refused, such as weight 0,
  // is a 200 with "ok" false.
  struct Case {
    std::string body;
    int status;
    std::string error_prefix;  // empty: success expected
  } cases[] = {
      {exact, 200, ""},
      {over, 400, "bad or oversized body"},
      {"", 400, "bad action: EOF while parsing a value"},
      {R"({"action":"reboot","iface":"wlan0"})", 400,
       "bad action: unknown variant `reboot`, expected one of `set_airtime`, `scan`, `chan_switch`, `btm`"},
      {R"({"iface":"wlan0"})", 400, "bad action: missing field `action`"},
      {R"({"action":"set_airtime","iface":"wlan0","mac":"02:00:00:00:00:10","weight":0})", 200,
       "invalid set_airtime arguments"},
      {R"({"action":"chan_switch","iface":"wlan0","freq":5955,"center1":5955,"bandwidth":20,"punct":1})", 200,
       "puncturing bitmap 0x1 is not valid for 20 MHz (kernel would reject it)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body.substr(0, 80));
    auto r = srv.request("POST", "/api/control", token_header(), tc.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    auto j = nlohmann::json::parse(r->body);
    if (tc.error_prefix.empty()) {
      EXPECT_EQ(j["ok"], true);
    } else {
      EXPECT_EQ(j["ok"], false);
      // Only the start is compared, so what follows it, such as a position in a parse error, may
      // vary. A shorter message still fails, since substr then returns less than the prefix.
      EXPECT_EQ(j["error"].get<std::string>().substr(0, tc.error_prefix.size()), tc.error_prefix);
      // Checked on the raw text because nlohmann::json sorts the keys of an object, so the parsed
      // reply would look the same in either order.
      EXPECT_EQ(r->body.substr(0, 10), R"({"error":")");  // keys in ascending order
    }
  }
  // Only the one valid action reached the executor's audit trail.
  EXPECT_EQ(srv.events->size(), 1u);
}

TEST(ControlEndpoint, ExactLimitBodyIsReadWhenSentChunked) {
  ServerUnderTest srv(enabled(true));
  std::string exact(kScan);
  exact.resize(CONTROL_BODY_LIMIT_BYTES, ' ');
  // With extra 0 the body is exactly at the limit and is accepted; with 1 it is one byte over and
  // gets a 400. No Content-Length is sent, so the size shows only as the chunks are read.
  for (size_t extra : {0, 1}) {
    std::string body = exact + std::string(extra, ' ');
    RawConn c = srv.connect();
    char size[16];
    // Chunk sizes are hexadecimal. The first chunk is 64, which is 100 bytes: the 33 of the JSON
    // and 67 spaces. The second holds the rest, so a 356-byte body would give 256 bytes, written
    // as 100. The limit must not be below 100, or the subtraction would wrap.
    std::snprintf(size, sizeof size, "%zx", body.size() - 100);
    ASSERT_TRUE(c.send("POST /api/control HTTP/1.1\r\nHost: t\r\n" + token_header() +
                       "Transfer-Encoding: chunked\r\n\r\n64\r\n" + body.substr(0, 100) + "\r\n" + size + "\r\n" +
                       body.substr(100) + "\r\n0\r\n\r\n"));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, extra ? 400 : 200) << extra;
  }
}

TEST(ControlEndpoint, InterimContinueOnlyAfterTheTokenPassed) {
  ServerUnderTest srv(enabled(true));
  {
    RawConn c = srv.connect();
    // Only the head is sent. A server that waited for the body before checking the token would
    // leave the read below without its 401.
    ASSERT_TRUE(c.send("POST /api/control HTTP/1.1\r\nHost: t\r\n" + token_header("bad") +
                       "Expect: 100-continue\r\nContent-Length: " + std::to_string(kScan.size()) + "\r\n\r\n"));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);  // the first thing the client hears
  }
  {
    RawConn c = srv.connect();
    ASSERT_TRUE(c.send("POST /api/control HTTP/1.1\r\nHost: t\r\n" + token_header() +
                       "Expect: 100-continue\r\nContent-Length: " + std::to_string(kScan.size()) + "\r\n\r\n"));
    // The body is held back until this interim reply has been read; the final reply then comes as
    // a second one on the same connection.
    auto interim = c.read_reply();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.send(kScan));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(ControlEndpoint, DryRunRecordsAndRunsNothing) {
  ServerUnderTest srv(enabled(true));
  // The request names no count, so the 5 after chan_switch in the expected command line is filled
  // in by the server.
  auto r = srv.request("POST", "/api/control", token_header(),
                       R"({"action":"chan_switch","iface":"wlan0","freq":5955,"center1":6025,"bandwidth":160})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const std::string cmdline = testing::fakes_dir() +
                              "/http_hostapd_cli -i wlan0 chan_switch 5 5955 center_freq1=6025 bandwidth=160 he eht";
  EXPECT_EQ(r->body, R"({"ok":true,"output":"dry-run: )" + cmdline + R"("})");
  auto events = nlohmann::json::parse(srv.events->events_json(0).value());
  // An ASSERT, because the lines below index the first element.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "control");
  EXPECT_EQ(events[0]["msg"], "ui:chan_switch: DRY-RUN " + cmdline);
}

TEST(ControlEndpoint, RunsTheToolAndPassesItsResultBack) {
  ServerUnderTest srv(enabled(false));
  // The second case gives the action as an array, its fields by position: action, interface,
  // address, weight. In the third, everything after the neighbor value is added by the server, not
  // taken from the request.
  struct Case {
    std::string body;
    std::string reply;
  } cases[] = {
      {std::string(kScan), R"({"ok":true,"output":"ran: dev wlan0 scan trigger"})"},
      {R"(["set_airtime","wlan1","02:00:00:00:00:AA",64])",
       R"({"ok":true,"output":"ran: dev wlan1 station set 02:00:00:00:00:AA airtime_weight 64"})"},
      {R"({"action":"btm","iface":"wlan0","mac":"02:00:00:00:00:10","neighbor":"02:00:00:00:00:01,0x1,131,37,9"})",
       R"({"ok":true,"output":"OK -i wlan0 bss_tm_req 02:00:00:00:00:10 neighbor=02:00:00:00:00:01,0x1,131,37,9 pref=1 abridged=1 valid_int=100"})"},
  };
  for (const auto& tc : cases) {
    auto r = srv.request("POST", "/api/control", token_header(), tc.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, tc.reply);
  }

  // A tool that fails is still a 200: the request itself was handled, and the failure is told by
  // "ok" and by an error made of the command line and the tool's message.
  auto r = srv.request("POST", "/api/control", token_header(), R"({"action":"scan","iface":"busy0"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], testing::fakes_dir() +
                            "/http_iw dev busy0 scan trigger: command failed: Device or resource busy (-16)");

  auto events = nlohmann::json::parse(srv.events->events_json(0).value());
  // Three successes and the failed scan, oldest first, so index 0 is the first scan and index 3
  // the failure.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["msg"], "ui:scan: " + testing::fakes_dir() + "/http_iw dev wlan0 scan trigger -> ok");
  EXPECT_EQ(events[3]["level"], "error");
}

}  // namespace
}  // namespace corvane
