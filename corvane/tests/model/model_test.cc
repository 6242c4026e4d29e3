/*
 * Checks the JSON text rendered from hand-built Snapshot values, plus the frequency limits of the
 * band labels. The small document is compared with its full text in both layouts, while the full
 * one is mostly parsed back and inspected by key and value. Raw text searches cover what parsing
 * would hide, such as number forms and the place of a key. A field added to a record needs its key
 * in the expected lists here, at the position where it is written.
 */
#include "model.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "util.h"

namespace corvane {
namespace {

using ordered = nlohmann::ordered_json;

// Relies on ordered_json keeping keys in the order of the text; plain nlohmann::json would sort
// them, and the order checks would mean nothing.
std::vector<std::string> keys_of(const ordered& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Statistics keys shared by stations and links, in output order. Each record's own keys go in
// front of them.
const std::vector<std::string> kLinkStatsKeys = {
    "addr",        "signal",        "signal_avg",    "chains",     "tx_rate",     "rx_rate",
    "tx_bytes",    "rx_bytes",      "tx_pkts",       "rx_pkts",    "tx_retries",  "tx_failed",
    "rx_drop",     "beacon_loss",   "inactive_ms",   "connected_s", "authorized", "expected_mbps",
    "airtime_weight", "tx_airtime_us", "rx_airtime_us", "mbps_tx",  "mbps_rx",     "retry_pct",
    "snr"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Leaves ts and plan at their defaults, which the tests expect to appear as 0.0 and null.
Snapshot initial_document() {
  Snapshot s;
  s.host = "ap";
  s.interval = 2.0;
  s.errors = {"waiting for first sample"};
  // Positional values: enabled, dry_run, airtime_auto, steer_auto.
  s.control = ControlState{true, false, false, true};
  return s;
}

// A document with every kind of record and both present and absent values.
Snapshot full_document() {
  Snapshot s;
  s.ts = 1700000000.5;
  s.host = "ap";
  s.demo = true;
  s.interval = 1.5;
  s.errors = {"iw dev: timed out"};

  Radio with_freq;
  with_freq.iface = "wlan0";
  with_freq.phy = "phy0";
  with_freq.link = 2;
  with_freq.freq = 5955;
  with_freq.band = "6G";
  with_freq.txpower = 23.0;
  with_freq.noise = -92;
  with_freq.busy_pct = 12.5;
  with_freq.stations = 3;
  with_freq.history_key = "chan:wlan0:5955:busy";
  with_freq.eht = true;
  // Only the interface is set, so this radio shows how absent values are written.
  Radio no_freq;
  no_freq.iface = "wlan1";
  s.radios = {with_freq, no_freq};

  Station linked;
  linked.mac = "aa:bb:cc:dd:ee:01";
  linked.iface = "wlan0";
  linked.phy = "phy0";
  linked.mlo = true;
  // Link 0 at 2437 gets the label 2.4G and link 2 at 5955 gets 6G, so ids and bands differ between
  // the two entries.
  for (uint32_t id : {0u, 2u}) {
    StationLink l;
    l.id = id;
    l.freq = id == 0 ? 2437u : 5955u;
    l.band = band_label(l.freq);
    l.channel = id == 0 ? 6u : 1u;
    l.stats.signal = -40;
    l.stats.tx_rate = Rate{"2882.4 MBit/s", 2882.4, 11, 2, 320, "0.8", "be"};
    // The largest 64-bit value would lose digits if the renderer passed it through a double.
    l.stats.tx_bytes = std::numeric_limits<uint64_t>::max();
    linked.links.push_back(l);
  }
  // These belong to the station itself and are separate from the statistics of its links.
  linked.stats.chains = {-41, -43};
  linked.stats.authorized = true;
  linked.stats.mbps_tx = 12.34;
  linked.stats.snr = 52;
  Station unlinked;
  unlinked.mac = "aa:bb:cc:dd:ee:02";
  unlinked.iface = "wlan1";
  unlinked.phy = "phy1";
  // Four members are empty here, yet the rate object must still carry all seven keys.
  unlinked.stats.rx_rate = Rate{"6.0 MBit/s", 6.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "legacy"};
  s.stations = {linked, unlinked};

  HwStats hw;
  hw.phy = "phy0";
  hw.readable = true;
  TxStats tx;
  tx.phy = "phy0";
  tx.band = 1;
  tx.attempts = 100;
  tx.per = 3;
  tx.amsdu = {1, 2, 3};
  tx.ampdu_len = {"0-1", "2-10"};
  tx.ampdu_cnt = {7, 8};
  hw.tx = {tx};
  hw.queues = {TxQueue{"MAIN", -1, 0, 9}};
  // The negative numbers and the 64-bit minimum make sure that signed columns are neither clipped
  // nor written as unsigned.
  hw.twt = {TwtFlow{5, 1, "a|b", 10, -20, 255, std::numeric_limits<int64_t>::min()}};
  hw.rdd = "idle";
  s.hw = {hw};

  SteerSuggestionDoc sug;
  sug.mac = "aa:bb:cc:dd:ee:02";
  sug.iface = "wlan1";
  sug.from_link = 0;
  sug.from_band = "2.4G";
  sug.to_link = 1;
  sug.reason = "weak";
  sug.confidence = "low";
  sug.neighbor = "aa:bb:cc:dd:ee:ff,0x0,131,1,9";
  // This field is a plain double with no empty state, so the null expected in the output can only
  // come from the NaN.
  sug.cooldown_left_s = std::numeric_limits<double>::quiet_NaN();
  s.steering = {sug};
  s.control = ControlState{true, true, true, false};
  return s;
}

// Outside string literals a compact text holds no blank, tab or line break.
bool has_whitespace_outside_strings(const std::string& text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so the quote in \" does not end the string. A double
      // backslash is consumed as a pair, so a quote right after it still closes the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      return true;
    }
  }
  return false;
}

TEST(Snapshot, InitialDocumentCompactText) {
  EXPECT_EQ(render_snapshot(initial_document()),
            "{\"ts\":0.0,\"host\":\"ap\",\"demo\":false,\"interval\":2.0,"
            "\"errors\":[\"waiting for first sample\"],\"radios\":[],\"stations\":[],\"hw\":[],"
            "\"plan\":null,\"airtime\":[],\"steering\":[],"
            "\"control\":{\"enabled\":true,\"dry_run\":false,\"airtime_auto\":false,\"steer_auto\":true}}");
}

// Empty arrays stay on one line as [] even when indented, and no line break follows the last
// brace.
TEST(Snapshot, InitialDocumentIndentedText) {
  EXPECT_EQ(render_snapshot_indented(initial_document()),
            "{\n"
            "  \"ts\": 0.0,\n"
            "  \"host\": \"ap\",\n"
            "  \"demo\": false,\n"
            "  \"interval\": 2.0,\n"
            "  \"errors\": [\n"
            "    \"waiting for first sample\"\n"
            "  ],\n"
            "  \"radios\": [],\n"
            "  \"stations\": [],\n"
            "  \"hw\": [],\n"
            "  \"plan\": null,\n"
            "  \"airtime\": [],\n"
            "  \"steering\": [],\n"
            "  \"control\": {\n"
            "    \"enabled\": true,\n"
            "    \"dry_run\": false,\n"
            "    \"airtime_auto\": false,\n"
            "    \"steer_auto\": true\n"
            "  }\n"
            "}");
}

TEST(Snapshot, EveryRecordWritesAllKeysInOrder) {
  // Parsing throws on malformed text, so this step also proves that the output is valid JSON.
  ordered doc = ordered::parse(render_snapshot(full_document()));
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"ts", "host", "demo", "interval", "errors", "radios",
                                                      "stations", "hw", "plan", "airtime", "steering",
                                                      "control"}));
  const std::vector<std::string> radio_keys = {
      "iface",   "phy",  "link",     "ssid",   "kind",   "freq",     "band",
      "channel", "width", "center1", "txpower", "addr",  "noise",    "busy_pct",
      "tx_pct",  "rx_pct", "stations", "stations_unlinked", "history_key", "eht"};
  // Vector equality covers order as well as presence. Both radios must match, although the second
  // has hardly any values set.
  for (const auto& r : doc["radios"]) EXPECT_EQ(keys_of(r), radio_keys);

  // The statistics follow "links" directly in the station object instead of sitting in an object
  // of their own.
  const auto station_keys = concat({"mac", "iface", "phy", "mlo", "links"}, kLinkStatsKeys);
  const auto link_keys = concat({"id", "freq", "band", "channel"}, kLinkStatsKeys);
  for (const auto& st : doc["stations"]) {
    EXPECT_EQ(keys_of(st), station_keys);
    for (const auto& l : st["links"]) EXPECT_EQ(keys_of(l), link_keys);
  }
  const std::vector<std::string> rate_keys = {"raw", "mbps", "mcs", "nss", "width", "gi", "proto"};
  // Picks records where a rate was set; an absent rate has no keys to compare.
  EXPECT_EQ(keys_of(doc["stations"][0]["links"][0]["tx_rate"]), rate_keys);
  EXPECT_EQ(keys_of(doc["stations"][1]["rx_rate"]), rate_keys);

  const auto& hw = doc["hw"][0];
  EXPECT_EQ(keys_of(hw), (std::vector<std::string>{"phy", "readable", "tx", "queues", "twt", "rdd", "dfs_hw_pattern"}));
  EXPECT_EQ(keys_of(hw["tx"][0]), (std::vector<std::string>{"phy", "band", "attempts", "success", "per", "ba_miss",
                                                            "amsdu", "ampdu_len", "ampdu_cnt"}));
  EXPECT_EQ(keys_of(hw["queues"][0]), (std::vector<std::string>{"queue", "queued", "head", "tail"}));
  EXPECT_EQ(keys_of(hw["twt"][0]),
            (std::vector<std::string>{"wcid", "id", "flags", "exp", "mantissa", "duration", "tsf"}));
  EXPECT_EQ(keys_of(doc["steering"][0]),
            (std::vector<std::string>{"mac", "iface", "from_link", "from_band", "to_link", "to_band", "reason",
                                      "confidence", "neighbor", "cooldown_left_s"}));
  EXPECT_EQ(keys_of(doc["control"]), (std::vector<std::string>{"enabled", "dry_run", "airtime_auto", "steer_auto"}));
}

TEST(Snapshot, ValuesNullsAndWidths) {
  const std::string text = render_snapshot(full_document());
  ordered doc = ordered::parse(text);

  // A radio without a frequency still carries both keys, as null.
  const auto& bare = doc["radios"][1];
  // Testing contains first tells a null value from a missing key, and keeps the const operator[]
  // from being used on a key that is not there.
  EXPECT_TRUE(bare.contains("freq") && bare["freq"].is_null());
  EXPECT_TRUE(bare.contains("band") && bare["band"].is_null());
  EXPECT_EQ(bare["stations"], 0);
  EXPECT_EQ(doc["radios"][0]["history_key"], "chan:wlan0:5955:busy");
  EXPECT_EQ(doc["radios"][0]["noise"], -92);

  // A station without links: empty list, not MLO, its statistics follow
  // "links" in the same object.
  const auto& single = doc["stations"][1];
  EXPECT_EQ(single["links"], ordered::array());
  EXPECT_EQ(single["mlo"], false);
  EXPECT_EQ(single["chains"], ordered::array());
  EXPECT_EQ(single["rx_rate"]["mcs"], nullptr);
  EXPECT_EQ(single["rx_rate"]["proto"], "legacy");
  EXPECT_FALSE(single.contains("stats"));
  // Searches the raw text to pin the flattened statistics right behind the empty link list.
  EXPECT_NE(text.find("\"links\":[],\"addr\":null,\"signal\":null"), std::string::npos);

  const auto& multi = doc["stations"][0];
  EXPECT_EQ(multi["links"][1]["band"], "6G");
  // Reads the number back as an unsigned 64-bit integer, so a single lost digit would show.
  EXPECT_EQ(multi["links"][0]["tx_bytes"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(multi["chains"], ordered::parse("[-41,-43]"));
  // Exact equality holds only if the written decimal reads back as the very same double.
  EXPECT_EQ(multi["mbps_tx"], 12.34);

  const auto& twt = doc["hw"][0]["twt"][0];
  EXPECT_EQ(twt["mantissa"], -20);
  EXPECT_EQ(twt["tsf"].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(doc["hw"][0]["queues"][0]["queued"], -1);
  EXPECT_EQ(doc["hw"][0]["dfs_hw_pattern"], nullptr);

  // A non-finite double is null even where the field is not optional.
  EXPECT_TRUE(doc["steering"][0]["cooldown_left_s"].is_null());
  // Searching the whole text works because no key or string in the document contains "nan" or
  // "inf"; new fixture text with those letters would fail here.
  EXPECT_EQ(text.find("nan"), std::string::npos);
  EXPECT_EQ(text.find("inf"), std::string::npos);
  // The timestamp must appear in plain decimal form, not with an exponent, and 23.0 below must
  // keep its fraction.
  EXPECT_NE(text.find("\"ts\":1700000000.5,"), std::string::npos);
  EXPECT_NE(text.find("\"txpower\":23.0,"), std::string::npos);
}

TEST(Snapshot, NonFiniteOptionalsAreNull) {
  Snapshot s;
  Radio r;
  r.iface = "wlan0";
  // These optionals do hold a value, so null must result from the value being non-finite, not from
  // the member being empty.
  r.txpower = std::numeric_limits<double>::infinity();
  r.busy_pct = -std::numeric_limits<double>::infinity();
  r.tx_pct = std::numeric_limits<double>::quiet_NaN();
  s.radios = {r};
  s.ts = std::numeric_limits<double>::quiet_NaN();
  ordered doc = ordered::parse(render_snapshot(s));
  EXPECT_TRUE(doc["ts"].is_null());
  for (const char* k : {"txpower", "busy_pct", "tx_pct"}) EXPECT_TRUE(doc["radios"][0][k].is_null()) << k;
}

TEST(Snapshot, CompactAndIndentedDifferOnlyInWhitespace) {
  Snapshot s = full_document();
  s.steering[0].cooldown_left_s = 0.0;
  const std::string compact = render_snapshot(s);
  const std::string indented = render_snapshot_indented(s);
  // Fixture strings such as "2882.4 MBit/s" contain blanks, which is why the check has to know
  // where strings begin and end.
  EXPECT_FALSE(has_whitespace_outside_strings(compact));
  EXPECT_EQ(ordered::parse(compact), ordered::parse(indented));
  EXPECT_NE(indented.find("\n  \"interval\": 1.5,\n"), std::string::npos);
  EXPECT_NE(indented.find("\"links\": [],\n"), std::string::npos);
  EXPECT_NE(indented.back(), '\n');
}

// The compact renderer keeps its buffer between calls: a smaller document
// after a bigger one must not carry anything over.
TEST(Snapshot, RepeatedRenderingsAreIndependent) {
  Snapshot big = full_document();
  // Passing an element of the same vector is allowed: push_back must cope with it even when it
  // reallocates. The two stations plus 50 copies give the 52 expected below.
  for (int i = 0; i < 50; ++i) big.stations.push_back(big.stations[0]);
  const std::string small_text = render_snapshot(initial_document());
  const std::string big_text = render_snapshot(big);
  EXPECT_GT(big_text.size(), small_text.size());
  // Small after big would reveal leftovers in the buffer; big after small then shows that the
  // buffer fills again correctly.
  EXPECT_EQ(render_snapshot(initial_document()), small_text);
  EXPECT_EQ(render_snapshot(big), big_text);
  EXPECT_EQ(ordered::parse(big_text)["stations"].size(), 52u);
}

TEST(Snapshot, MessageTextsAreEscaped) {
  Snapshot s;
  s.errors = {"say \"hi\" \\ now\tand \x1f end / caf\xc3\xa9", "bad \xff byte"};
  const std::string text = render_snapshot(s);
  // Quote, backslash, tab and the control byte are escaped, while the slash and the valid UTF-8
  // bytes pass through unchanged.
  EXPECT_NE(text.find("\"say \\\"hi\\\" \\\\ now\\tand \\u001f end / caf\xc3\xa9\""), std::string::npos) << text;
  ordered doc = ordered::parse(text);
  // The invalid byte is replaced by U+FFFD; without that, the parse above would reject the text.
  EXPECT_EQ(doc["errors"][1], "bad \xef\xbf\xbd byte");
}

// The limits are 3000 and 5925, each belonging to the upper band: 2999 is still 2.4G and 5924
// still 5G.
TEST(BandLabel, Boundaries) {
  struct Case {
    uint32_t freq;
    const char* label;
  } cases[] = {{2412, "2.4G"}, {2999, "2.4G"}, {3000, "5G"}, {5920, "5G"}, {5924, "5G"}, {5925, "6G"}, {7115, "6G"}};
  for (const auto& c : cases) EXPECT_EQ(band_label(c.freq), c.label) << c.freq;
  // An empty frequency gives an empty label, not a default band.
  EXPECT_EQ(band_label(std::optional<uint32_t>{}), std::nullopt);
}

}  // namespace
}  // namespace corvane
