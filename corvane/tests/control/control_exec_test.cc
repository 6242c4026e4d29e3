// The control executor: validation, command lines, dry-run, and real runs of
// fake iw / hostapd_cli scripts through the command runner.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "control_exec.h"
#include "testutil.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;
using Result = std::expected<std::string, std::string>;

constexpr const char* kMac = "aa:bb:cc:dd:ee:ff";
// Well-formed by the rules that the Btm cases below test: an address, a hex number with its 0x,
// then three decimal numbers. The refused cases each damage one part of this shape.
constexpr const char* kNeighbor = "11:22:33:44:55:66,0x1f,128,36,9";
// The environment belongs to the whole process and passes to the programs it starts, so a variable
// left set would steer the fakes in a later test. A new variable for the fakes has to be added
// here to be cleared.
constexpr const char* kFakeVars[] = {"CONTROL_FAKE_LOG", "CONTROL_FAKE_OUT", "CONTROL_FAKE_ERR",
                                     "CONTROL_FAKE_EXIT", "CONTROL_FAKE_SLEEP", "CONTROL_FAKE_OVERLAP"};

// Sets only the required members. The optional link, punct and count stay empty, which the command
// line shows as no -l, no punct_bitmap and a count of 5.
ChanSwitch chan(uint32_t freq, uint32_t center1, uint32_t bw) {
  ChanSwitch c;
  c.iface = "wlan0";
  c.freq = freq;
  c.center1 = center1;
  c.bandwidth = bw;
  return c;
}

// Lets a table entry change one member of a valid 80 MHz switch in place, so that a refusal can
// only come from that member.
template <typename F>
ChanSwitch chan_with(F&& f) {
  ChanSwitch c = chan(5180, 5210, 80);
  f(c);
  return c;
}

// Folds outcome and text into one string, so that a single comparison checks both and a failed
// test prints the error as well.
std::string text_of(const Result& r) { return r ? "ok: " + *r : "error: " + r.error(); }

// Gives each test its own context, event log and temporary directory, with control allowed. Tests
// change ctx_ directly for a refusal, a dry run or a control directory, and call use_fakes() when
// a program may really be started.
class ControlExec : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears values inherited from the shell that started the tests, which TearDown of an earlier
    // test could not have removed.
    for (const char* v : kFakeVars) unsetenv(v);
    ctx_.allow_control = true;
    ctx_.events = std::make_shared<EventLog>();
  }
  void TearDown() override {
    for (const char* v : kFakeVars) unsetenv(v);
  }

  // Points the context at the fake programs, which record their calls.
  void use_fakes() {
    iw_ = testing::fakes_dir() + "/control_iw";
    cli_ = testing::fakes_dir() + "/control_hostapd_cli";
    ctx_.iw = iw_;
    ctx_.hostapd.cli = cli_;
    // The log lies in the test's own directory, so calls() sees only what this test started.
    setenv("CONTROL_FAKE_LOG", dir_.file("calls").c_str(), 1);
  }

  // Each recorded call: the program's own name, then its arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    auto text = testing::read_file(dir_.file("calls"));
    // The log does not exist until a fake has run, so a missing file means no calls rather than a
    // failure.
    if (!text) return out;
    std::istringstream in(*text);
    std::vector<std::string> cur;
    for (std::string line; std::getline(in, line);) {
      // A line of two dashes closes a call, and each line before it is one argument. This keeps
      // arguments with spaces whole, while a call without its closing line is left out of the
      // result.
      if (line == "--") {
        out.push_back(std::move(cur));
        // A moved-from vector has an unspecified content, so it is cleared before the next call is
        // collected.
        cur.clear();
      } else {
        cur.push_back(line);
      }
    }
    return out;
  }

  // Asks for the events from id 0 on, which the tests rely on to be the full log in the order of
  // recording.
  nlohmann::json events() const { return nlohmann::json::parse(ctx_.events->events_json(0).value()); }

  Result run(const Action& a, std::string origin = "ui:test") {
    // The explicit limit stops a hanging fake after five seconds. Tests of the default limit or of
    // a timeout call execute_action themselves.
    return execute_action(ctx_, origin, a, milliseconds(5000));
  }

  ControlContext ctx_;
  testing::TempDir dir_;
  // Empty until use_fakes() runs. They are kept beside ctx_ so that a test can swap ctx_.iw and
  // later restore it or name the fake in an expected command line.
  std::string iw_, cli_;
};

TEST_F(ControlExec, DisabledRefusesEverythingAndRecordsNothing) {
  use_fakes();
  ctx_.allow_control = false;
  ctx_.dry_run = true;
  // Valid and invalid actions are mixed: the bad name and the weight of 0 must get the same
  // refusal as the others, which shows that the permission is checked before the arguments and
  // before dry_run.
  const Action actions[] = {Scan{"wlan0"}, Scan{"bad name"}, SetAirtime{"wlan0", kMac, 0},
                            chan(5180, 5210, 80), Btm{"wlan0", kMac, kNeighbor}};
  for (const auto& a : actions) {
    EXPECT_EQ(text_of(execute_action(ctx_, "ui:x", a)),
              "error: control is disabled (start with --allow-control)");
  }
  EXPECT_EQ(ctx_.events->size(), 0u);
  EXPECT_TRUE(calls().empty());
}

TEST_F(ControlExec, ValidationAndCommandLinesInDryRun) {
  ctx_.dry_run = true;
  // The programs have their default names here because use_fakes() is not called, and there is no
  // -p because no control directory is set.
  const std::string chan_prefix = "ok: dry-run: hostapd_cli -i wlan0 chan_switch ";
  struct Case {
    Action action;
    // The expected text also tells the second loop below whether the case should have left an
    // event, by its error prefix.
    std::string result;
  };
  // The cases sit on both sides of each limit: names of 15 bytes pass and 16 fail, as Linux's
  // IFNAMSIZ of 16 includes the ending NUL; weights run from 1 to 1024, frequencies from 2400 to
  // 7200, links up to 15 and counts up to 20. Mode words change at 3000, where vht joins, and at
  // 5925, where ht and vht both drop out.
  const Case cases[] = {
      // Interface names.
      {Scan{"wlan0"}, "ok: dry-run: iw dev wlan0 scan trigger"},
      {Scan{"br-lan_1.100"}, "ok: dry-run: iw dev br-lan_1.100 scan trigger"},
      {Scan{"abcdefghijklmno"}, "ok: dry-run: iw dev abcdefghijklmno scan trigger"},
      {Scan{"abcdefghijklmnop"}, "error: invalid interface"},
      {Scan{""}, "error: invalid interface"},
      {Scan{"wlan 0"}, "error: invalid interface"},
      {Scan{"../wlan0"}, "error: invalid interface"},
      {Scan{"wlan0;reboot"}, "error: invalid interface"},
      {Scan{"wl\xc3\xa4n0"}, "error: invalid interface"},
      // Station addresses and weights.
      {SetAirtime{"wlan0", "AA:BB:cc:DD:ee:0F", 1},
       "ok: dry-run: iw dev wlan0 station set AA:BB:cc:DD:ee:0F airtime_weight 1"},
      {SetAirtime{"wlan0", kMac, 1024}, std::string("ok: dry-run: iw dev wlan0 station set ") + kMac + " airtime_weight 1024"},
      {SetAirtime{"wlan0", kMac, 0}, "error: invalid set_airtime arguments"},
      {SetAirtime{"wlan0", kMac, 1025}, "error: invalid set_airtime arguments"},
      {SetAirtime{"wlan0", "aa-bb-cc-dd-ee-ff", 5}, "error: invalid set_airtime arguments"},
      {SetAirtime{"wlan0", "aa:bb:cc:dd:ee:f", 5}, "error: invalid set_airtime arguments"},
      {SetAirtime{"wlan0", "aa:bb:cc:dd:ee:fff", 5}, "error: invalid set_airtime arguments"},
      {SetAirtime{"wlan0", "ag:bb:cc:dd:ee:ff", 5}, "error: invalid set_airtime arguments"},
      {SetAirtime{"wlan/0", kMac, 5}, "error: invalid set_airtime arguments"},
      // Channel switch ranges, in every band's mode words.
      {chan(5955, 6025, 160), chan_prefix + "5 5955 center_freq1=6025 bandwidth=160 he eht"},
      {chan(2412, 2422, 40), chan_prefix + "5 2412 center_freq1=2422 bandwidth=40 ht he eht"},
      {chan(2400, 2400, 20), chan_prefix + "5 2400 center_freq1=2400 bandwidth=20 ht he eht"},
      {chan(2999, 2999, 20), chan_prefix + "5 2999 center_freq1=2999 bandwidth=20 ht he eht"},
      {chan(3000, 3000, 20), chan_prefix + "5 3000 center_freq1=3000 bandwidth=20 ht vht he eht"},
      {chan(5924, 5924, 20), chan_prefix + "5 5924 center_freq1=5924 bandwidth=20 ht vht he eht"},
      {chan(5925, 5925, 20), chan_prefix + "5 5925 center_freq1=5925 bandwidth=20 he eht"},
      // Mode words follow the primary, not the centre.
      {chan(5915, 5935, 40), chan_prefix + "5 5915 center_freq1=5935 bandwidth=40 ht vht he eht"},
      {chan(7200, 7200, 320), chan_prefix + "5 7200 center_freq1=7200 bandwidth=320 he eht"},
      {chan(2399, 2412, 20), "error: invalid chan_switch arguments"},
      {chan(7201, 7200, 20), "error: invalid chan_switch arguments"},
      {chan(5180, 2399, 20), "error: invalid chan_switch arguments"},
      {chan(5180, 7201, 20), "error: invalid chan_switch arguments"},
      {chan(5180, 5210, 60), "error: invalid chan_switch arguments"},
      {chan(5180, 5210, 0), "error: invalid chan_switch arguments"},
      {chan_with([](auto& c) { c.link = 15; }),
       "ok: dry-run: hostapd_cli -i wlan0 -l 15 chan_switch 5 5180 center_freq1=5210 bandwidth=80 ht vht he eht"},
      {chan_with([](auto& c) { c.link = 16; }), "error: invalid chan_switch arguments"},
      {chan_with([](auto& c) { c.count = 0; }), chan_prefix + "0 5180 center_freq1=5210 bandwidth=80 ht vht he eht"},
      {chan_with([](auto& c) { c.count = 20; }), chan_prefix + "20 5180 center_freq1=5210 bandwidth=80 ht vht he eht"},
      {chan_with([](auto& c) { c.count = 21; }), "error: invalid chan_switch arguments"},
      {chan_with([](auto& c) { c.iface = "wlan0 -p /tmp"; }), "error: invalid chan_switch arguments"},
      // Puncturing: 0 means none and is never checked.
      {chan_with([](auto& c) { c.punct = 0; }), chan_prefix + "5 5180 center_freq1=5210 bandwidth=80 ht vht he eht"},
      {chan_with([](auto& c) { c.punct = 0x4; }),
       chan_prefix + "5 5180 center_freq1=5210 bandwidth=80 ht vht he eht punct_bitmap=0x4"},
      {[] {
         ChanSwitch c = chan(5955, 6105, 320);
         // One bit stands for 20 MHz, counted from the lowest frequency, so this takes out parts
         // 2, 3 and 12 to 15 of sixteen. Centre 6105 at 320 MHz starts at 5945, which puts the
         // primary 5955 in part 0, left untouched.
         c.punct = 0xf00c;
         return c;
       }(),
       chan_prefix + "5 5955 center_freq1=6105 bandwidth=320 he eht punct_bitmap=0xf00c"},
      {chan_with([](auto& c) { c.punct = 0x1; }),
       "error: puncturing bitmap 0x1 is not valid for 80 MHz (kernel would reject it)"},
      {[] {
         ChanSwitch c = chan(5180, 5180, 20);
         // A 20 MHz channel has a single part, the primary itself, so there is nothing that could
         // be punctured.
         c.punct = 1;
         return c;
       }(),
       "error: puncturing bitmap 0x1 is not valid for 20 MHz (kernel would reject it)"},
      {[] {
         ChanSwitch c = chan(5180, 5250, 160);
         // The low byte 0xC0 alone is accepted for this same channel in
         // RunsEachVariantWithItsExactArguments. The higher bits lie beyond the eight parts of 160
         // MHz, and they lead to a refusal instead of being masked off.
         c.punct = 0xABC0;
         return c;
       }(),
       "error: puncturing bitmap 0xabc0 is not valid for 160 MHz (kernel would reject it)"},
      // The range rules come before the puncturing check.
      {[] {
         ChanSwitch c = chan(5180, 5210, 80);
         // Either value alone would be refused, and the two refusals have different texts, so the
         // result tells which check answered.
         c.punct = 1;
         c.count = 99;
         return c;
       }(),
       "error: invalid chan_switch arguments"},
      // Transition requests: the neighbour report's five fields.
      {Btm{"wlan0", "AA:BB:CC:DD:EE:FF", "11:22:33:44:55:66,0xABCDEF01,1,1,1"},
       "ok: dry-run: hostapd_cli -i wlan0 bss_tm_req AA:BB:CC:DD:EE:FF "
       "neighbor=11:22:33:44:55:66,0xABCDEF01,1,1,1 pref=1 abridged=1 valid_int=100"},
      {Btm{"wlan0", kMac, "11:22:33:44:55:66,0x1f,128,36,9,"}, "error: invalid btm arguments"},
      {Btm{"wlan0", kMac, "11:22:33:44:55:66,0x,128,36,9"}, "error: invalid btm arguments"},
      {Btm{"wlan0", kMac, "11:22:33:44:55:66,0x123456789,128,36,9"}, "error: invalid btm arguments"},
      {Btm{"wlan0", kMac, "11:22:33:44:55:66,1f,128,36,9"}, "error: invalid btm arguments"},
      {Btm{"wlan0", kMac, "11:22:33:44:55:66,0x1g,128,36,9"}, "error: invalid btm arguments"},
      {Btm{"wlan0", kMac, "11:22:33:44:55:66,0x1f,1280,36,9"}, "error: invalid btm arguments"},
      {Btm{"wlan0", kMac, "11:22:33:44:55:66,0x1f,128,,9"}, "error: invalid btm arguments"},
      {Btm{"wlan0", kMac, "11:22:33:44:55:66,0x1f,128,36,+9"}, "error: invalid btm arguments"},
      {Btm{"wlan0", kMac, "11-22-33-44-55-66,0x1f,128,36,9"}, "error: invalid btm arguments"},
      {Btm{"wlan0", kMac, "11:22:33:44:55:66,0x1f,128,36"}, "error: invalid btm arguments"},
      {Btm{"wlan0", kMac, "11:22:33:44:55:66,0x1f,128,36,9 pref=0"}, "error: invalid btm arguments"},
      {Btm{"wlan0", "aa:bb:cc:dd:ee", kNeighbor}, "error: invalid btm arguments"},
      {Btm{"", kMac, kNeighbor}, "error: invalid btm arguments"},
  };
  size_t passed = 0;
  for (const auto& c : cases) {
    auto r = execute_action(ctx_, "ui:test", c.action);
    EXPECT_EQ(text_of(r), c.result) << c.result;
    if (r) ++passed;
  }
  // One info event per command that passed validation, none for refusals,
  // each naming the same command line as the result.
  auto ev = events();
  // Must stop the test on a mismatch, since the loop below indexes ev by position.
  ASSERT_EQ(ev.size(), passed);
  size_t i = 0;
  for (const auto& c : cases) {
    // Refused cases are skipped without advancing i, which keeps the remaining cases in step with
    // the events.
    if (c.result.starts_with("error")) continue;
    EXPECT_EQ(ev[i]["level"], "info");
    EXPECT_EQ(ev[i]["kind"], "control");
    // Cutting off the result's prefix leaves the bare command line, here expected behind the
    // origin.
    EXPECT_EQ(ev[i]["msg"], "ui:test: DRY-RUN " + c.result.substr(strlen("ok: dry-run: ")));
    ++i;
  }
}

TEST_F(ControlExec, ControlDirectoryAndLinkPrefix) {
  ctx_.dry_run = true;
  // Adds -p ahead of -i for both hostapd_cli commands, while -l follows -i and appears only for
  // the switch that names a link.
  ctx_.hostapd.ctrl_dir = "/run/hostapd";
  ChanSwitch c = chan(5955, 6025, 160);
  c.link = 1;
  EXPECT_EQ(text_of(execute_action(ctx_, "ui:chan_switch", c)),
            "ok: dry-run: hostapd_cli -p /run/hostapd -i wlan0 -l 1 chan_switch 5 5955 "
            "center_freq1=6025 bandwidth=160 he eht");
  EXPECT_EQ(text_of(execute_action(ctx_, "auto-steer", Btm{"wlan0", kMac, kNeighbor})),
            std::string("ok: dry-run: hostapd_cli -p /run/hostapd -i wlan0 bss_tm_req ") + kMac +
                " neighbor=" + kNeighbor + " pref=1 abridged=1 valid_int=100");
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]["msg"], std::string("auto-steer: DRY-RUN hostapd_cli -p /run/hostapd -i wlan0 bss_tm_req ") + kMac +
                              " neighbor=" + kNeighbor + " pref=1 abridged=1 valid_int=100");
}

TEST_F(ControlExec, DryRunRunsNothing) {
  // With the fakes in place a program started by mistake would leave a record, so the empty list
  // at the end has something to prove.
  use_fakes();
  ctx_.dry_run = true;
  EXPECT_TRUE(run(Scan{"wlan0"}));
  EXPECT_TRUE(run(Btm{"wlan0", kMac, kNeighbor}));
  EXPECT_TRUE(calls().empty());
}

TEST_F(ControlExec, RunsEachVariantWithItsExactArguments) {
  use_fakes();
  ctx_.hostapd.ctrl_dir = "/run/hostapd dir";  // passed as one argument, not split
  // The blanks and line ends around OK must be gone from the result, which is expected to be just
  // OK.
  setenv("CONTROL_FAKE_OUT", "  OK\n\n", 1);
  ChanSwitch c = chan(5180, 5250, 160);
  c.link = 2;
  // Sets bits 6 and 7. Centre 5250 at 160 MHz spans 5170 to 5330, so these are the top 40 MHz,
  // from 5290, well away from the primary 5180.
  c.punct = 0xc0;
  c.count = 10;
  const Action actions[] = {Scan{"wlan0"}, SetAirtime{"wlan1", "AA:BB:CC:DD:EE:FF", 64}, c,
                            Btm{"wlan0", kMac, kNeighbor}};
  for (const auto& a : actions) EXPECT_EQ(text_of(run(a, ui_origin(a))), "ok: OK");

  using V = std::vector<std::string>;
  auto got = calls();
  ASSERT_EQ(got.size(), 4u);
  // Comparing lists of arguments rather than joined text shows where each argument ends, so a
  // directory split at its space would be caught.
  EXPECT_EQ(got[0], (V{"control_iw", "dev", "wlan0", "scan", "trigger"}));
  EXPECT_EQ(got[1], (V{"control_iw", "dev", "wlan1", "station", "set", "AA:BB:CC:DD:EE:FF", "airtime_weight", "64"}));
  EXPECT_EQ(got[2], (V{"control_hostapd_cli", "-p", "/run/hostapd dir", "-i", "wlan0", "-l", "2", "chan_switch",
                       "10", "5180", "center_freq1=5250", "bandwidth=160", "ht", "vht", "he", "eht",
                       "punct_bitmap=0xc0"}));
  EXPECT_EQ(got[3], (V{"control_hostapd_cli", "-p", "/run/hostapd dir", "-i", "wlan0", "bss_tm_req", kMac,
                       std::string("neighbor=") + kNeighbor, "pref=1", "abridged=1", "valid_int=100"}));

  auto ev = events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0]["level"], "info");
  EXPECT_EQ(ev[0]["kind"], "control");
  EXPECT_EQ(ev[0]["msg"], "ui:scan: " + iw_ + " dev wlan0 scan trigger -> ok");
  // The event joins the arguments with plain spaces and no quotes, so the directory's space looks
  // like any other. The line is for reading and cannot be split back into arguments.
  EXPECT_EQ(ev[3]["msg"], "ui:btm: " + cli_ + " -p /run/hostapd dir -i wlan0 bss_tm_req " + kMac +
                              " neighbor=" + kNeighbor + " pref=1 abridged=1 valid_int=100 -> ok");
}

TEST_F(ControlExec, OutcomesOfRealRuns) {
  use_fakes();
  struct Case {
    const char* name;
    const char* out;
    const char* err;
    const char* exit;
    // Chooses btm through hostapd_cli over scan through iw, and with it the rule by which the
    // output is judged.
    bool hostapd;
    std::string result;  // with {} for the command line
    const char* level;
  };
  // On success the trimmed stdout is the result. On failure the trimmed stderr is used, or the
  // exit status if that is blank, and stdout is left out, as with partial. A hostapd reply is
  // trimmed before it is judged, so a blank before FAIL-BUSY does not hide it, but FAIL later in
  // the text does not count.
  const Case cases[] = {
      {"blank output", " \n\t\n", "", "0", false, "ok: ", "info"},
      {"stderr ignored on success", "done\n", "warning\n", "0", false, "ok: done", "info"},
      {"stderr on failure", "partial\n", "  command failed: Invalid argument (-22)\n", "1", false,
       "error: {}: command failed: Invalid argument (-22)", "error"},
      {"exit status only", "", "\n", "3", true, "error: {}: exit status: 3", "error"},
      // hostapd_cli exits 0 when hostapd turns a command down.
      {"hostapd FAIL", "FAIL\n", "", "0", true, "error: {}: FAIL", "error"},
      {"hostapd FAIL-BUSY", " FAIL-BUSY\n", "", "0", true, "error: {}: FAIL-BUSY", "error"},
      {"hostapd unknown", "UNKNOWN COMMAND\n", "", "0", true, "error: {}: UNKNOWN COMMAND", "error"},
      {"hostapd OK", "OK\n", "", "0", true, "ok: OK", "info"},
      {"hostapd text with FAIL inside", "NOT FAIL\n", "", "0", true, "ok: NOT FAIL", "info"},
      // iw is judged by its exit status alone.
      {"iw printing FAIL", "FAIL\n", "", "0", false, "ok: FAIL", "info"},
  };
  const Action scan = Scan{"wlan0"};
  const Action btm = Btm{"wlan0", kMac, kNeighbor};
  const std::string scan_line = iw_ + " dev wlan0 scan trigger";
  const std::string btm_line = cli_ + " -i wlan0 bss_tm_req " + kMac + " neighbor=" + kNeighbor +
                               " pref=1 abridged=1 valid_int=100";
  for (const auto& c : cases) {
    // All three variables are set for each case, empty or not, so that nothing carries over from
    // the case before.
    setenv("CONTROL_FAKE_OUT", c.out, 1);
    setenv("CONTROL_FAKE_ERR", c.err, 1);
    setenv("CONTROL_FAKE_EXIT", c.exit, 1);
    const std::string& line = c.hostapd ? btm_line : scan_line;
    std::string want = c.result;
    // Successful cases have no placeholder, as their result does not name the command.
    if (auto p = want.find("{}"); p != std::string::npos) want.replace(p, 2, line);
    const uint64_t before = ctx_.events->last_id();
    auto r = run(c.hostapd ? btm : scan, "auto-x");
    EXPECT_EQ(text_of(r), want) << c.name;
    auto ev = events();
    // One step of the id per run proves that exactly one event was added, so back() is the event
    // of this case.
    ASSERT_EQ(ctx_.events->last_id(), before + 1) << c.name;
    const auto& last = ev.back();
    EXPECT_EQ(last["level"], c.level) << c.name;
    EXPECT_EQ(last["kind"], "control");
    // A failure names the command line twice, since r.error() already starts with it: origin,
    // line, arrow, then line and reason.
    EXPECT_EQ(last["msg"], "auto-x: " + line + " -> " + (r ? std::string("ok") : r.error())) << c.name;
  }
}

TEST_F(ControlExec, MissingProgramAndTimeout) {
  use_fakes();
  // Nothing creates this file, so the failure comes from starting the program and carries the
  // system's error text instead of an exit status.
  ctx_.iw = dir_.file("no-such-iw");
  auto missing = run(Scan{"wlan0"}, "ui:scan");
  EXPECT_EQ(text_of(missing), "error: " + ctx_.iw + " dev wlan0 scan trigger: No such file or directory (os error 2)");

  ctx_.iw = iw_;
  setenv("CONTROL_FAKE_SLEEP", "20", 1);
  const auto start = std::chrono::steady_clock::now();
  auto slow = execute_action(ctx_, "ui:scan", Scan{"wlan0"}, milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text_of(slow), "error: " + iw_ + " dev wlan0 scan trigger: timed out");
  EXPECT_GE(took, milliseconds(300));
  // The fake would sleep far longer than this, so the bound shows that the run was cut short at
  // its limit, with ample room for a slow machine.
  EXPECT_LT(took, milliseconds(10000));

  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["level"], "error");
  // Built again because ctx_.iw points at the fake by now.
  const std::string missing_iw = dir_.file("no-such-iw");
  EXPECT_EQ(ev[0]["msg"], "ui:scan: " + missing_iw + " dev wlan0 scan trigger -> " + missing.error());
  EXPECT_EQ(ev[1]["level"], "error");
  EXPECT_EQ(ev[1]["msg"], "ui:scan: " + iw_ + " dev wlan0 scan trigger -> " + slow.error());
}

TEST_F(ControlExec, DefaultLimitLetsASlowCommandFinish) {
  use_fakes();
  setenv("CONTROL_FAKE_SLEEP", "1", 1);
  // Passes no limit, so the default applies. The result is empty because no output was set for the
  // fake.
  EXPECT_EQ(text_of(execute_action(ctx_, "ui:scan", Scan{"wlan0"})), "ok: ");
}

// Nothing serialises commands: two slow ones overlap instead of queueing.
// The later of the two finds the other still running, told by order so
// that a slow machine cannot fail it.
TEST_F(ControlExec, CommandsRunConcurrently) {
  use_fakes();
  setenv("CONTROL_FAKE_SLEEP", "2", 1);
  const std::string overlap = dir_.file("overlap");
  setenv("CONTROL_FAKE_OVERLAP", overlap.c_str(), 1);
  // Each thread writes only its own result, and both are read after the joins. A default
  // std::expected holds a value, so a and b would look like successes if a thread did not assign
  // them.
  Result a, b;
  std::thread t1([&] { a = run(Scan{"wlan0"}, "ui:scan"); });
  // Both threads share ctx_ and its event log, so execute_action has to cope with parallel use of
  // one context.
  std::thread t2([&] { b = run(Btm{"wlan0", kMac, kNeighbor}, "auto-steer"); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a) << a.error();
  EXPECT_TRUE(b) << b.error();
  auto seen = testing::read_file(overlap + ".seen");
  ASSERT_TRUE(seen);
  // A single match is enough, as the program that started first may have found nobody else
  // running.
  EXPECT_NE(seen->find("1\n"), std::string::npos) << *seen;
  EXPECT_EQ(ctx_.events->size(), 2u);
}

}  // namespace
}  // namespace corvane
