// Pure parts of the web interface (queries, token check, banners, reply
// objects) and the route table against an in-process listener.
#include "server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "history.h"
#include "http_client.h"
#include "server_fixture.h"
#include "page.h"
#include "testutil.h"

namespace corvane {
namespace {

using testing::HttpReply;
using testing::RawConn;

// query_u64 takes the whole request target and falls back to 0 whenever it finds no usable number,
// so a caller cannot tell "since=0" from a missing or malformed item. An item without "=" is
// passed over, which is why "since&since=7" gives 7, but the first item that does have "=" is
// final. A value one above the 64-bit maximum gives 0 rather than being clamped. One leading plus
// is accepted, and percent escapes are not decoded. Only the first "?" starts the query: in
// "?x=1?since=2" the rest belongs to the value of x.
TEST(QueryU64, ReadsTheFirstMatchingItemStrictly) {
  struct Case {
    const char* target;
    uint64_t want;
  } cases[] = {
      {"/api/events?since=5", 5},
      {"/api/events?since=+5", 5},
      {"/api/events?since=007", 7},
      {"/api/events?since=18446744073709551615", 18446744073709551615ULL},
      {"/api/events?since=18446744073709551616", 0},
      {"/api/events?since=-1", 0},
      {"/api/events?since=5x", 0},
      {"/api/events?since= 5", 0},
      {"/api/events?since=", 0},
      {"/api/events?since=+", 0},
      {"/api/events?since=++5", 0},
      {"/api/events?since=%35", 0},
      {"/api/events?since&since=7", 7},
      {"/api/events?a=1&since=9&since=3", 9},
      {"/api/events?since=x&since=3", 0},  // the first item decides even when unusable
      {"/api/events?Since=4", 0},
      {"/api/events?sinc=4", 0},
      {"/api/events", 0},
      {"/api/events?", 0},
      {"/api/events?x=1?since=2", 0},
      {"/api/events?q=a?b&since=2", 2},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(query_u64(tc.target, "since"), tc.want) << tc.target;
  }
}

// Unlike query_u64, tier_param is given the query alone and keeps absent apart from empty: "tier"
// without "=" is nullopt, while "tier=" is an empty string. The history route depends on that
// difference, serving live data for the first and answering 400 for the second. The value runs to
// the next "&", so a second "=" stays in it.
TEST(TierParam, FirstItemBeginningWithTierEquals) {
  struct Case {
    const char* query;
    std::optional<std::string_view> want;
  } cases[] = {
      {"", std::nullopt},
      {"x=1", std::nullopt},
      {"tier", std::nullopt},
      {"tier&x=1", std::nullopt},
      {"tier=", ""},
      {"tier=1m", "1m"},
      {"tier=10m&tier=1h", "10m"},
      {"a=b&tier=1h", "1h"},
      {"tiers=1m&tier=1h", "1h"},
      {"tier=1m=2", "1m=2"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tier_param(tc.query), tc.want) << tc.query;
  }
}

TEST(TokenMatches, OnlyTheExactConfiguredToken) {
  const std::string tok = "s3cret-token";
  EXPECT_TRUE(token_matches("s3cret-token", tok));
  // The bad tokens cover a prefix, extensions, a change of case and a different last byte. The
  // 13-byte string is the 12-character token plus a NUL; its explicit length keeps the NUL, so a
  // comparison that stopped at the first NUL would wrongly accept it.
  for (const std::string& bad : std::vector<std::string>{"", "s3cret-toke", "s3cret-tokenX", "s3cret-token" + std::string(1000, 'x'),
                          "S3cret-token", "s3cret-tokem", std::string("s3cret-token\0", 13),
                          "s3cret-tokens3cret-token"}) {
    EXPECT_FALSE(token_matches(bad, tok)) << bad;
  }
  // An unset token opens nothing, not even for an empty header.
  EXPECT_FALSE(token_matches("", ""));
  EXPECT_FALSE(token_matches("x", ""));
}

// An IPv6 host gets brackets so that its colons stay apart from the port's. A socket path replaces
// host and port altogether, as the "ignored" case shows.
TEST(Banner, ListenLineAndControlLine) {
  EXPECT_EQ(listen_banner("127.0.0.1", 8996, std::nullopt, false),
            "corvane 0.1.0 listening on http://127.0.0.1:8996/\n");
  EXPECT_EQ(listen_banner("::1", 8996, std::nullopt, false), "corvane 0.1.0 listening on http://[::1]:8996/\n");
  EXPECT_EQ(listen_banner("ap.local", 80, std::nullopt, true),
            "corvane 0.1.0 listening on http://ap.local:80/  (demo data)\n");
  EXPECT_EQ(listen_banner("ignored", 1, std::string("/run/c.sock"), true),
            "corvane 0.1.0 listening on unix:/run/c.sock  (demo data)\n");

  // One context is changed step by step, so each expectation depends on the assignments before it.
  ControlContext c;
  EXPECT_EQ(control_banner(c), "");
  c.dry_run = true;  // without allow_control nothing is announced
  EXPECT_EQ(control_banner(c), "");
  c.allow_control = true;
  c.dry_run = false;
  EXPECT_EQ(control_banner(c), "control actions ENABLED\n");
  c.dry_run = c.airtime_auto = c.steer_auto = true;
  EXPECT_EQ(control_banner(c), "control actions ENABLED (dry-run), airtime auto, steering auto\n");
  c.dry_run = c.airtime_auto = false;
  EXPECT_EQ(control_banner(c), "control actions ENABLED, steering auto\n");
}

// Both objects are written with their keys out of order, so the expected text proves sorting
// rather than insertion order.
TEST(RenderReply, KeysAscendAndTextIsEscaped) {
  EXPECT_EQ(render_reply({{"ok", false}, {"error", "bad \"x\"\n"}}), R"({"error":"bad \"x\"\n","ok":false})");
  EXPECT_EQ(render_reply({{"output", ""}, {"ok", true}}), R"({"ok":true,"output":""})");
}

// The route table against a listener in this process, with a Shared block
// whose document and history the test sets.
class Routes : public ::testing::Test {
 protected:
  std::optional<HttpReply> get(std::string_view target, std::string_view method = "GET") {
    return srv_.request(method, target);
  }

  // Must stay declared before the two references below, which bind to its members; members are
  // initialised in declaration order.
  testing::ServerUnderTest srv_;
  SharedHandle& shared_ = srv_.shared;
  EventLogHandle& events_ = srv_.events;
};

// The targets include an unknown path, so the 404 reply is held to the same headers as the
// successful ones. Only the first four names are compared, leaving later headers free.
TEST_F(Routes, EveryReplyCarriesTheFixedHeadersInOrder) {
  for (const char* target : {"/", "/api/state", "/api/history", "/api/events", "/nope"}) {
    auto r = get(target);
    ASSERT_TRUE(r) << target;
    std::vector<std::string> names = r->header_names();
    // Guards the iterator arithmetic below: begin() + 4 on a shorter list would be undefined
    // behaviour.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"Content-Type", "Cache-Control", "Content-Security-Policy",
                                        "X-Content-Type-Options"}))
        << target;
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    EXPECT_EQ(r->header("Content-Security-Policy"),
              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  }
}

// The path is judged before the method: DELETE on an unknown path is 404, while a wrong method on
// a known one is 405. Methods are case-sensitive too, so "get" is refused. /api/state ignores its
// query, even a tier that the history route would reject.
TEST_F(Routes, PathsAreMatchedByteForByteAfterTheMethod) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // nullptr: not checked here
  } cases[] = {
      {"GET", "/api/state", 200, R"({"ts":0.0,"doc":1})"},
      {"GET", "/api/state?x=1&tier=zz", 200, R"({"ts":0.0,"doc":1})"},
      {"GET", "/api/state/", 404, "not found\n"},
      {"GET", "/API/STATE", 404, "not found\n"},
      {"GET", "/api/%73tate", 404, "not found\n"},
      {"GET", "//api/state", 404, "not found\n"},
      {"GET", "/index.htm", 404, "not found\n"},
      {"GET", "/api/control", 405, "method not allowed\n"},
      {"POST", "/", 405, "method not allowed\n"},
      {"POST", "/api/state", 405, "method not allowed\n"},
      {"HEAD", "/", 405, nullptr},
      {"PUT", "/api/events", 405, "method not allowed\n"},
      {"get", "/api/state", 405, "method not allowed\n"},
      {"DELETE", "/nowhere", 404, "not found\n"},
      {"POST", "/api/controls", 404, "not found\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    auto r = get(tc.target, tc.method);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.body) {
      EXPECT_EQ(r->body, tc.body);
    }
    // The 200 rows in this table are all /api/state, hence JSON as the only other type; a row for
    // the page would need its own case.
    if (tc.status != 200) {
      EXPECT_EQ(r->header("Content-Type"), "text/plain");
    } else {
      EXPECT_EQ(r->header("Content-Type"), "application/json");
    }
  }
}

// Uses a raw connection so that bytes sent after the headers would be noticed.
TEST_F(Routes, HeadOfThePageIs405WithoutBody) {
  RawConn c = srv_.connect();
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.read_reply(10, /*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  // The length of "method not allowed\n", 18 characters and a newline: HEAD announces the size of
  // the body it leaves out.
  EXPECT_EQ(r->header("Content-Length"), "19");
  EXPECT_FALSE(c.readable_within(0.2));  // no body bytes follow
}

TEST_F(Routes, PageIsTheEmbeddedDocumentUnchanged) {
  auto root = get("/");
  auto index = get("/index.html");
  ASSERT_TRUE(root && index);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->header("Content-Type"), "text/html; charset=utf-8");
  // Compared whole but reported by size: the page is too long to print.
  EXPECT_TRUE(root->body == INDEX_HTML) << root->body.size() << " bytes served of " << INDEX_HTML.size();
  EXPECT_TRUE(index->body == root->body);
  EXPECT_FALSE(root->chunked);
  EXPECT_EQ(root->header("Content-Length"), std::to_string(INDEX_HTML.size()));
  // Ties the embedded copy to its source: editing page/index.html without embedding it again fails
  // here.
  const std::string file = testing::fakes_dir() + "/../../page/index.html";
  auto on_disk = testing::read_file(file);
  ASSERT_TRUE(on_disk) << file;
  EXPECT_TRUE(*on_disk == root->body) << "the embedded page (" << root->body.size() << " bytes) differs from " << file
                                      << " (" << on_disk->size() << " bytes)";
}

// The first body is fetched before publish and checked after it, so the two replies show the old
// and the new document.
TEST_F(Routes, StateServesThePublishedTextAndFollowsReplacement) {
  auto first = get("/api/state");
  shared_->publish(std::make_shared<const std::string>(R"({"ts":2.0})"));
  auto second = get("/api/state");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, R"({"ts":0.0,"doc":1})");
  EXPECT_EQ(second->body, R"({"ts":2.0})");
}

TEST_F(Routes, HistoryChoosesLiveOrTierFromTheFirstTierItem) {
  std::string live, tier1m, tier1h;
  // The expected texts are rendered in the same with_state call that records the samples. The
  // samples at 30 s and 90 s fall in minutes 0 and 1 but in the same hour, so the second one
  // completes a minute slot and no hour slot.
  shared_->with_state([&](State& s) {
    history_record(s.history, "rate:a", 1.0, 30.0);
    history_record(s.history, "rate:a", 3.0, 90.0);  // finishes the first "1m" slot
    live = *render_history(s.history, std::nullopt);
    tier1m = *render_history(s.history, "1m");
    tier1h = *render_history(s.history, "1h");
  });
  // If both renderings were equal, the table below could not show which of them the route had
  // picked.
  ASSERT_NE(live, tier1m);
  struct Case {
    const char* target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/history", 200, live},
      {"/api/history?x=1", 200, live},
      {"/api/history?tier", 200, live},
      {"/api/history?tier=1m", 200, tier1m},
      {"/api/history?x=1&tier=1h&tier=1m", 200, tier1h},
      {"/api/history?tier=", 400, "unknown tier (use 1m, 10m or 1h)\n"},
      {"/api/history?tier=1M", 400, "unknown tier (use 1m, 10m or 1h)\n"},
      {"/api/history?tier=2h&tier=1m", 400, "unknown tier (use 1m, 10m or 1h)\n"},
  };
  for (const auto& tc : cases) {
    auto r = get(tc.target);
    ASSERT_TRUE(r) << tc.target;
    EXPECT_EQ(r->status, tc.status) << tc.target;
    EXPECT_EQ(r->body, tc.body) << tc.target;
  }
}

// The eight events get ids 1 to 8, and "since" is exclusive: 5 yields 6, 7 and 8, and 8 yields
// nothing.
TEST_F(Routes, EventsAfterTheSinceId) {
  for (int i = 1; i <= 8; ++i) events_->push_event("info", "system", "event " + std::to_string(i));
  // Returns a value, so gtest's ASSERT macros, which need a void function, cannot be used inside;
  // a failed request gives an empty list.
  auto ids = [&](const char* target) {
    auto r = get(target);
    std::vector<uint64_t> out;
    if (!r) return out;
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    for (const auto& e : nlohmann::json::parse(r->body)) out.push_back(e["id"].get<uint64_t>());
    return out;
  };
  EXPECT_EQ(ids("/api/events?since=5"), (std::vector<uint64_t>{6, 7, 8}));
  EXPECT_EQ(ids("/api/events?since=+5"), (std::vector<uint64_t>{6, 7, 8}));
  EXPECT_EQ(ids("/api/events?since&since=7"), (std::vector<uint64_t>{8}));
  EXPECT_EQ(ids("/api/events?since=-1").size(), 8u);
  // Too large for 64 bits, so it counts as 0 and lists everything; clamping to the maximum would
  // have listed nothing.
  EXPECT_EQ(ids("/api/events?since=99999999999999999999").size(), 8u);
  EXPECT_EQ(ids("/api/events").size(), 8u);
  EXPECT_EQ(ids("/api/events?since=8").size(), 0u);
}

}  // namespace
}  // namespace corvane
