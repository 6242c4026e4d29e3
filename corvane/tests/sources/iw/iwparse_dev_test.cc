// The interface listing parser against a recorded-style MLO listing and the
// small cases where link sections, phy headings and conversions go wrong.
#include <gtest/gtest.h>

#include "iwparse.h"
#include "iwparse_fixture.h"
#include "utf8.h"
#include "util.h"

namespace corvane {
namespace {

using testing::iwparse_fixture;

// The listing holds an access point with three links, a plain station on the same phy and an
// access point on another phy, so values that leak from one block into the next become visible.
TEST(ParseIwDev, MloAccessPointListing) {
  auto ifs = parse_iw_dev(iwparse_fixture("iw_dev_mlo.txt"));
  ASSERT_EQ(ifs.size(), 3u);

  const IwInterface& mld = ifs[0];
  EXPECT_EQ(mld.name, "wlan0-mld");
  EXPECT_EQ(mld.phy, 0u);
  EXPECT_EQ(mld.ifindex, 14u);
  EXPECT_EQ(mld.addr, "02:0c:43:aa:10:00");
  EXPECT_EQ(mld.ssid, "Corvane Lab 7");
  EXPECT_EQ(mld.kind, "AP");
  // The MLD itself has no channel or power of its own; its links do.
  EXPECT_EQ(mld.txpower, std::nullopt);
  EXPECT_EQ(mld.channel, std::nullopt);
  EXPECT_EQ(mld.freq, std::nullopt);

  // Listed 2, 0, 1; kept ascending.
  ASSERT_EQ(mld.links.size(), 3u);
  std::vector<uint32_t> ids;
  // The links are kept in a map keyed by id, so walking through it gives ascending ids whatever
  // the order in the text.
  for (const auto& [id, link] : mld.links) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2}));

  struct Want {
    uint32_t id;
    const char* addr;
    double txpower;
    uint32_t channel, freq, width, center1;
  } want[] = {
      {0, "00:0c:43:aa:10:00", 23.0, 1, 2412, 40, 2422},
      {1, "00:0c:43:aa:10:01", 24.0, 36, 5180, 160, 5250},
      {2, "00:0c:43:aa:10:02", 22.0, 37, 6135, 320, 6105},
  };
  // Every link is looked up by its id and compared in full, so a channel or power line credited to
  // the neighbouring link is caught.
  for (const Want& w : want) {
    SCOPED_TRACE(w.id);
    const IwLink& l = mld.links.at(w.id);
    EXPECT_EQ(l.addr, w.addr);
    EXPECT_EQ(l.txpower, w.txpower);
    EXPECT_EQ(l.channel, w.channel);
    EXPECT_EQ(l.freq, w.freq);
    EXPECT_EQ(l.width, w.width);
    EXPECT_EQ(l.center1, w.center1);
    EXPECT_EQ(l.center2, std::nullopt);
  }

  // A new interface heading ends the link section.
  const IwInterface& sta = ifs[1];
  EXPECT_EQ(sta.name, "wlan0");
  EXPECT_EQ(sta.phy, 0u);
  EXPECT_EQ(sta.kind, "managed");
  EXPECT_EQ(sta.addr, "00:0c:43:aa:10:0f");
  // A printed power of zero is a value and must stay different from the missing one of the MLD
  // above.
  EXPECT_EQ(sta.txpower, 0.0);
  EXPECT_TRUE(sta.links.empty());

  const IwInterface& iot = ifs[2];
  EXPECT_EQ(iot.name, "wlan1");
  EXPECT_EQ(iot.phy, 1u);
  EXPECT_EQ(iot.ifindex, 11u);
  EXPECT_EQ(iot.ssid, "Corvane IoT");
  EXPECT_EQ(iot.channel, 6u);
  EXPECT_EQ(iot.freq, 2437u);
  EXPECT_EQ(iot.width, 20u);
  EXPECT_EQ(iot.center1, 2437u);
  EXPECT_EQ(iot.txpower, 20.0);
  EXPECT_TRUE(iot.links.empty());
}

// An interface takes the phy of the last heading before it. Without any heading the phy is 0, and
// the number 99999999999 does not fit 32 bits, so "c" must not inherit phy 1 from the heading
// before.
TEST(ParseIwDev, PhyHeadingsAndInterfaceOrder) {
  auto ifs = parse_iw_dev(
      "Interface early\n"
      "phy#1\n"
      "\tInterface a\n"
      "\tInterface b\n"
      "phy#99999999999\n"  // too large: back to 0
      "\tInterface c\n"
      "phy#2\n"
      "\tInterface a\n");
  ASSERT_EQ(ifs.size(), 5u);
  std::vector<std::pair<std::string, uint32_t>> got;
  for (const auto& i : ifs) got.emplace_back(i.name, i.phy);
  // The name "a" appears twice because interfaces are kept in the order listed and not merged by
  // name.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint32_t>>{
                     {"early", 0}, {"a", 1}, {"b", 1}, {"c", 0}, {"a", 2}}));
}

TEST(ParseIwDev, LinkEntriesAndSections) {
  // The entries use several spellings: with and without a dash, "ID", a colon or capitals, and one
  // with its channel on the same line. Each opens a section that receives the address, power and
  // channel lines after it.
  auto ifs = parse_iw_dev(
      "phy#0\n"
      "- link ID 7 link addr 00:00:00:00:00:07\n"  // before any interface: ignored
      "\tInterface ap0\n"
      "\t\ttxpower 18.50 dBm\n"
      "\t\tchannel 44 (5220 MHz), width: 80 MHz, center1: 5210 MHz\n"
      "\t\t - link ID 2 link addr 02:00:00:00:00:02\n"
      "\t\t   channel 100 (5500.0 MHz), width: 160 MHz, center1: 5570 MHz\n"
      "\t\t   txpower 21.00 dBm\n"
      "\t\t   ssid  Shared Net  \n"
      "\t\t   ifindex 9\n"
      "\t\t   type AP\n"
      "\t\t   addr 02:00:00:00:00:22\n"
      "\t\tLINK 5: addr 02:00:00:00:00:05\n"
      "\t\tlink 2\n"
      "\t\t   channel 149 (5745 MHz)\n"
      "\t\t-link 3 channel 1 (2412 MHz), width: 20 MHz, center1: 2412 MHz\n");
  ASSERT_EQ(ifs.size(), 1u);
  const IwInterface& ap = ifs[0];

  // Lines before the first link entry belong to the interface.
  EXPECT_EQ(ap.txpower, 18.5);
  EXPECT_EQ(ap.channel, 44u);
  EXPECT_EQ(ap.freq, 5220u);
  EXPECT_EQ(ap.width, 80u);
  EXPECT_EQ(ap.center1, 5210u);
  // Interface-wide keys reach the interface even inside a link section; an
  // SSID keeps its inner blanks.
  EXPECT_EQ(ap.ssid, "Shared Net");
  EXPECT_EQ(ap.ifindex, 9u);
  EXPECT_EQ(ap.kind, "AP");
  // The only address lines stand in link sections, where they belong to the link, so the interface
  // has none.
  EXPECT_EQ(ap.addr, std::nullopt);

  ASSERT_EQ(ap.links.size(), 3u);
  const IwLink& l2 = ap.links.at(2);
  EXPECT_EQ(l2.addr, "02:00:00:00:00:22");  // a later "addr" line replaces the entry's
  // Opening link 2 again does not reset it: the power from the first listing remains, as only a
  // channel line replaces channel fields.
  EXPECT_EQ(l2.txpower, 21.0);
  // Listed a second time: the same link, whose channel line replaces all
  // five channel fields.
  EXPECT_EQ(l2.channel, 149u);
  EXPECT_EQ(l2.freq, 5745u);
  // The second channel line gives no width, and the earlier 160 must not survive next to the new
  // frequency.
  EXPECT_EQ(l2.width, std::nullopt);
  EXPECT_EQ(l2.center1, std::nullopt);
  EXPECT_EQ(ap.links.at(5).addr, "02:00:00:00:00:05");
  // This channel was read from the rest of the line that opened the link.
  EXPECT_EQ(ap.links.at(3).channel, 1u);
  EXPECT_EQ(ap.links.at(3).width, 20u);
  EXPECT_EQ(ap.links.at(3).addr, std::nullopt);
}

TEST(ParseIwDev, FieldConversions) {
  // Each case is one line and the fields it should set, with {} for a field that must stay empty.
  // `punct` has a default, so rows without a bitmap can leave it out.
  struct Case {
    const char* line;
    std::optional<uint32_t> ifindex;
    std::optional<double> txpower;
    std::optional<uint32_t> channel, freq, width, center1, center2;
    std::optional<uint32_t> punct{};
  } cases[] = {
      {"ifindex 12", 12u, {}, {}, {}, {}, {}, {}},
      {"ifindex twelve", {}, {}, {}, {}, {}, {}, {}},
      {"ifindex", {}, {}, {}, {}, {}, {}, {}},
      {"ifindex 4294967296", {}, {}, {}, {}, {}, {}, {}},
      {"txpower 3.00 dBm", {}, 3.0, {}, {}, {}, {}, {}},
      {"txpower -1.5", {}, -1.5, {}, {}, {}, {}, {}},
      {"txpower dBm", {}, {}, {}, {}, {}, {}, {}},
      {"txpower", {}, {}, {}, {}, {}, {}, {}},
      {"channel 36 (5180 MHz)", {}, {}, 36u, 5180u, {}, {}, {}},
      {"channel 36 (5180.9 MHz), width: 80.5 MHz, center1: 5210 MHz", {}, {}, 36u, 5180u, 80u, 5210u, {}},
      // 80+80 is 160 MHz wide; its two centres stay.
      {"channel 36 (5180 MHz), width: 80+80 MHz, center1: 5210 MHz, center2: 5530 MHz",
       {}, {}, 36u, 5180u, 160u, 5210u, 5530u},
      // A width this parser does not know leaves the centres and bitmap.
      {"channel 37 (6135 MHz), width: unknown, center1: 6105 MHz, punctured: 0x3", {}, {}, 37u, 6135u, {}, 6105u, {}, 3u},
      {"channel 37 (6135 MHz), width: , center1: 6105 MHz", {}, {}, 37u, 6135u, {}, 6105u, {}},
      {"channel 36 (5180 MHz), width: 160 MHz, center1: 5250 MHz, punctured: 0xFFFF",
       {}, {}, 36u, 5180u, 160u, 5250u, {}, 0xffffu},
      {"channel 36 (5180 MHz), width: 160 MHz, center1: 5250 MHz, punctured: 0x100000000",
       {}, {}, 36u, 5180u, 160u, 5250u, {}, {}},
      {"channel 36 (5180 MHz), width: 160 MHz, center1: 5250 MHz, punctured: 8", {}, {}, 36u, 5180u, 160u, 5250u, {}},
      // Kernels without channel widths name the channel type.
      {"channel 11 (2462 MHz) HT40-", {}, {}, 11u, 2462u, 40u, 2452u, {}},
      {"channel 1 (2412 MHz) HT40+", {}, {}, 1u, 2412u, 40u, 2422u, {}},
      {"channel 6 (2437 MHz) HT20", {}, {}, 6u, 2437u, 20u, 2437u, {}},
      {"channel 6 (2437 MHz) NO HT", {}, {}, 6u, 2437u, 20u, 2437u, {}},
      {"channel 6 (2437 MHz) unknown", {}, {}, 6u, 2437u, {}, {}, {}},
      {"channel 50 (5250 MHz), width: 160 MHz, center1: 5250 MHz, center2: 5530 MHz",
       {}, {}, 50u, 5250u, 160u, 5250u, 5530u},
      {"channel 99999999999 (99999999999 MHz)", {}, {}, {}, 4294967295u, {}, {}, {}},
      {"channel 36 (5180MHz)", {}, {}, {}, {}, {}, {}, {}},
      {"Ifindex 3", {}, {}, {}, {}, {}, {}, {}},  // keys are case-sensitive
      // A legacy channel carries a remark after its width.
      {"channel 6 (2437 MHz), width: 20 MHz (no HT), center1: 2437 MHz", {}, {}, 6u, 2437u, 20u, 2437u, {}},
      {"channel 6 (2437 MHz), width: 20 MHz (no HT)", {}, {}, 6u, 2437u, 20u, {}, {}},
      {"channel 50 (5250 MHz), width: 160 MHz (x), center1: 5250 MHz, center2: 5530 MHz",
       {}, {}, 50u, 5250u, 160u, 5250u, 5530u},
      {"channel 6 (2437 MHz), width: 20 MHz (no HT, center1: 2437 MHz", {}, {}, 6u, 2437u, 20u, 2437u, {}},
      {"channel 6 (2437 MHz) (no HT), center1: 2437 MHz", {}, {}, 6u, 2437u, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The line is placed in a small listing with CRLF line ends, so every case also proves that
    // the carriage return does not get into a value.
    auto ifs = parse_iw_dev(std::string("Interface x\r\n\t") + c.line + "\r\n");
    ASSERT_EQ(ifs.size(), 1u);
    const IwInterface& i = ifs[0];
    // The value 4294967296 is one more than 32 bits can hold and gives no index, just as a word or
    // a missing value does.
    EXPECT_EQ(i.ifindex, c.ifindex);
    EXPECT_EQ(i.txpower, c.txpower);
    // Channel and frequency are read together: in "(5180MHz)" the missing blank keeps the line
    // from matching, and both stay empty.
    EXPECT_EQ(i.channel, c.channel);
    // The frequency is read as a decimal number and cut to a whole one, so 5180.9 becomes 5180.
    // Too large a number stops at 4294967295, whereas a channel number that is too large is
    // dropped.
    EXPECT_EQ(i.freq, c.freq);
    // 80+80 adds up to 160, and 80.5 is cut to 80. An unknown or blank width stays empty without
    // ending the reading of the fields behind it.
    EXPECT_EQ(i.width, c.width);
    // For the old channel types the centre is worked out from the frequency: HT40- on 2462 gives
    // 2452, HT40+ on 2412 gives 2422, and a 20 MHz channel is its own centre. A remark in brackets
    // after the width does not hide a centre that follows, but without any width the centre is not
    // read.
    EXPECT_EQ(i.center1, c.center1);
    EXPECT_EQ(i.center2, c.center2);
    // The bitmap needs its 0x prefix and must fit 32 bits. A plain 8 and 0x100000000 both leave it
    // empty, while the other fields of the line stay.
    EXPECT_EQ(i.punct, c.punct);
  }
}

TEST(ParseIwDev, UnusualWidthsKeepTheirCentres) {
  // An 80+80 channel of a VHT radio, and a 320 MHz channel as an iw that
  // predates 320 MHz prints it.
  auto ifs = parse_iw_dev(iwparse_fixture("iw_dev_widths.txt"));
  ASSERT_EQ(ifs.size(), 2u);
  const IwInterface& six = ifs[0];
  EXPECT_EQ(six.name, "wlan1");
  EXPECT_EQ(six.freq, 6135u);
  // The width is not known here, yet frequency and centre must still be there, since they come
  // from the same line.
  EXPECT_EQ(six.width, std::nullopt);
  EXPECT_EQ(six.center1, 6105u);
  EXPECT_EQ(six.txpower, 22.0);
  const IwInterface& vht = ifs[1];
  EXPECT_EQ(vht.name, "wlan0");
  EXPECT_EQ(vht.freq, 5180u);
  // This is the total of the two 80 MHz halves, whose centres of 5210 and 5530 are kept apart.
  EXPECT_EQ(vht.width, 160u);
  EXPECT_EQ(vht.center1, 5210u);
  EXPECT_EQ(vht.center2, 5530u);
}

TEST(ParseIwDev, OldKernelChannelType) {
  auto ifs = parse_iw_dev(iwparse_fixture("iw_dev_old_kernel.txt"));
  ASSERT_EQ(ifs.size(), 1u);
  EXPECT_EQ(ifs[0].channel, 11u);
  EXPECT_EQ(ifs[0].freq, 2462u);
  EXPECT_EQ(ifs[0].width, 40u);
  EXPECT_EQ(ifs[0].center1, 2452u);  // HT40-: the secondary lies below
  EXPECT_EQ(ifs[0].center2, std::nullopt);
  EXPECT_EQ(ifs[0].txpower, 20.0);
}

TEST(ParseIwDev, PuncturingBitmapOnInterfaceAndLinkLines) {
  auto ifs = parse_iw_dev(iwparse_fixture("iw_dev_punctured.txt"));
  ASSERT_EQ(ifs.size(), 2u);
  const IwInterface& mld = ifs[0];
  ASSERT_EQ(mld.links.size(), 2u);
  const IwLink& l1 = mld.links.at(1);
  EXPECT_EQ(l1.width, 160u);
  EXPECT_EQ(l1.center1, 5250u);
  // Each bit stands for 20 MHz, counted from the lowest frequency. 0x80 is bit 7, the highest of
  // the eight parts of a 160 MHz channel.
  EXPECT_EQ(l1.punct, 0x80u);
  // A line without a bitmap leaves no value, which is different from a bitmap of 0.
  EXPECT_EQ(mld.links.at(2).punct, std::nullopt);
  EXPECT_EQ(mld.links.at(2).width, 320u);
  EXPECT_EQ(mld.punct, std::nullopt);
  const IwInterface& ap = ifs[1];
  EXPECT_EQ(ap.width, 80u);
  EXPECT_EQ(ap.center1, 5530u);
  // 0x4 is bit 2, the third 20 MHz part of an 80 MHz channel around 5530, so 5530 to 5550 MHz is
  // left out.
  EXPECT_EQ(ap.punct, 0x4u);
  EXPECT_EQ(ap.txpower, 23.0);
}

TEST(ParseIwDev, NonNetdevBlockBelongsToNoInterface) {
  // A P2P device after an access point: its wdev, addr, type and txpower
  // lines must not land on the access point.
  auto ifs = parse_iw_dev(iwparse_fixture("iw_dev_non_netdev.txt"));
  // The unnamed device does not become an entry of its own either, so only the two named
  // interfaces are counted.
  ASSERT_EQ(ifs.size(), 2u);
  const IwInterface& ap = ifs[0];
  EXPECT_EQ(ap.name, "wlan0");
  EXPECT_EQ(ap.kind, "AP");
  EXPECT_EQ(ap.addr, "02:0c:43:26:60:00");
  EXPECT_EQ(ap.txpower, 23.0);
  EXPECT_EQ(ap.ifindex, 9u);
  EXPECT_EQ(ap.channel, 36u);
  const IwInterface& sta = ifs[1];
  EXPECT_EQ(sta.name, "wlan0-sta");
  EXPECT_EQ(sta.kind, "managed");
  EXPECT_EQ(sta.addr, "02:0c:43:26:60:03");
  EXPECT_EQ(sta.txpower, 20.0);
}

TEST(ParseIwDev, NonNetdevBlockInsideAndAroundLinkSections) {
  // The unnamed block carries every kind of line, with values that differ from those of the access
  // point, and follows an open link section. Its heading has to close both the interface and the
  // link.
  auto ifs = parse_iw_dev(
      "phy#0\n"
      "\tUnnamed/non-netdev interface\n"  // before any interface
      "\t\taddr 02:00:00:00:00:ff\n"
      "\tInterface ap-mld0\n"
      "\t\ttype AP\n"
      "\t\t - link ID 1 link addr 02:00:00:00:00:01\n"
      "\t\t   channel 36 (5180 MHz), width: 160 MHz, center1: 5250 MHz\n"
      "\tUnnamed/non-netdev interface\n"
      "\t\twdev 0x2\n"
      "\t\taddr 02:00:00:00:00:02\n"
      "\t\ttype P2P-device\n"
      "\t\ttxpower 0.00 dBm\n"
      "\t\tssid p2p\n"
      "\t\tifindex 77\n"
      "\t\t - link ID 3 link addr 02:00:00:00:00:03\n"
      "\t\tchannel 1 (2412 MHz)\n"
      "phy#1\n"
      "\t\taddr 02:00:00:00:00:04\n"  // still no interface after the phy heading
      "\tInterface wlan1\n"
      "\t\taddr 02:00:00:00:00:05\n");
  ASSERT_EQ(ifs.size(), 2u);
  const IwInterface& ap = ifs[0];
  EXPECT_EQ(ap.kind, "AP");
  // Both the address before the first interface and the one in the unnamed block must be dropped,
  // and the third belongs to link 1.
  EXPECT_EQ(ap.addr, std::nullopt);
  EXPECT_EQ(ap.ssid, std::nullopt);
  EXPECT_EQ(ap.ifindex, std::nullopt);
  EXPECT_EQ(ap.channel, std::nullopt);
  // Link 3 is listed inside the unnamed block, so it must not be added to the access point before
  // it.
  ASSERT_EQ(ap.links.size(), 1u);
  const IwLink& l1 = ap.links.at(1);
  EXPECT_EQ(l1.addr, "02:00:00:00:00:01");
  // The 0.00 dBm of the unnamed block would show up here if the link section were still open.
  EXPECT_EQ(l1.txpower, std::nullopt);
  EXPECT_EQ(l1.channel, 36u);
  EXPECT_EQ(ifs[1].name, "wlan1");
  EXPECT_EQ(ifs[1].phy, 1u);
  // The address ending in 04 follows a phy heading with no interface yet, so only the one ending
  // in 05 counts.
  EXPECT_EQ(ifs[1].addr, "02:00:00:00:00:05");
}

TEST(ParseIwDev, SsidEscapesAreDecoded) {
  // `want` is a string and not a literal pointer because some results are computed with the UTF-8
  // repair function.
  struct Case {
    const char* line;
    std::string want;
  } cases[] = {
      {"ssid Guest \\xe2\\x98\\x95", "Guest \u2615"},
      {"ssid Caf\\xC3\\xA9", "Caf\u00e9"},  // either letter case
      {"ssid \\x20two sides\\x20", " two sides "},
      {"ssid back\\x5cslash", "back\\slash"},
      {"ssid tab\\x09stop", "tab\tstop"},
      {"ssid \\x414", "A4"},  // exactly two digits
      // Anything else after a backslash stays as printed.
      {"ssid one\\x4", "one\\x4"},
      {"ssid bad\\xg1", "bad\\xg1"},
      {"ssid a\\b\\", "a\\b\\"},
      {"ssid \\\\x41", "\\A"},
      // Decoded bytes that are no UTF-8 get the same repair as any text.
      {"ssid bad \\xff byte", make_valid_utf8("bad \xff byte")},
      {"ssid cut \\xe2\\x98", make_valid_utf8("cut \xe2\x98")},
      {"ssid \\xc3\\x28", make_valid_utf8("\xc3\x28")},
      {"ssid plain \u00e9t\u00e9", "plain \u00e9t\u00e9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The SSID line stands in a link section on purpose: it has to reach the interface from there
    // as well.
    auto ifs = parse_iw_dev(std::string("Interface x\n\t\t - link ID 0 link addr 02:00:00:00:00:00\n\t\t") +
                            c.line + "\n");
    ASSERT_EQ(ifs.size(), 1u);
    // Decoding goes from left to right and does not look at its own output again. In "\\x41" with
    // two backslashes the first one stays, since no x follows it, and the second starts the escape
    // for A. Escaped blanks at the ends are kept, so trimming comes before decoding.
    EXPECT_EQ(ifs[0].ssid, c.want);
    // Holds for every case, including escapes that decode to broken sequences, because the repair
    // runs on the decoded bytes.
    EXPECT_TRUE(is_valid_utf8(*ifs[0].ssid));
  }
}

TEST(ParseIwDev, ApMonitorAndP2pDevices) {
  auto ifs = parse_iw_dev(iwparse_fixture("iw_dev_ap_monitor_p2p.txt"));
  // The listing also has a P2P device, which has no interface name and so does not count.
  ASSERT_EQ(ifs.size(), 2u);
  const IwInterface& ap = ifs[0];
  EXPECT_EQ(ap.name, "ap-mld0");
  EXPECT_EQ(ap.kind, "AP");
  EXPECT_EQ(ap.ssid, "Guest \u2615");
  EXPECT_EQ(ap.addr, "02:0c:43:26:60:10");
  ASSERT_EQ(ap.links.size(), 2u);
  // Each link keeps its own address, which differs from the interface's address ending in 10.
  EXPECT_EQ(ap.links.at(2).addr, "02:0c:43:26:60:12");
  EXPECT_EQ(ap.links.at(2).txpower, 22.0);
  const IwInterface& mon = ifs[1];
  EXPECT_EQ(mon.name, "mon0");
  EXPECT_EQ(mon.phy, 0u);
  EXPECT_EQ(mon.kind, "monitor");
  EXPECT_EQ(mon.addr, "02:0c:43:26:60:04");
  // A monitor interface goes through the same channel and power lines as an access point, with no
  // special case expected.
  EXPECT_EQ(mon.txpower, 20.0);
  EXPECT_EQ(mon.width, 20u);
  EXPECT_EQ(mon.center1, 2437u);
}

TEST(ParseIwDev, LaterUnreadableValueClearsField) {
  // The last line for a key decides even if it cannot be read: ifindex is 4 and then "?", so the
  // result is no value and not the stale 4.
  auto ifs = parse_iw_dev("Interface x\n ifindex 4\n txpower 20.00 dBm\n ifindex ?\n txpower n/a\n");
  ASSERT_EQ(ifs.size(), 1u);
  EXPECT_EQ(ifs[0].ifindex, std::nullopt);
  EXPECT_EQ(ifs[0].txpower, std::nullopt);
}

}  // namespace
}  // namespace corvane
