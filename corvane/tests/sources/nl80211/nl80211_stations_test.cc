// nl80211 station dump: rate and station-info attributes, MLO links, merging
// of split station messages, and the dump over a canned socket.
#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <random>
#include <string>
#include <vector>

#include "nl80211.h"
#include "nl80211_fixture.h"
#include "nl80211_internal.h"
#include "util.h"

namespace corvane {
namespace {

using namespace nltest;

// MAC stands for two things, set by nesting: beside STA_INFO at the top level it is the station's
// address, inside a link entry it is that link's own address.
constexpr uint16_t MAC = NL80211_ATTR_MAC;
constexpr uint16_t STA_INFO = NL80211_ATTR_STA_INFO;
constexpr uint16_t MLO_LINKS = NL80211_ATTR_MLO_LINKS;
constexpr uint16_t LINK_ID = NL80211_ATTR_MLO_LINK_ID;

// Only the last byte varies, so stations built from these addresses sort by that byte alone.
Bytes mac_bytes(uint8_t last) { return {0x02, 0x11, 0x22, 0x33, 0x44, last}; }
// The temporary from mac_bytes lives until the end of the full expression, so the span is valid
// while mac_text runs. Splitting this into a stored span and a later call would leave the span
// dangling. The count must be 6 to match the fixed extent.
std::string mac_str(uint8_t last) { return mac_text(std::span<const uint8_t, 6>(mac_bytes(last).data(), 6)); }

// Builds a complete station-info nest with a single 32-bit counter. The tests put it at station
// level and at link level, with different values, to see which message or link a result came from.
Bytes rx_bytes_info(uint32_t v) { return nest(STA_INFO, {attr(NL80211_STA_INFO_RX_BYTES, u32(v))}); }

// The entry's own attribute type is 1 for each link, so it cannot tell links apart; the id has to
// come from a LINK_ID attribute among the children.
Bytes link_entry(std::initializer_list<Bytes> attrs) { return attr(1, cat(attrs)); }

// The second address checks that small bytes keep their leading zero: 0x0F must give "0f", not
// "f".
TEST(NlMacText, LowerCaseHexWithColons) {
  const uint8_t b[6] = {0xA4, 0x83, 0xE7, 0x10, 0x20, 0x30};
  EXPECT_EQ(mac_text(b), "a4:83:e7:10:20:30");
  const uint8_t z[6] = {0, 0, 0, 0, 0, 0x0F};
  EXPECT_EQ(mac_text(z), "00:00:00:00:00:0f");
}

// ---- rates ----

struct RateWant {
  // The raw text has a fixed shape: "-" replaces a missing bitrate, and the MCS and NSS parts are
  // left out when those values are absent.
  std::string raw;
  std::optional<double> mbps;
  std::optional<uint32_t> mcs, nss;
  // Not optional, unlike its neighbours: a rate has a width even when no width attribute came, and
  // then it is 20.
  uint32_t width;
  std::optional<std::string> gi;
  std::string proto;
};

// Uses EXPECT checks throughout, so one bad case reports each field that differs and the table
// goes on to the next case.
void expect_rate(const Rate& r, const RateWant& w, const char* name) {
  EXPECT_EQ(r.raw, w.raw) << name;
  EXPECT_EQ(r.mbps, w.mbps) << name;
  EXPECT_EQ(r.mcs, w.mcs) << name;
  EXPECT_EQ(r.nss, w.nss) << name;
  // Wrapping the wanted width makes an absent r.width a mismatch instead of something to
  // dereference.
  EXPECT_EQ(r.width, std::optional<uint32_t>(w.width)) << name;
  EXPECT_EQ(r.gi, w.gi) << name;
  EXPECT_EQ(r.proto, w.proto) << name;
}

TEST(NlRateInfo, Table) {
  using std::nullopt;
  struct Case {
    const char* name;
    // The bare attribute sequence, without the header of the bitrate attribute that encloses it in
    // a station message.
    Bytes in;
    RateWant want;
  };
  // Bitrates count tenths of a MBit/s, so 865 reads as 86.5. The width attribute has no payload;
  // its presence alone selects 80 MHz.
  const Bytes vht = cat({attr(NL80211_RATE_INFO_BITRATE32, u32(865)), attr(NL80211_RATE_INFO_VHT_MCS, u8(9)),
                         attr(NL80211_RATE_INFO_VHT_NSS, u8(1)), attr(NL80211_RATE_INFO_80_MHZ_WIDTH, {})});
  // The MCS attribute picks the protocol, even when its payload is empty: an empty EHT MCS gives
  // "be" with no mcs, while an EHT guard interval beside a VHT MCS leaves "ac". A 32-bit bitrate
  // beats the 16-bit one in either order, and a too short one clears the rate, whereas a short
  // 16-bit one changes nothing. In the last case 160 is replaced by 40, and the forged length 2,
  // less than the 4-byte header, ends the walk before 320 can count.
  const Case cases[] = {
      {"empty", {}, {"- MBit/s 20MHz", nullopt, nullopt, nullopt, 20, nullopt, "legacy"}},
      {"vht", vht, {"86.5 MBit/s 80MHz MCS 9 NSS 1", 86.5, 9, 1, 80, nullopt, "ac"}},
      {"vht with eht gi", cat({vht, attr(NL80211_RATE_INFO_EHT_GI, u8(0))}),
       {"86.5 MBit/s 80MHz MCS 9 NSS 1", 86.5, 9, 1, 80, "0", "ac"}},
      {"eht 320",
       cat({attr(NL80211_RATE_INFO_BITRATE32, u32(57648)), attr(NL80211_RATE_INFO_EHT_MCS, u8(13)),
            attr(NL80211_RATE_INFO_EHT_NSS, u8(2)), attr(NL80211_RATE_INFO_320_MHZ_WIDTH, {}),
            attr(NL80211_RATE_INFO_EHT_GI, u8(1))}),
       {"5764.8 MBit/s 320MHz MCS 13 NSS 2", 5764.8, 13, 2, 320, "1", "be"}},
      {"he 160 gi 2",
       cat({attr(NL80211_RATE_INFO_HE_MCS, u8(11)), attr(NL80211_RATE_INFO_160_MHZ_WIDTH, {}),
            attr(NL80211_RATE_INFO_HE_GI, u8(2))}),
       {"- MBit/s 160MHz MCS 11", nullopt, 11, nullopt, 160, "2", "ax"}},
      {"ht short gi 40",
       cat({attr(NL80211_RATE_INFO_BITRATE, u16(1500)), attr(NL80211_RATE_INFO_MCS, u8(7)),
            attr(NL80211_RATE_INFO_40_MHZ_WIDTH, {}), attr(NL80211_RATE_INFO_SHORT_GI, {})}),
       {"150.0 MBit/s 40MHz MCS 7", 150.0, 7, nullopt, 40, "short", "n"}},
      {"16-bit rate does not override 32-bit",
       cat({attr(NL80211_RATE_INFO_BITRATE32, u32(100000)), attr(NL80211_RATE_INFO_BITRATE, u16(60))}),
       {"10000.0 MBit/s 20MHz", 10000.0, nullopt, nullopt, 20, nullopt, "legacy"}},
      {"32-bit rate overrides 16-bit",
       cat({attr(NL80211_RATE_INFO_BITRATE, u16(60)), attr(NL80211_RATE_INFO_BITRATE32, u32(65))}),
       {"6.5 MBit/s 20MHz", 6.5, nullopt, nullopt, 20, nullopt, "legacy"}},
      {"short 32-bit rate clears",
       cat({attr(NL80211_RATE_INFO_BITRATE, u16(60)), attr(NL80211_RATE_INFO_BITRATE32, u16(65))}),
       {"- MBit/s 20MHz", nullopt, nullopt, nullopt, 20, nullopt, "legacy"}},
      {"short 16-bit rate ignored", attr(NL80211_RATE_INFO_BITRATE, u8(60)),
       {"- MBit/s 20MHz", nullopt, nullopt, nullopt, 20, nullopt, "legacy"}},
      {"empty mcs and nss and gi",
       cat({attr(NL80211_RATE_INFO_SHORT_GI, {}), attr(NL80211_RATE_INFO_EHT_MCS, {}),
            attr(NL80211_RATE_INFO_EHT_NSS, {}), attr(NL80211_RATE_INFO_EHT_GI, {})}),
       {"- MBit/s 20MHz", nullopt, nullopt, nullopt, 20, nullopt, "be"}},
      {"80p80 and ignored 10 MHz, dcm, ru",
       cat({attr(NL80211_RATE_INFO_80P80_MHZ_WIDTH, {}), attr(NL80211_RATE_INFO_10_MHZ_WIDTH, {}),
            attr(NL80211_RATE_INFO_HE_DCM, u8(1)), attr(NL80211_RATE_INFO_HE_RU_ALLOC, u8(3)),
            attr(22, u8(5)), attr(40, u8(5))}),
       {"- MBit/s 160MHz", nullopt, nullopt, nullopt, 160, nullopt, "legacy"}},
      {"later width wins; walk stops at bad length",
       cat({attr(NL80211_RATE_INFO_160_MHZ_WIDTH, {}), attr(NL80211_RATE_INFO_40_MHZ_WIDTH, {}),
            forged_attr(2, NL80211_RATE_INFO_320_MHZ_WIDTH, {0, 0, 0, 0})}),
       {"- MBit/s 40MHz", nullopt, nullopt, nullopt, 40, nullopt, "legacy"}},
  };
  for (const Case& c : cases) expect_rate(parse_rate_info(c.in), c.want, c.name);
}

// ---- station info ----

TEST(NlStaInfo, ReadsEveryKnownField) {
  // Values are picked to expose narrowing: 5'000'000'000 does not fit in 32 bits, and the transmit
  // counter is the largest 64-bit value. The signals are negative, so a missing sign extension
  // would show as well. The chain list has an empty entry between two good ones.
  const Bytes in = cat({
      attr(NL80211_STA_INFO_INACTIVE_TIME, u32(120)),
      attr(NL80211_STA_INFO_SIGNAL, s8(-52)),
      attr(NL80211_STA_INFO_SIGNAL_AVG, s8(-55)),
      attr(NL80211_STA_INFO_TX_BITRATE, attr(NL80211_RATE_INFO_BITRATE32, u32(865))),
      attr(NL80211_STA_INFO_RX_BITRATE, attr(NL80211_RATE_INFO_HE_MCS, u8(5))),
      attr(NL80211_STA_INFO_RX_PACKETS, u32(1000)),
      attr(NL80211_STA_INFO_TX_PACKETS, u32(2000)),
      attr(NL80211_STA_INFO_TX_RETRIES, u32(30)),
      attr(NL80211_STA_INFO_TX_FAILED, u32(4)),
      attr(NL80211_STA_INFO_CONNECTED_TIME, u32(3600)),
      attr(NL80211_STA_INFO_RX_BYTES64, u64(5'000'000'000)),
      attr(NL80211_STA_INFO_TX_BYTES64, u64(0xFFFF'FFFF'FFFF'FFFF)),
      nest(NL80211_STA_INFO_CHAIN_SIGNAL, {attr(0, s8(-50)), attr(1, {}), attr(1, s8(-60))}),
      attr(NL80211_STA_INFO_EXPECTED_THROUGHPUT, u32(654321)),
      attr(NL80211_STA_INFO_RX_DROP_MISC, u64(17)),
      attr(NL80211_STA_INFO_RX_DURATION, u64(123456789)),
      attr(NL80211_STA_INFO_TX_DURATION, u64(987654321)),
      attr(NL80211_STA_INFO_AIRTIME_WEIGHT, u16(256)),
      // present in real dumps but not part of these statistics
      attr(NL80211_STA_INFO_BEACON_LOSS, u32(9)),
      attr(NL80211_STA_INFO_STA_FLAGS, u64(3)),
  });
  const LinkStats s = parse_sta_info(in);
  EXPECT_EQ(s.inactive_ms, 120u);
  EXPECT_EQ(s.signal, -52);
  EXPECT_EQ(s.signal_avg, -55);
  ASSERT_TRUE(s.tx_rate);
  EXPECT_EQ(s.tx_rate->raw, "86.5 MBit/s 20MHz");
  ASSERT_TRUE(s.rx_rate);
  EXPECT_EQ(s.rx_rate->proto, "ax");
  EXPECT_EQ(s.rx_pkts, 1000u);
  EXPECT_EQ(s.tx_pkts, 2000u);
  EXPECT_EQ(s.tx_retries, 30u);
  EXPECT_EQ(s.tx_failed, 4u);
  EXPECT_EQ(s.connected_s, 3600u);
  EXPECT_EQ(s.rx_bytes, 5'000'000'000u);
  EXPECT_EQ(s.tx_bytes, 0xFFFF'FFFF'FFFF'FFFFu);
  // The empty chain entry is dropped without leaving a gap, so positions in this list need not
  // match the attribute types of the chains.
  EXPECT_EQ(s.chains, (std::vector<int32_t>{-50, -60}));
  // An exact comparison of doubles. It holds when 654321 is divided by 1000.0, which rounds to the
  // same double as the literal; multiplying by 0.001 need not.
  EXPECT_EQ(s.expected_mbps, 654.321);
  EXPECT_EQ(s.rx_drop, 17u);
  EXPECT_EQ(s.rx_airtime_us, 123456789u);
  EXPECT_EQ(s.tx_airtime_us, 987654321u);
  EXPECT_EQ(s.airtime_weight, 256u);
  // Never filled from nl80211.
  EXPECT_FALSE(s.beacon_loss || s.authorized || s.snr || s.mbps_tx || s.mbps_rx ||
               s.retry_pct || s.addr);
}

TEST(NlStaInfo, SixtyFourBitByteCounterWinsInEitherOrder) {
  struct Case {
    const char* name;
    Bytes in;
    std::optional<uint64_t> rx;
  };
  using N = std::optional<uint64_t>;
  // 1ull << 33 cannot be held in 32 bits, so the result shows which counter was used. Among 32-bit
  // counters the first readable one stays, unlike most fields, where a later one replaces it. A
  // short 64-bit counter still takes precedence: it clears the 5 read before it and leaves no
  // value.
  const Case cases[] = {
      {"32 then 64", cat({attr(NL80211_STA_INFO_RX_BYTES, u32(5)), attr(NL80211_STA_INFO_RX_BYTES64, u64(1ull << 33))}),
       1ull << 33},
      {"64 then 32", cat({attr(NL80211_STA_INFO_RX_BYTES64, u64(1ull << 33)), attr(NL80211_STA_INFO_RX_BYTES, u32(5))}),
       1ull << 33},
      {"32 only", attr(NL80211_STA_INFO_RX_BYTES, u32(0xFFFFFFFF)), 0xFFFFFFFFull},
      {"first 32 kept", cat({attr(NL80211_STA_INFO_RX_BYTES, u32(5)), attr(NL80211_STA_INFO_RX_BYTES, u32(6))}), 5},
      {"short 32 leaves room for the next",
       cat({attr(NL80211_STA_INFO_RX_BYTES, u16(5)), attr(NL80211_STA_INFO_RX_BYTES, u32(6))}), 6},
      {"short 64 clears", cat({attr(NL80211_STA_INFO_RX_BYTES, u32(5)), attr(NL80211_STA_INFO_RX_BYTES64, u32(7))}), N{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_sta_info(c.in).rx_bytes, c.rx) << c.name;
    // the transmit counter follows the same rule
    Bytes tx = c.in;
    // Turns the receive case into a transmit case by patching attribute types in a copy. The
    // payload views point into c.in, so their offsets fit tx too. The type sits two bytes before
    // the payload: a first payload at offset 4 has its type at offset 2. Writing one byte is
    // enough because these types are below 256 and the fixtures are little-endian.
    for (const NlAttr& a : attr_walk(c.in)) {
      const size_t at = static_cast<size_t>(a.payload.data() - c.in.data()) - 2;
      tx[at] = static_cast<uint8_t>(a.type == NL80211_STA_INFO_RX_BYTES ? NL80211_STA_INFO_TX_BYTES
                                                                        : NL80211_STA_INFO_TX_BYTES64);
    }
    EXPECT_EQ(parse_sta_info(tx).tx_bytes, c.rx) << c.name << " (tx)";
  }
}

TEST(NlStaInfo, ShortFieldsAreAbsentAndLaterOnesReplace) {
  // Repeated attributes are the point here: a later value replaces the earlier one, and a later
  // unreadable one removes it. The chain list is replaced as a whole, so -70 is gone instead of
  // being joined by -71 and -72. The value -128 is the lowest an int8_t can hold and must not be
  // taken for a missing signal.
  const LinkStats s = parse_sta_info(cat({
      attr(NL80211_STA_INFO_INACTIVE_TIME, u32(10)),
      attr(NL80211_STA_INFO_INACTIVE_TIME, u16(20)),  // short: clears
      attr(NL80211_STA_INFO_SIGNAL, s8(-40)),
      attr(NL80211_STA_INFO_SIGNAL, {}),
      attr(NL80211_STA_INFO_SIGNAL_AVG, s8(-128)),
      attr(NL80211_STA_INFO_TX_PACKETS, u8(1)),
      attr(NL80211_STA_INFO_CONNECTED_TIME, u32(1)),
      attr(NL80211_STA_INFO_CONNECTED_TIME, u32(2)),
      attr(NL80211_STA_INFO_EXPECTED_THROUGHPUT, u16(1)),
      attr(NL80211_STA_INFO_RX_DURATION, u32(1)),
      attr(NL80211_STA_INFO_AIRTIME_WEIGHT, u8(1)),
      nest(NL80211_STA_INFO_CHAIN_SIGNAL, {attr(0, s8(-70))}),
      nest(NL80211_STA_INFO_CHAIN_SIGNAL, {attr(0, s8(-71)), attr(1, s8(-72))}),
      attr(NL80211_STA_INFO_TX_BITRATE, {}),
  }));
  EXPECT_FALSE(s.inactive_ms);
  EXPECT_FALSE(s.signal);
  EXPECT_EQ(s.signal_avg, -128);
  EXPECT_FALSE(s.tx_pkts);
  EXPECT_EQ(s.connected_s, 2u);
  EXPECT_FALSE(s.expected_mbps);
  EXPECT_FALSE(s.rx_airtime_us);
  EXPECT_FALSE(s.airtime_weight);
  EXPECT_EQ(s.chains, (std::vector<int32_t>{-71, -72}));
  ASSERT_TRUE(s.tx_rate);  // an empty rate is still a rate
  EXPECT_EQ(s.tx_rate->raw, "- MBit/s 20MHz");
  EXPECT_FALSE(s.rx_rate);

  // Three bytes cannot hold a 4-byte attribute header, so the walk yields nothing and the fields
  // stay absent.
  const LinkStats none = parse_sta_info(Bytes{1, 2, 3});
  EXPECT_FALSE(none.inactive_ms || none.rx_bytes || none.signal || none.tx_rate);
}

// ---- reply payloads to stations ----

TEST(NlStationPayloads, SplitClientBecomesOneRecord) {
  // Two messages with the same address are parts of one client. The second has no station info,
  // which must not erase the 100 from the first, and its link 1 joins link 0 instead of replacing
  // the list.
  const std::vector<NlBytes> payloads = {
      cat({attr(MAC, mac_bytes(1)), rx_bytes_info(100),
           nest(MLO_LINKS, {link_entry({attr(LINK_ID, u8(0)), attr(MAC, mac_bytes(0xA0)),
                                        rx_bytes_info(60)})})}),
      cat({attr(MAC, mac_bytes(1)),
           nest(MLO_LINKS, {link_entry({attr(LINK_ID, u8(1)), rx_bytes_info(40)})})}),
  };
  auto st = stations_from_payloads(payloads);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].mac, mac_str(1));
  ASSERT_TRUE(st[0].info);
  EXPECT_EQ(st[0].info->rx_bytes, 100u);
  ASSERT_EQ(st[0].links.size(), 2u);
  EXPECT_EQ(st[0].links[0].id, 0u);
  EXPECT_EQ(st[0].links[0].stats.addr, mac_str(0xA0));
  EXPECT_EQ(st[0].links[0].stats.rx_bytes, 60u);
  EXPECT_EQ(st[0].links[1].id, 1u);
  // The address belongs to a link, not to the client, so link 1 must not inherit the client's or
  // link 0's address.
  EXPECT_FALSE(st[0].links[1].stats.addr);
  EXPECT_EQ(st[0].links[1].stats.rx_bytes, 40u);
}

TEST(NlStationPayloads, LaterValuesWinWithinOneDump) {
  // Counters are replaced, never summed: station bytes go 1, 2, 3 and end at 3, and link 2 goes
  // from 10 to 20. Link 1 is missing from the second message and keeps its 11. The ids arrive as
  // 2, 1, 2, 0, so the result must also be sorted.
  const std::vector<NlBytes> payloads = {
      cat({attr(MAC, mac_bytes(1)), rx_bytes_info(1),
           nest(MLO_LINKS, {link_entry({attr(LINK_ID, u8(2)), rx_bytes_info(10)}),
                            link_entry({attr(LINK_ID, u8(1)), rx_bytes_info(11)})})}),
      cat({attr(MAC, mac_bytes(1)), rx_bytes_info(2), rx_bytes_info(3),
           nest(MLO_LINKS, {link_entry({attr(LINK_ID, u8(2)), rx_bytes_info(20)})}),
           // a second links attribute adds to the first
           nest(MLO_LINKS, {link_entry({attr(LINK_ID, u8(0))})})}),
  };
  auto st = stations_from_payloads(payloads);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].info->rx_bytes, 3u);
  ASSERT_EQ(st[0].links.size(), 3u);
  EXPECT_EQ(st[0].links[0].id, 0u);
  EXPECT_FALSE(st[0].links[0].stats.rx_bytes);  // a link without info has empty stats
  EXPECT_EQ(st[0].links[1].stats.rx_bytes, 11u);
  EXPECT_EQ(st[0].links[2].id, 2u);
  EXPECT_EQ(st[0].links[2].stats.rx_bytes, 20u);
}

TEST(NlStationPayloads, SortedByMacWithLinksById) {
  // Both the stations and the links of the first one arrive out of order. Id 0x1F checks that the
  // whole byte is kept: cut to four bits it would come out as 15, not 31.
  const std::vector<NlBytes> payloads = {
      cat({attr(MAC, mac_bytes(0xFF)),
           nest(MLO_LINKS, {link_entry({attr(LINK_ID, u8(14))}), link_entry({attr(LINK_ID, u8(3))}),
                            link_entry({attr(LINK_ID, u8(0x1F))})})}),
      attr(MAC, mac_bytes(0x0A)),
      attr(MAC, mac_bytes(0x10)),
  };
  auto st = stations_from_payloads(payloads);
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0].mac, mac_str(0x0A));
  EXPECT_EQ(st[1].mac, mac_str(0x10));
  EXPECT_EQ(st[2].mac, mac_str(0xFF));
  // A station sent with only an address has no info at all, which differs from an info whose
  // fields are all absent.
  EXPECT_FALSE(st[0].info);
  EXPECT_TRUE(st[0].links.empty());
  ASSERT_EQ(st[2].links.size(), 3u);
  EXPECT_EQ(st[2].links[0].id, 3u);
  EXPECT_EQ(st[2].links[1].id, 14u);
  EXPECT_EQ(st[2].links[2].id, 31u);
}

TEST(NlStationPayloads, MalformedPartsAreSkipped) {
  struct Case {
    const char* name;
    Bytes payload;
    size_t stations;
    // Links expected on the first station; not looked at when no station is expected.
    size_t links;
  };
  // A link entry needs at least 8 payload bytes. A LINK_ID attribute with one byte takes 4 for the
  // header, 1 for the value and 3 for padding, which is exactly 8, so the minimal entry is kept. A
  // bad link costs only that link, but a bad station address costs the station. The forged length
  // 200 runs past the end of the data and stops the walk, yet the address read before it still
  // counts.
  const Case cases[] = {
      {"no payloads at all", {}, 0, 0},
      {"short mac drops station", cat({attr(MAC, {1, 2, 3, 4, 5}), rx_bytes_info(1)}), 0, 0},
      {"later short mac unsets", cat({attr(MAC, mac_bytes(1)), attr(MAC, {1})}), 0, 0},
      {"long mac uses six bytes", attr(MAC, cat({mac_bytes(1), Bytes{9, 9}})), 1, 0},
      {"link id without payload", cat({attr(MAC, mac_bytes(1)),
                                       nest(MLO_LINKS, {link_entry({attr(LINK_ID, {}), rx_bytes_info(1)})})}),
       1, 0},
      {"link without id", cat({attr(MAC, mac_bytes(1)), nest(MLO_LINKS, {link_entry({rx_bytes_info(1)})})}), 1, 0},
      {"entry shorter than 8", cat({attr(MAC, mac_bytes(1)), nest(MLO_LINKS, {attr(1, u8(0)), attr(1, {})})}),
       1, 0},
      {"links attribute shorter than 8", cat({attr(MAC, mac_bytes(1)), attr(MLO_LINKS, {0, 0, 0})}), 1, 0},
      {"minimal entry with an id kept",
       cat({attr(MAC, mac_bytes(1)), nest(MLO_LINKS, {attr(1, attr(LINK_ID, u8(7)))})}), 1, 1},
      {"link mac short", cat({attr(MAC, mac_bytes(1)),
                              nest(MLO_LINKS, {link_entry({attr(LINK_ID, u8(1)), attr(MAC, {1, 2})})})}),
       1, 1},
      {"bad attribute ends the walk after mac",
       cat({attr(MAC, mac_bytes(1)), forged_attr(200, STA_INFO, {0, 0, 0, 0})}), 1, 0},
  };
  for (const Case& c : cases) {
    std::vector<NlBytes> payloads;
    // An empty payload here means an empty list of messages, not a list holding one empty message.
    if (!c.payload.empty()) payloads.push_back(c.payload);
    auto st = stations_from_payloads(payloads);
    // Must be an ASSERT: the checks below index st[0].
    ASSERT_EQ(st.size(), c.stations) << c.name;
    if (c.stations) {
      EXPECT_EQ(st[0].links.size(), c.links) << c.name;
      if (c.links) {
        // No case that keeps a link gives it a full six-byte address, so one check fits them all;
        // a short address is dropped without dropping the link.
        EXPECT_FALSE(st[0].links[0].stats.addr) << c.name;
      }
    }
  }
}

TEST(NlStationPayloads, EveryTruncationIsSafe) {
  // A realistic MLO station message cut at every length (the reader runs
  // under the sanitizers in CI: any out-of-bounds read shows up there).
  const Bytes whole = cat({
      attr(NL80211_ATTR_IFINDEX, u32(5)),
      attr(MAC, mac_bytes(1)),
      nest(STA_INFO, {attr(NL80211_STA_INFO_RX_BYTES64, u64(9)),
                      nest(NL80211_STA_INFO_TX_BITRATE, {attr(NL80211_RATE_INFO_BITRATE32, u32(865)),
                                                          attr(NL80211_RATE_INFO_EHT_MCS, u8(9))}),
                      nest(NL80211_STA_INFO_CHAIN_SIGNAL, {attr(0, s8(-50)), attr(1, s8(-51))})}),
      nest(MLO_LINKS, {link_entry({attr(LINK_ID, u8(1)), attr(MAC, mac_bytes(0xB1)),
                                   nest(STA_INFO, {attr(NL80211_STA_INFO_SIGNAL, s8(-60))})})}),
  });
  // Runs from the empty message up to and including the full one. For a cut message only the upper
  // bound of one station is checked, since what survives depends on where the cut falls. The exact
  // values are checked at full length, which proves that the input was valid to begin with.
  for (size_t n = 0; n <= whole.size(); ++n) {
    auto st = stations_from_payloads({NlBytes(whole.begin(), whole.begin() + n)});
    ASSERT_LE(st.size(), 1u);
    if (n == whole.size()) {
      ASSERT_EQ(st.size(), 1u);
      ASSERT_EQ(st[0].links.size(), 1u);
      EXPECT_EQ(st[0].links[0].stats.signal, -60);
      EXPECT_EQ(st[0].links[0].stats.addr, mac_str(0xB1));
      EXPECT_EQ(st[0].info->tx_rate->proto, "be");
    }
  }
}

TEST(NlStationPayloads, DamagedDumpsKeepTheResultInvariants) {
  // Random byte damage to a two-station dump (headers and nested lengths
  // alike): the dump either fails with a message or yields unique stations
  // in mac order with links in id order.
  const uint16_t fam = 0x1c;
  // The sequence number is 2 because the socket below starts at 1 and the request takes the next
  // number.
  auto station = [&](uint8_t last) {
    return msg(fam, 2, cat({attr(MAC, mac_bytes(last)), rx_bytes_info(last),
                            nest(MLO_LINKS, {link_entry({attr(LINK_ID, u8(2)), rx_bytes_info(1)}),
                                             link_entry({attr(LINK_ID, u8(1)), attr(MAC, mac_bytes(7))})})}));
  };
  // Station 5 comes twice with 4 in between, so even the undamaged dump needs both merging and
  // sorting: the result is 4, then 5, each with links 1 and 2.
  const Bytes whole = cat({station(5), station(4), station(5), done_msg(2)});
  // The fixed seed makes a failing round repeatable. The engine's output is set by the C++
  // standard, and plain remainders are used instead of library distributions, whose results may
  // differ between implementations.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    Bytes d = whole;
    const int hits = 1 + static_cast<int>(rng() % 4);
    // Since C++17 the right side of an assignment is evaluated first, so the new byte is drawn
    // before its position. Reordering the draws would change the damage in each round. Hits may
    // land on the same byte or write the value already there.
    for (int h = 0; h < hits; ++h) d[rng() % d.size()] = static_cast<uint8_t>(rng());
    std::vector<Bytes> sent;
    // Damage can destroy the closing message. The canned queue then answers the next receive with
    // a time-out code instead of blocking the test.
    NlSocket s = canned_socket(sent, {d}, 1, fam);
    auto r = dump_stations(s, 1);
    if (!r) {
      EXPECT_FALSE(r.error().empty());
      continue;
    }
    // Strictly less covers order and uniqueness in one check. Starting at 1 lets empty and
    // single-element results pass without a special case.
    for (size_t i = 1; i < r->size(); ++i) ASSERT_LT((*r)[i - 1].mac, (*r)[i].mac) << round;
    for (const NlStation& st : *r) {
      for (size_t i = 1; i < st.links.size(); ++i) ASSERT_LT(st.links[i - 1].id, st.links[i].id) << round;
    }
  }
}

// ---- the dump over a socket ----

TEST(NlDumpStations, SendsTheDumpRequestAndReadsAllDatagrams) {
  // Declared before the socket because the transport keeps a pointer to it.
  std::vector<Bytes> sent;
  const uint16_t fam = 0x1c;
  // Starting at 4 makes the request number 5, which the replies must carry. The first datagram has
  // no closing message, so the reader has to receive again, and the higher address comes first to
  // require sorting.
  NlSocket s = canned_socket(
      sent,
      {cat({msg(fam, 5, cat({attr(MAC, mac_bytes(9)), rx_bytes_info(1)}), NL80211_CMD_NEW_STATION)}),
       cat({msg(fam, 5, attr(MAC, mac_bytes(3)), NL80211_CMD_NEW_STATION), done_msg(5)})},
      4, fam);
  // Four different bytes in the interface index make a wrong byte order visible in the request.
  auto r = dump_stations(s, 0x01020304);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].mac, mac_str(3));
  EXPECT_EQ((*r)[1].mac, mac_str(9));
  ASSERT_EQ(sent.size(), 1u);
  // Spelled out byte by byte, so a change to the request cannot hide behind a shared encoder. The
  // length 32 is 16 for the netlink header, 4 for the generic one, 8 for the interface index and 4
  // for an attribute with no payload. The flags 0x301 combine request and dump.
  EXPECT_EQ(sent[0], cat({u32(32), u16(fam), u16(0x301), u32(5), u32(0), Bytes{17, 1, 0, 0},
                          Bytes{8, 0, 3, 0, 0x04, 0x03, 0x02, 0x01}, Bytes{4, 0, 0x6F, 0x01}}));
}

TEST(NlDumpStations, EmptyDumpAndFailure) {
  std::vector<Bytes> sent;
  // A closing message with no stations before it is a success with an empty list, so callers can
  // tell an idle interface from a failed dump.
  NlSocket empty = canned_socket(sent, {done_msg(2)}, 1, 0x1c);
  auto r = dump_stations(empty, 3);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());

  // The error follows a good station in the same datagram. The whole dump must fail and not return
  // the part already read.
  NlSocket failing = canned_socket(sent, {cat({msg(0x1c, 2, attr(MAC, mac_bytes(1))), error_msg(2, -19)})},
                                   1, 0x1c);
  auto f = dump_stations(failing, 3);
  ASSERT_FALSE(f);
  // The kernel sends the code negated, so -19 on the wire is reported with the text for 19.
  EXPECT_EQ(f.error(), os_error_text(19));
}

}  // namespace
}  // namespace corvane
