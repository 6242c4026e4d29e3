/*
 * Pins how environment variables and command-line arguments become a configuration, which input is
 * refused and with what message, and how the control token is loaded. The environment is read
 * first, then the arguments from left to right, a later setting replacing an earlier one. The
 * first error ends the reading, and a check across options follows the last argument. Tests supply
 * variables through a lookup function over a map in place of the real environment. Loading the
 * token is a separate step, which takes the file path that parsing only stores.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "testutil.h"

namespace corvane {
namespace {

using Env = std::map<std::string, std::string>;

// The closure owns its copy of the map, so the lookup stays usable after the caller's map is gone.
// A variable set to an empty string is returned as such, while an unset one gives nullopt; the
// parser treats the two differently.
EnvLookup lookup(Env env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The arguments hold only options, without a program name in front.
std::expected<ParsedArgs, std::string> parse(const std::vector<std::string>& args, const Env& env = {}) {
  return parse_config(args, lookup(env));
}

TEST(ParseConfig, DefaultsWithNothingGiven) {
  auto r = parse({});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->action, StartAction::run);
  const Config& c = r->config;
  EXPECT_EQ(c.bind, "127.0.0.1");
  EXPECT_EQ(c.port, 8996);
  EXPECT_FALSE(c.unix_path);
  EXPECT_EQ(c.interval, 2.0);
  EXPECT_EQ(c.iw, "iw");
  EXPECT_EQ(c.debugfs, "/sys/kernel/debug/ieee80211");
  EXPECT_TRUE(c.netlink);
  EXPECT_TRUE(c.kmsg);
  EXPECT_EQ(c.history_save, 900.0);
  EXPECT_EQ(c.hostapd_cli, "hostapd_cli");
  EXPECT_FALSE(c.allow_control || c.demo || c.once || c.json || c.any_driver);
}

TEST(ParseConfig, EveryOptionSetsItsField) {
  // The list has to contain --allow-control: without it the dry-run switch and the two auto
  // switches would be refused.
  auto r = parse({"--listen", "10.0.0.1:81", "--interval", "0.5", "--demo", "--any-driver", "--iw", "/x/iw",
                  "--debugfs", "/d", "--once", "--json", "--no-netlink", "--no-kmsg", "--history-file", "h.json",
                  "--history-save", "60", "--hostapd-cli", "/x/hc", "--hostapd-ctrl", "/run/h",
                  "--allow-control", "--control-token-file", "-tok", "--control-dry-run", "--airtime-auto",
                  "--steer-auto"});
  ASSERT_TRUE(r) << r.error();
  const Config& c = r->config;
  EXPECT_EQ(c.bind, "10.0.0.1");
  EXPECT_EQ(c.port, 81);
  EXPECT_EQ(c.interval, 0.5);
  EXPECT_TRUE(c.demo && c.any_driver && c.once && c.json && c.allow_control);
  EXPECT_TRUE(c.control_dry_run && c.airtime_auto && c.steer_auto);
  // Both fields default to true, so these options have to clear them.
  EXPECT_FALSE(c.netlink || c.kmsg);
  EXPECT_EQ(c.iw, "/x/iw");
  EXPECT_EQ(c.debugfs, "/d");
  EXPECT_EQ(c.history_file, "h.json");
  EXPECT_EQ(c.history_save, 60.0);
  EXPECT_EQ(c.hostapd_cli, "/x/hc");
  EXPECT_EQ(c.hostapd_ctrl, "/run/h");
  // A value is taken whatever it looks like.
  EXPECT_EQ(c.control_token_file, "-tok");
}

// Accepted command lines and environments, and the fields they leave.
TEST(ParseConfig, AcceptedCases) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::function<void(const Config&)> check;
  };
  // A port may carry one plus sign and leading zeros. An interval too large for a double, such as
  // 1e400, counts as infinity instead of an error, and infinity passes the lower bound of 0.2.
  const Case cases[] = {
      {{"--port", "65535"}, {}, [](const Config& c) { EXPECT_EQ(c.port, 65535); }},
      {{"--port", "+80"}, {}, [](const Config& c) { EXPECT_EQ(c.port, 80); }},
      {{"--port", "0"}, {}, [](const Config& c) { EXPECT_EQ(c.port, 0); }},
      {{"--port", "00080"}, {}, [](const Config& c) { EXPECT_EQ(c.port, 80); }},
      {{"--interval", "0.2"}, {}, [](const Config& c) { EXPECT_EQ(c.interval, 0.2); }},
      {{"--interval", "inf"}, {}, [](const Config& c) { EXPECT_TRUE(std::isinf(c.interval)); }},
      {{"--interval", "InFiNiTy"}, {}, [](const Config& c) { EXPECT_TRUE(std::isinf(c.interval)); }},
      {{"--interval", "+inf"}, {}, [](const Config& c) { EXPECT_TRUE(std::isinf(c.interval)); }},
      {{"--interval", "1e400"}, {}, [](const Config& c) { EXPECT_TRUE(std::isinf(c.interval)); }},
      {{"--interval", "+3"}, {}, [](const Config& c) { EXPECT_EQ(c.interval, 3.0); }},
      {{"--interval", "1e1"}, {}, [](const Config& c) { EXPECT_EQ(c.interval, 10.0); }},
      {{"--interval", "2.5E-1"}, {}, [](const Config& c) { EXPECT_EQ(c.interval, 0.25); }},
      {{"--interval", "5."}, {}, [](const Config& c) { EXPECT_EQ(c.interval, 5.0); }},
      {{"--history-save", "10"}, {}, [](const Config& c) { EXPECT_EQ(c.history_save, 10.0); }},
      {{"--history-save", "1e1"}, {}, [](const Config& c) { EXPECT_EQ(c.history_save, 10.0); }},
      // Listen forms.
      {{"--listen", ":9000"}, {}, [](const Config& c) {
         // Without an address the result is loopback, not every interface.
         EXPECT_EQ(c.bind, "127.0.0.1");
         EXPECT_EQ(c.port, 9000);
       }},
      {{"--listen", "9000"}, {}, [](const Config& c) {
         // A bare number is read as the port, not as a host.
         EXPECT_EQ(c.bind, "127.0.0.1");
         EXPECT_EQ(c.port, 9000);
       }},
      {{"--listen", "[::1]:8996"}, {}, [](const Config& c) {
         // The brackets separate the colons of the address from the one before the port, and they
         // are not stored.
         EXPECT_EQ(c.bind, "::1");
         EXPECT_EQ(c.port, 8996);
       }},
      {{"--listen", "[2001:DB8:0:0:0:0:0:1]:80"}, {}, [](const Config& c) { EXPECT_EQ(c.bind, "2001:db8::1"); }},
      {{"--listen", "[::ffff:10.1.2.3]:80"}, {}, [](const Config& c) { EXPECT_EQ(c.bind, "::ffff:10.1.2.3"); }},
      {{"--listen", "0.0.0.0:8080"}, {}, [](const Config& c) {
         EXPECT_EQ(c.bind, "0.0.0.0");
         EXPECT_EQ(c.port, 8080);
       }},
      {{"--listen", "ap.lan:81"}, {}, [](const Config& c) {
         EXPECT_EQ(c.bind, "ap.lan");
         EXPECT_EQ(c.port, 81);
       }},
      {{"--listen", "unix:/run/c.sock"}, {}, [](const Config& c) {
         // A socket path leaves address and port at their defaults, so those two fields alone do
         // not tell which kind of listener was asked for.
         EXPECT_EQ(c.unix_path, "/run/c.sock");
         EXPECT_EQ(c.bind, "127.0.0.1");
         EXPECT_EQ(c.port, 8996);
       }},
      {{"--listen", "unix:/run/c.sock", "--listen", ":80"}, {}, [](const Config& c) {
         // The later TCP address has to clear the socket path, or both kinds of listener would be
         // set.
         EXPECT_FALSE(c.unix_path);
         EXPECT_EQ(c.port, 80);
       }},
      // The last setting wins across options touching the same field.
      {{"--port", "1", "--listen", ":2"}, {}, [](const Config& c) { EXPECT_EQ(c.port, 2); }},
      {{"--listen", ":2", "--port", "1"}, {}, [](const Config& c) { EXPECT_EQ(c.port, 1); }},
      {{"--bind", "a", "--bind", "b"}, {}, [](const Config& c) { EXPECT_EQ(c.bind, "b"); }},
      // Environment, overridden by the command line.
      {{}, {{"CORVANE_LISTEN", "1.2.3.4:5"}}, [](const Config& c) {
         EXPECT_EQ(c.bind, "1.2.3.4");
         EXPECT_EQ(c.port, 5);
       }},
      {{}, {{"CORVANE_LISTEN", "1.2.3.4:5"}, {"CORVANE_BIND", "9.9.9.9"}, {"CORVANE_PORT", "+7"}},
       [](const Config& c) {
         EXPECT_EQ(c.bind, "9.9.9.9");
         EXPECT_EQ(c.port, 7);
       }},
      {{"--port", "6"}, {{"CORVANE_PORT", "7"}}, [](const Config& c) { EXPECT_EQ(c.port, 6); }},
      {{}, {{"CORVANE_BIND", ""}}, [](const Config& c) { EXPECT_EQ(c.bind, ""); }},
      {{}, {{"CORVANE_LISTEN", "unix:/s"}}, [](const Config& c) { EXPECT_EQ(c.unix_path, "/s"); }},
      // Values that are not UTF-8 are ignored as if unset.
      {{}, {{"CORVANE_PORT", "\xff"}, {"CORVANE_LISTEN", "\xc3("}, {"CORVANE_BIND", "x\x80"}},
       [](const Config& c) {
         // The three values break UTF-8 in different ways: a byte that cannot occur, a lead byte
         // without its continuation, and a stray continuation byte. A bad variable falls back to
         // the default, whereas a bad argument is refused.
         EXPECT_EQ(c.bind, "127.0.0.1");
         EXPECT_EQ(c.port, 8996);
       }},
      // --json alone changes nothing else.
      {{"--json"}, {}, [](const Config& c) {
         EXPECT_TRUE(c.json);
         EXPECT_FALSE(c.once);
       }},
      // Control switches with --allow-control, in any order.
      {{"--steer-auto", "--allow-control"}, {}, [](const Config& c) { EXPECT_TRUE(c.steer_auto); }},
      // The token file is only remembered here, never opened.
      {{"--control-token-file", "/nonexistent"}, {}, [](const Config& c) {
         // Unlike the three control switches, a token file given without --allow-control is not
         // refused.
         EXPECT_EQ(c.control_token_file, "/nonexistent");
       }},
  };
  for (const auto& tc : cases) {
    std::string where;
    for (const auto& a : tc.args) where += a + " ";
    SCOPED_TRACE(where);
    auto r = parse(tc.args, tc.env);
    // Reading the config of a failed result would be undefined behaviour, so the test has to stop
    // here first.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->action, StartAction::run);
    tc.check(r->config);
  }
}

// Refused command lines and environments, with their exact messages.
TEST(ParseConfig, RefusedCases) {
  // The text begins with the quote that closes the offending value, so a row supplies only the
  // opening one: "bad listen address ':" plus this gives ':' in quotes, followed by the hint.
  const std::string listen_hint = "' (expected ADDR:PORT, [IPV6]:PORT or :PORT)";
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string message;
  };
  // The message tells which stage refused a number. Text that is no number gives "bad"; nan is a
  // number and fails the bound instead, so the check cannot be a plain "less than 0.2", which is
  // false for NaN and would let it through. 1e-400 underflows and is likewise refused as too
  // small, not as malformed. A bad value is also reported ahead of a missing --allow-control,
  // because that check waits for the last argument.
  const Case cases[] = {
      {{"--port", "65536"}, {}, "bad --port"},
      {{"--port", "-1"}, {}, "bad --port"},
      {{"--port", "+"}, {}, "bad --port"},
      {{"--port", ""}, {}, "bad --port"},
      {{"--port", "++1"}, {}, "bad --port"},
      {{"--port", " 80"}, {}, "bad --port"},
      {{"--port", "99999999999999999999"}, {}, "bad --port"},
      // The next argument is the value, whatever it looks like.
      {{"--port", "--demo"}, {}, "bad --port"},
      {{"--port"}, {}, "--port needs a value"},
      {{"--demo", "--history-file"}, {}, "--history-file needs a value"},
      {{"--bind=1.2.3.4"}, {}, "unknown option --bind=1.2.3.4 (see --help)"},
      {{"-hV"}, {}, "unknown option -hV (see --help)"},
      {{"--Demo"}, {}, "unknown option --Demo (see --help)"},
      {{"--dem"}, {}, "unknown option --dem (see --help)"},
      {{""}, {}, "unknown option  (see --help)"},
      // The number rule.
      {{"--interval", "2s"}, {}, "bad --interval"},
      {{"--interval", "0x10"}, {}, "bad --interval"},
      {{"--interval", " 2"}, {}, "bad --interval"},
      {{"--interval", "2 "}, {}, "bad --interval"},
      {{"--interval", "nan(1)"}, {}, "bad --interval"},
      {{"--interval", "."}, {}, "bad --interval"},
      {{"--interval", "1e"}, {}, "bad --interval"},
      {{"--interval", "e5"}, {}, "bad --interval"},
      {{"--interval", ""}, {}, "bad --interval"},
      {{"--interval", "infinit"}, {}, "bad --interval"},
      {{"--interval", "0.19"}, {}, "--interval must be >= 0.2"},
      {{"--interval", "nan"}, {}, "--interval must be >= 0.2"},
      {{"--interval", "NaN"}, {}, "--interval must be >= 0.2"},
      {{"--interval", "-inf"}, {}, "--interval must be >= 0.2"},
      {{"--interval", "1e-400"}, {}, "--interval must be >= 0.2"},
      {{"--history-save", "9.99"}, {}, "--history-save must be >= 10"},
      {{"--history-save", "nan"}, {}, "--history-save must be >= 10"},
      {{"--history-save", "ten"}, {}, "bad --history-save"},
      // Listen texts.
      {{"--listen", "unix:"}, {}, "unix: needs a socket path"},
      {{"--listen", ":"}, {}, "bad listen address ':" + listen_hint},
      {{"--listen", "host:"}, {}, "bad listen address 'host:" + listen_hint},
      {{"--listen", "1.2.3.4:70000"}, {}, "bad listen address '1.2.3.4:70000" + listen_hint},
      {{"--listen", "[::1]"}, {}, "bad listen address '[::1]" + listen_hint},
      {{"--listen", "Unix:/x"}, {}, "bad listen address 'Unix:/x" + listen_hint},
      // Environment: read before the command line, so even --help loses.
      {{"--help"}, {{"CORVANE_PORT", "abc"}}, "bad CORVANE_PORT"},
      {{"--version"}, {{"CORVANE_LISTEN", ""}}, "bad listen address '" + listen_hint},
      {{}, {{"CORVANE_LISTEN", "unix:"}}, "unix: needs a socket path"},
      // The first bad value ends the reading.
      {{"--port", "x", "--interval", "0"}, {}, "bad --port"},
      {{"--bogus", "--help"}, {}, "unknown option --bogus (see --help)"},
      // Control switches need --allow-control; checked after the last argument.
      {{"--steer-auto"}, {}, "--airtime-auto, --steer-auto and --control-dry-run need --allow-control"},
      {{"--airtime-auto", "--demo"}, {}, "--airtime-auto, --steer-auto and --control-dry-run need --allow-control"},
      {{"--control-dry-run"}, {}, "--airtime-auto, --steer-auto and --control-dry-run need --allow-control"},
      {{"--steer-auto", "--port", "x"}, {}, "bad --port"},
      // Arguments that are not UTF-8.
      {{"--iw", "/bin/\xff"}, {}, "argument is not valid UTF-8: /bin/\xef\xbf\xbd"},
      {{"\xfe"}, {}, "argument is not valid UTF-8: \xef\xbf\xbd"},
  };
  for (const auto& tc : cases) {
    std::string where;
    // Brackets make empty arguments and blanks visible in the trace: " 80" appears as [ 80].
    for (const auto& a : tc.args) where += "[" + a + "] ";
    SCOPED_TRACE(where);
    auto r = parse(tc.args, tc.env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), tc.message);
  }
}

TEST(ParseConfig, HelpAndVersionActWhenRead) {
  // Help takes effect at once: the port before it is already stored, and the unknown option after
  // it is not read. Only an error met earlier, such as a bad variable, comes first.
  auto r = parse({"--port", "5", "--help", "--bogus"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action, StartAction::help);
  EXPECT_EQ(r->config.port, 5);
  // The control cross-check is never reached.
  r = parse({"--steer-auto", "-V"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action, StartAction::version);
  EXPECT_EQ(parse({"-h"})->action, StartAction::help);
  EXPECT_EQ(parse({"--version"})->action, StartAction::version);
}

TEST(ParseListen, FailureLeavesConfigUnchanged) {
  // The fields get values other than the defaults, so a reset would show up as well as a partial
  // write. "x:y" has a usable host and a bad port, which means that nothing may be stored until
  // the whole text has been accepted.
  Config c;
  c.unix_path = "/s";
  c.bind = "b";
  c.port = 1;
  EXPECT_FALSE(parse_listen(c, "x:y"));
  EXPECT_FALSE(parse_listen(c, "unix:"));
  EXPECT_EQ(c.unix_path, "/s");
  EXPECT_EQ(c.bind, "b");
  EXPECT_EQ(c.port, 1);
}

// GoogleTest builds a new fixture object for each test, so the two tests do not share a directory,
// while the rows within one test do.
class TokenTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

TEST_F(TokenTest, FileAndEnvironmentRules) {
  // The expected result holds either the trimmed token or the exact error text. With both sources
  // set, the file decides alone: one that is too short is an error even when the variable holds a
  // good token.
  struct Case {
    std::optional<std::string> file_content;  // token file written when set
    std::optional<std::string> env_token;
    std::expected<std::string, std::string> want;
  };
  const std::string too_short = "the control token must be at least 8 characters";
  // Eight bytes after trimming is the least accepted: "abcdefgh" passes and "1234567" fails. The
  // literal with the no-break space is split in two because a hex escape takes in all hex digits
  // that follow, so \xa0 would otherwise swallow the letters a to f.
  const Case cases[] = {
      {"abcdefgh\n", std::nullopt, "abcdefgh"},
      {"  abc  ", std::nullopt, std::unexpected(too_short)},
      {"\t\r\n abcdefgh \r\n", std::nullopt, "abcdefgh"},
      // Unicode white space is trimmed too (NO-BREAK SPACE, IDEOGRAPHIC SPACE).
      {"\xc2\xa0" "abcdefgh\xe3\x80\x80", std::nullopt, "abcdefgh"},
      // Length counts bytes: four two-byte letters make eight bytes.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", std::nullopt, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", std::nullopt, std::unexpected(too_short)},
      // Inner blanks stay.
      {"abc defgh", std::nullopt, "abc defgh"},
      // A file, when named, wins over the variable.
      {"from-the-file", "from-the-env", "from-the-file"},
      {"short", "long-enough-env", std::unexpected(too_short)},
      {std::nullopt, " env-token-1 \n", "env-token-1"},
      {std::nullopt, "1234567", std::unexpected(too_short)},
      {std::nullopt, std::nullopt,
       std::unexpected("--allow-control needs --control-token-file FILE or CORVANE_TOKEN")},
      {std::nullopt, "not-utf8-\xff-token",
       std::unexpected("--allow-control needs --control-token-file FILE or CORVANE_TOKEN")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file_content.value_or("<no file>") + " / " + tc.env_token.value_or("<unset>"));
    std::optional<std::string> path;
    // The same file name serves each row that has content, so a row sees its own text only because
    // it is written again here.
    if (tc.file_content) path = dir.write("token", *tc.file_content);
    Env env;
    if (tc.env_token) env["CORVANE_TOKEN"] = *tc.env_token;
    EXPECT_EQ(load_control_token(path, lookup(env)), tc.want);
  }
}

TEST_F(TokenTest, UnreadableFileIsAnErrorWithoutFallback) {
  // This token would be accepted, so an error below shows that the variable is not used once a
  // file is named.
  Env env{{"CORVANE_TOKEN", "a-perfectly-good-token"}};
  std::string missing = dir.file("missing");
  EXPECT_EQ(load_control_token(missing, lookup(env)),
            std::unexpected("cannot read token file " + missing + ": No such file or directory (os error 2)"));
  // On Linux a directory can be opened for reading and only the read itself fails, so errors from
  // reading have to be reported just like those from opening.
  EXPECT_EQ(load_control_token(dir.path(), lookup(env)),
            std::unexpected("cannot read token file " + dir.path() + ": Is a directory (os error 21)"));
  // The first eight characters would make a valid token. A file that is not UTF-8 is an error,
  // while a variable that is not UTF-8 counts as unset.
  std::string bad = dir.write("bad", "abcdefgh\xff\n");
  auto r = load_control_token(bad, lookup(env));
  ASSERT_FALSE(r);
  // A match at position 0 means that the message starts with this text; the reason after it is
  // left open.
  EXPECT_EQ(r.error().rfind("cannot read token file " + bad + ": ", 0), 0u) << r.error();
}

TEST(Usage, TextShape) {
  std::string_view u = usage_text();
  EXPECT_EQ(u.substr(0, 8), "corvane ");
  // The size has to be known before the last two characters are read. Together the checks below
  // ask for exactly one newline at the end.
  ASSERT_GE(u.size(), 2u);
  EXPECT_EQ(u.back(), '\n');
  EXPECT_NE(u[u.size() - 2], '\n');
  EXPECT_EQ(VERSION_TEXT, "corvane 0.1.0\n");
}

}  // namespace
}  // namespace corvane
