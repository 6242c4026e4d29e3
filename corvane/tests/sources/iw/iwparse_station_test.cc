// The station dump parser and its value readers: link sections by tab depth,
// key handling, signals with chains and bitrate texts of every generation.
#include <gtest/gtest.h>

#include "iwparse.h"
#include "iwparse_fixture.h"
#include "util.h"

namespace corvane {
namespace {

using testing::iwparse_fixture;

// Checks station parsing from whole dumps down to single values. The dump tests pin which station
// or link a line belongs to, the apply_station_field test pins how one key and value change a
// LinkStats, and the last two pin the texts of rates and signals. A station and each of its links
// hold the same LinkStats type, so a line assigned to the wrong owner shows up as a value in one
// place and a gap in the other.
TEST(ParseStationDump, MloAndLegacyStations) {
  auto st = parse_station_dump(iwparse_fixture("station_dump_mlo.txt"));
  ASSERT_EQ(st.size(), 2u);

  const Station& mld = st[0];
  EXPECT_EQ(mld.mac, "8a:3f:11:20:55:c1");
  EXPECT_EQ(mld.iface, "wlan0-mld");
  EXPECT_EQ(mld.phy, "");
  EXPECT_TRUE(mld.mlo);
  // Station-wide counters stay on the station.
  EXPECT_EQ(mld.stats.inactive_ms, 120u);
  EXPECT_EQ(mld.stats.rx_bytes, 183745302u);
  EXPECT_EQ(mld.stats.tx_bytes, 2093847711u);
  EXPECT_EQ(mld.stats.rx_pkts, 152033u);
  EXPECT_EQ(mld.stats.tx_pkts, 1450012u);
  EXPECT_EQ(mld.stats.tx_retries, 20311u);
  EXPECT_EQ(mld.stats.tx_failed, 12u);
  EXPECT_EQ(mld.stats.rx_drop, 3u);
  EXPECT_EQ(mld.stats.beacon_loss, 0u);
  EXPECT_EQ(mld.stats.tx_airtime_us, 48230112u);
  EXPECT_EQ(mld.stats.rx_airtime_us, 9120335u);
  EXPECT_EQ(mld.stats.airtime_weight, 256u);
  EXPECT_EQ(mld.stats.authorized, true);
  EXPECT_EQ(mld.stats.connected_s, 3601u);
  // The signal and rate readings belong to the links here and must not leak up to the station.
  EXPECT_EQ(mld.stats.signal, std::nullopt);
  EXPECT_EQ(mld.stats.tx_rate.has_value(), false);

  ASSERT_EQ(mld.links.size(), 2u);
  const LinkStats& l1 = mld.links[0].stats;
  EXPECT_EQ(mld.links[0].id, 1u);
  EXPECT_EQ(l1.addr, "8a:3f:11:20:55:c2");
  EXPECT_EQ(l1.signal, -48);
  EXPECT_EQ(l1.chains, (std::vector<int32_t>{-51, -52}));
  EXPECT_EQ(l1.signal_avg, -49);
  // Guards the dereferences below: reading an empty optional through -> is undefined behaviour.
  ASSERT_TRUE(l1.tx_rate);
  // EXPECT_EQ compares doubles exactly, so the parser must produce the very double that the
  // literal 2161.3 stands for.
  EXPECT_EQ(l1.tx_rate->mbps, 2161.3);
  EXPECT_EQ(l1.tx_rate->proto, "be");
  EXPECT_EQ(l1.tx_rate->mcs, 11u);
  EXPECT_EQ(l1.expected_mbps, 1311.2);
  const LinkStats& l2 = mld.links[1].stats;
  EXPECT_EQ(mld.links[1].id, 2u);
  EXPECT_EQ(l2.addr, "8a:3f:11:20:55:c3");
  ASSERT_TRUE(l2.rx_rate);
  EXPECT_EQ(l2.rx_rate->width, 320u);
  EXPECT_EQ(l2.rx_rate->gi, "1");
  EXPECT_EQ(l2.tx_bytes, std::nullopt);
  // The parser leaves frequency, band and channel absent on each link instead of filling in a
  // default.
  for (const StationLink& l : mld.links) {
    EXPECT_EQ(l.freq, std::nullopt);
    EXPECT_EQ(l.band, std::nullopt);
    EXPECT_EQ(l.channel, std::nullopt);
  }

  const Station& vht = st[1];
  EXPECT_EQ(vht.mac, "4c:77:6d:01:9e:20");
  EXPECT_FALSE(vht.mlo);
  EXPECT_TRUE(vht.links.empty());
  EXPECT_EQ(vht.stats.signal, -71);
  EXPECT_EQ(vht.stats.chains, (std::vector<int32_t>{-73, -74}));
  EXPECT_EQ(vht.stats.expected_mbps, 433.2);
  EXPECT_EQ(vht.stats.connected_s, 95u);
  ASSERT_TRUE(vht.stats.rx_rate);
  EXPECT_EQ(vht.stats.rx_rate->proto, "legacy");
  EXPECT_EQ(vht.stats.rx_rate->mbps, 6.0);
  EXPECT_EQ(vht.stats.rx_rate->width, 20u);  // iw prints no width for 20 MHz
}

TEST(ParseStationDump, HeadingsAndLinkSections) {
  auto st = parse_station_dump(
      "\ttx bytes:\t5\n"  // before any station: ignored
      "Station AA:BB:CC:0D:0E:0F (on ap1)\n"
      "\trx bytes:\t10\n"
      "\tLink 3: link addr: 02:00:00:00:00:03\n"
      "\t\trx bytes:\t30\n"
      "\tsignal:\t-60 dBm\n"  // one tab: the station again
      "\t\ttx bytes:\t33\n"   // two tabs: still link 3
      "\n"
      "   \n"
      "\tLink 4\n"
      "\t\tno colon here\n"
      "\t\trx bytes:\t40\n"
      "\tlink 3:\n"  // listed again: the same link
      "\t\ttx packets:\t7\n"
      "Station 00:11:22:33:44:55 (on ap1) extra words\n"
      "\t\trx bytes:\t1\n"  // two tabs but no link section yet: the station
      "Station 00:11:22:33:44 (on ap1)\n"  // not a heading: five octets
      "\t\ttx bytes:\t2\n");
  ASSERT_EQ(st.size(), 2u);

  const Station& a = st[0];
  EXPECT_EQ(a.mac, "aa:bb:cc:0d:0e:0f");
  EXPECT_EQ(a.iface, "ap1");
  // Links 3 and 4 are two distinct links, which is what makes the station MLO.
  EXPECT_TRUE(a.mlo);
  EXPECT_EQ(a.stats.rx_bytes, 10u);
  // A one-tab line goes to the station even right after a link's lines.
  EXPECT_EQ(a.stats.signal, -60);
  // The 5 came before any station and is lost, and the 33 went to link 3, so nothing is left for
  // the station itself.
  EXPECT_EQ(a.stats.tx_bytes, std::nullopt);
  // "Link 3" and the later "link 3" are one link, so headings match regardless of case and links
  // keep the order of their first appearance.
  ASSERT_EQ(a.links.size(), 2u);
  EXPECT_EQ(a.links[0].id, 3u);
  EXPECT_EQ(a.links[0].stats.addr, "02:00:00:00:00:03");
  EXPECT_EQ(a.links[0].stats.rx_bytes, 30u);
  // The one-tab signal line in between did not close the section, so the next two-tab line still
  // reaches link 3.
  EXPECT_EQ(a.links[0].stats.tx_bytes, 33u);
  // Reopening the section adds to the link; the rx_bytes and tx_bytes read earlier are still
  // there.
  EXPECT_EQ(a.links[0].stats.tx_pkts, 7u);
  // The heading "Link 4" counts without its colon, and the colonless line below it is passed over.
  EXPECT_EQ(a.links[1].id, 4u);
  EXPECT_EQ(a.links[1].stats.rx_bytes, 40u);

  const Station& b = st[1];
  EXPECT_EQ(b.mac, "00:11:22:33:44:55");
  EXPECT_FALSE(b.mlo);
  EXPECT_TRUE(b.links.empty());
  // A new station starts with no open link section, so link 3 of the previous station must not
  // receive this line.
  EXPECT_EQ(b.stats.rx_bytes, 1u);
  // The five-octet heading is ignored and does not end the current station, so the line after it
  // still lands here.
  EXPECT_EQ(b.stats.tx_bytes, 2u);
}

TEST(ParseStationDump, LinkAddressOnItsOwnLine) {
  // The form an MLO station takes in a real dump: each "Link N:" section
  // names the link's address on an "address:" line.
  auto st = parse_station_dump(iwparse_fixture("station_dump_link_address.txt"));
  ASSERT_EQ(st.size(), 2u);
  const Station& mld = st[0];
  EXPECT_TRUE(mld.mlo);
  // The address belongs to the link section and must not be copied to the station.
  EXPECT_EQ(mld.stats.addr, std::nullopt);
  EXPECT_EQ(mld.stats.rx_bytes, 4512088u);
  ASSERT_EQ(mld.links.size(), 2u);
  EXPECT_EQ(mld.links[0].id, 1u);
  EXPECT_EQ(mld.links[0].stats.addr, "8a:3c:1d:77:20:5f");
  EXPECT_EQ(mld.links[0].stats.signal, -52);
  EXPECT_EQ(mld.links[1].id, 2u);
  EXPECT_EQ(mld.links[1].stats.addr, "8a:3c:1d:77:20:60");
  EXPECT_EQ(mld.links[1].stats.signal, -63);
  EXPECT_FALSE(st[1].mlo);
  EXPECT_EQ(st[1].stats.addr, std::nullopt);
}

TEST(ParseStationDump, OneLinkIsNotMlo) {
  auto st = parse_station_dump("Station 00:11:22:33:44:55 (on ap1)\n\tLink 0:\n\tLink 0:\n");
  ASSERT_EQ(st.size(), 1u);
  // The same id listed twice is one link, so repeated headings alone can never make a station MLO.
  EXPECT_EQ(st[0].links.size(), 1u);
  EXPECT_FALSE(st[0].mlo);
}

TEST(ApplyStationField, KeysAndConversions) {
  // One object is carried through the whole test, so several expectations depend on what earlier
  // calls left behind. Reordering the blocks can change their meaning.
  LinkStats t;
  apply_station_field(t, "  Signal ", " -61 [-63, -64] dBm ");
  EXPECT_EQ(t.signal, -61);
  EXPECT_EQ(t.chains, (std::vector<int32_t>{-63, -64}));
  apply_station_field(t, "SIGNAL", "-62 dBm");  // a reading without chains empties them
  EXPECT_EQ(t.signal, -62);
  EXPECT_TRUE(t.chains.empty());
  apply_station_field(t, "signal avg", "-59 [-60, -61] dBm");
  EXPECT_EQ(t.signal_avg, -59);
  // The chains of an average reading are dropped; only the "signal" key writes to chains.
  EXPECT_TRUE(t.chains.empty());

  apply_station_field(t, "tx bytes", "1000");
  EXPECT_EQ(t.tx_bytes, 1000u);
  // Unreadable text clears the 1000 stored just before, so a stale counter cannot pass for a
  // current one.
  apply_station_field(t, "tx bytes", "lots");
  EXPECT_EQ(t.tx_bytes, std::nullopt);
  apply_station_field(t, "tx bytes", "18446744073709551616");
  EXPECT_EQ(t.tx_bytes, std::nullopt);
  apply_station_field(t, "inactive time", "");
  EXPECT_EQ(t.inactive_ms, std::nullopt);
  // 4294967296 is 2^32, one more than a uint32_t can hold, so the weight becomes absent instead of
  // wrapping to 0.
  apply_station_field(t, "airtime weight", "4294967296");
  EXPECT_EQ(t.airtime_weight, std::nullopt);

  struct Auth {
    const char* value;
    // Only a lower-case "yes", after trimming, means true. Any other text in the table, even an
    // empty one, stores false and not an absent value.
    bool want;
  } auth[] = {{"yes", true}, {" yes\t", true}, {"Yes", false}, {"no", false}, {"", false}};
  for (const Auth& a : auth) {
    apply_station_field(t, "authorized", a.value);
    EXPECT_EQ(t.authorized, a.want) << a.value;
  }

  struct Expected {
    // The unit must be attached to the number in the first word: "433.2 Mbps" is refused, while
    // "12Mbps extra" gives 12.
    const char* value;
    std::optional<double> want;
  } expected[] = {{"433.2Mbps", 433.2}, {"433.2 Mbps", std::nullopt}, {"1.2.3Mbps", std::nullopt},
                  {"Mbps", std::nullopt}, {"12Mbps extra", 12.0}};
  for (const Expected& e : expected) {
    apply_station_field(t, "expected throughput", e.value);
    EXPECT_EQ(t.expected_mbps, e.want) << e.value;
  }

  struct Addr {
    const char* key;
    const char* value;
  } addrs[] = {{"addr", "02:00:00:00:00:01"},
               {"link addr", "02:00:00:00:00:02"},
               {"Link Address", "02:00:00:00:00:03"},
               {"\t\taddress", " 02:00:00:00:00:04 "}};
  for (const Addr& a : addrs) {
    apply_station_field(t, a.key, a.value);
    // All four key spellings write the same field, whatever their case or leading tabs.
    EXPECT_EQ(t.addr, std::string(trim_ws(a.value))) << a.key;
  }
  apply_station_field(t, "addresses", "02:00:00:00:00:05");
  // "addresses" is not a known key, so the address from the last loop round stays.
  EXPECT_EQ(t.addr, "02:00:00:00:00:04");
  apply_station_field(t, "tx bitrate", "");
  ASSERT_TRUE(t.tx_rate);  // present whatever the text
  EXPECT_EQ(t.tx_rate->raw, "");
  EXPECT_EQ(t.tx_rate->proto, "legacy");

  // Keys must match as a whole: neither a longer key nor one without its space may touch rx_bytes.
  LinkStats before = t;
  apply_station_field(t, "rx bytes misc", "5");
  apply_station_field(t, "rxbytes", "5");
  EXPECT_EQ(t.rx_bytes, before.rx_bytes);
}

TEST(ParseBitrate, Generations) {
  struct Case {
    const char* text;
    std::optional<double> mbps;
    std::optional<uint32_t> mcs, nss, width;
    // Text and not a number, because older rates say "short" while HE and EHT rates carry a figure
    // such as "0".
    std::optional<std::string> gi;
    const char* proto;
  } cases[] = {
      {"866.7 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 2", 866.7, 9u, 2u, 80u, "short", "ac"},
      // iw names no width for 20 MHz.
      {"54.0 MBit/s", 54.0, {}, {}, 20u, {}, "legacy"},
      {"1733.3 MBit/s VHT-MCS 9 80P80MHz short GI VHT-NSS 2", 1733.3, 9u, 2u, 160u, "short", "ac"},
      {"(unknown) 80P80MHz VHT-MCS 9 VHT-NSS 2", {}, 9u, 2u, 160u, {}, "ac"},
      {"4803.9 MBit/s 320MHz EHT-MCS 12 EHT-NSS 2 EHT-GI 0", 4803.9, 12u, 2u, 320u, "0", "be"},
      {"1200.9 MBit/s 80MHz HE-MCS 11 HE-NSS 2 HE-GI 0 HE-DCM 0", 1200.9, 11u, 2u, 80u, "0", "ax"},
      {"300.0 MBit/s MCS 15 40MHz short GI", 300.0, 15u, {}, 40u, "short", "n"},
      {"  72.2 MBit/s MCS 7  ", 72.2, 7u, {}, 20u, {}, "n"},
      {"802.11be link", {}, {}, {}, 20u, {}, "be"},
      {"802.11ax", {}, {}, {}, 20u, {}, "ax"},
      {"1.2.3 MBit/s", {}, {}, {}, 20u, {}, "legacy"},
      {"MBit/s", {}, {}, {}, 20u, {}, "legacy"},
      {"100 MBit/s EHT-MCS 99999999999 160MHz", 100.0, {}, {}, 160u, {}, "be"},
      {"", {}, {}, {}, 20u, {}, "legacy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rate r = parse_bitrate(c.text);
    EXPECT_EQ(r.raw, std::string(trim_ws(c.text)));
    EXPECT_EQ(r.mbps, c.mbps);
    EXPECT_EQ(r.mcs, c.mcs);
    EXPECT_EQ(r.nss, c.nss);
    // Without a width in the text the result is 20, even for empty input. 80P80MHz counts as 160,
    // the sum of its two halves.
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.gi, c.gi);
    // The generation comes from the words in the text, not from a readable index: "EHT-MCS
    // 99999999999" has no usable mcs but is still "be".
    EXPECT_EQ(r.proto, c.proto);
  }
}

TEST(ParseSignal, ValueAndChains) {
  struct Case {
    const char* text;
    // Value and chains are read independently: "-99999999999 [-51] dBm" loses the value but keeps
    // the chain. Within the brackets, dashes, blanks and oversized numbers are skipped one by one,
    // whereas a word such as "x" discards the whole list.
    SignalReading want;
  } cases[] = {
      {"-48 [-51, -52] dBm", {-48, {-51, -52}}},
      {"  -48[-51,-52,-55,-60]", {-48, {-51, -52, -55, -60}}},
      {"-48 dBm", {-48, {}}},
      {"-48 [-51, -, , -52] dBm", {-48, {-51, -52}}},
      {"-48 [-51, x] dBm", {-48, {}}},  // not a chain list at all
      {"-48 [] dBm", {-48, {}}},
      {"-99999999999 [-51] dBm", {std::nullopt, {-51}}},
      {"-48 [-51, 99999999999]", {-48, {-51}}},
      {"12", {12, {}}},
      {"dBm -48", {std::nullopt, {}}},
      {"", {std::nullopt, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_signal(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace corvane
