// The pure parsers of the debugfs module: "tx_stats" sections, table rows
// and the first-number rule.
#include "debugfs.h"
#include "debugfs_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace corvane {
namespace {

using U64s = std::vector<uint64_t>;
using Texts = std::vector<std::string>;

// Two bands as the driver prints them, with a stray counter line before the
// first header (ignored) and the percentage tails the driver appends.
const char* const kTwoBands =
    "BA miss count: 999\n"
    "AMSDU pack count of 1 MSDU in TXD:  77\n"
    "Phy phy0, Phy band 0\n"
    "Length:        |   1 |  2-4 |  5-8 |\n"
    "Count:         |    10 |    20 |   300 |\n"
    "BA miss count: 17\n"
    "Tx attempts: 98211\n"
    "Tx success: 97540\n"
    "Tx PER: 1%\n"
    "AMSDU pack count of 1 MSDU in TXD:    5321 (61%)\n"
    "AMSDU pack count of 2 MSDU in TXD:    2100 (24%)\n"
    "\n"
    "Phy phy0, Phy band 1\n"
    "Length:        | 1 | 2-4 |\n"
    "Count:         | 4 | 0 |\n"
    "BA miss count: 0\n"
    "Tx attempts: 512\n"
    "Tx success: 500\n"
    "Tx PER: 2%\n"
    "AMSDU pack count of 1 MSDU in TXD: 12 (100%)\n";

TEST(ParseTxStats, TwoBandsInFileOrderEachWithItsOwnCounters) {
  auto tx = parse_tx_stats(kTwoBands);
  ASSERT_EQ(tx.size(), 2u);

  EXPECT_EQ(tx[0].phy, "phy0");
  EXPECT_EQ(tx[0].band, 0u);
  EXPECT_EQ(tx[0].ampdu_len, (Texts{"1", "2-4", "5-8"}));
  EXPECT_EQ(tx[0].ampdu_cnt, (U64s{10, 20, 300}));
  EXPECT_EQ(tx[0].ba_miss, 17u);
  EXPECT_EQ(tx[0].attempts, 98211u);
  EXPECT_EQ(tx[0].success, 97540u);
  EXPECT_EQ(tx[0].per, 1u);
  EXPECT_EQ(tx[0].amsdu, (U64s{5321, 2100}));

  EXPECT_EQ(tx[1].phy, "phy0");
  EXPECT_EQ(tx[1].band, 1u);
  EXPECT_EQ(tx[1].ampdu_len, (Texts{"1", "2-4"}));
  EXPECT_EQ(tx[1].ampdu_cnt, (U64s{4, 0}));
  EXPECT_EQ(tx[1].ba_miss, 0u);
  EXPECT_EQ(tx[1].attempts, 512u);
  EXPECT_EQ(tx[1].success, 500u);
  EXPECT_EQ(tx[1].per, 2u);
  EXPECT_EQ(tx[1].amsdu, (U64s{12}));
}

TEST(ParseTxStats, NothingBeforeTheFirstHeaderAndNoHeaderAtAll) {
  EXPECT_TRUE(parse_tx_stats("").empty());
  EXPECT_TRUE(parse_tx_stats("Tx attempts: 5\nTx success: 4\n").empty());
  // Only the start of a line opens a section.
  EXPECT_TRUE(parse_tx_stats("  Phy phy0, Phy band 0\nTx attempts: 5\n").empty());
}

TEST(ParseTxStats, HeaderForms) {
  struct Case {
    const char* line;
    const char* phy;
    uint32_t band;
  };
  const Case cases[] = {
      {"Phy phy1, Phy band 2", "phy1", 2},
      // Trailing commas of the name go, however many.
      {"Phy phy1,,, Phy band 2", "phy1", 2},
      // A band that does not fit 32 bits reads as 0.
      {"Phy phy0, Phy band 4294967296", "phy0", 0},
      {"Phy phy0, Phy band 4294967295 (extra)", "phy0", 4294967295u},
      {"Phy phy0, Phy band 1\r", "phy0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto tx = parse_tx_stats(c.line);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].phy, c.phy);
    EXPECT_EQ(tx[0].band, c.band);
    EXPECT_FALSE(tx[0].attempts);
    EXPECT_TRUE(tx[0].ampdu_cnt.empty());
  }
}

TEST(ParseTxStats, CounterLineRules) {
  // Each case: lines after a header, and the section they leave.
  auto section = [](const std::string& body) {
    auto tx = parse_tx_stats("Phy phy0, Phy band 0\n" + body);
    EXPECT_EQ(tx.size(), 1u);
    return tx.empty() ? TxStats{} : tx[0];
  };

  // Indented lines do not match any prefix.
  auto t = section("  Tx attempts: 5\n\tTx success: 4\n  AMSDU pack count of 1 MSDU in TXD: 3\n");
  EXPECT_FALSE(t.attempts);
  EXPECT_FALSE(t.success);
  EXPECT_TRUE(t.amsdu.empty());

  // A later line without a number makes the counter absent again; a later
  // list line replaces the earlier list.
  t = section(
      "Tx attempts: 5\nTx attempts: n/a\n"
      "Count: | 1 | 2 |\nCount: | 7 |\n"
      "Length: | a | b |\nLength: |  |\n");
  EXPECT_FALSE(t.attempts);
  EXPECT_EQ(t.ampdu_cnt, (U64s{7}));
  EXPECT_TRUE(t.ampdu_len.empty());

  // Numbers that do not fit 64 bits are skipped in a Count row and make a
  // single counter absent; the PER keeps the low 32 bits.
  t = section(
      "Count: | 1 | 18446744073709551616 | 3 |\n"
      "Tx success: 18446744073709551616\n"
      "Tx PER: 4294967298\n"
      "Tx attempts: 18446744073709551615\n");
  EXPECT_EQ(t.ampdu_cnt, (U64s{1, 3}));
  EXPECT_FALSE(t.success);
  EXPECT_EQ(t.per, 2u);
  EXPECT_EQ(t.attempts, 18446744073709551615u);

  // CRLF line ends; an A-MSDU count that does not fit reads as 0; the
  // first group of the A-MSDU row is not required to fit.
  t = section(
      "Tx attempts: 9\r\n"
      "AMSDU pack count of 1 MSDU in TXD: 18446744073709551616\r\n"
      "AMSDU pack count of 99999999999999999999 MSDU in TXD:4\r\n"
      "AMSDU pack count of 2 MSDU in TXD: none\r\n");
  EXPECT_EQ(t.attempts, 9u);
  EXPECT_EQ(t.amsdu, (U64s{0, 4}));
}

TEST(FirstNumber, Cases) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"none", std::nullopt},
      {" 17 (3%)", 17},
      {"x007y12", 7},
      {"-5", 5},
      {"18446744073709551615", UINT64_MAX},
      // Only the first match counts, even when a later one would fit.
      {"18446744073709551616 then 4", std::nullopt},
      // Non-ASCII digits are not digits.
      {"\xd9\xa3 then 8", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(first_number(c.text), c.want);
  }
}

TEST(ParseQueueRow, Cases) {
  struct Case {
    const char* line;
    std::optional<TxQueue> want;
  };
  const Case cases[] = {
      {"      MAIN |         3 |       120 |       123 |", TxQueue{"MAIN", 3, 120, 123}},
      {"MCUWA | 0 | 1 | 1", TxQueue{"MCUWA", 0, 1, 1}},
      {"|| BAND1 | +4 | -1 | -9223372036854775808 ||", TxQueue{"BAND1", 4, -1, INT64_MIN}},
      {"  queue name with blanks | 1 | 2 | 3 |  \r", TxQueue{"queue name with blanks", 1, 2, 3}},
      // The driver's header row, a separator, a bad count, five cells, an
      // empty name, an overflow, a lone sign, "+-".
      {"     queue | hw-queued |      head |      tail |", std::nullopt},
      {"-----------+-----------+-----------+-----------+", std::nullopt},
      {"MAIN | x3 | 1 | 1 |", std::nullopt},
      {"MAIN | 1 | 2 | 3 | 4 |", std::nullopt},
      {"| | 1 | 2 | 3 |", std::nullopt},
      {"MAIN | 9223372036854775808 | 1 | 1", std::nullopt},
      {"MAIN | - | 1 | 1", std::nullopt},
      {"MAIN | +-1 | 1 | 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parse_queue_row(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->queue, c.want->queue);
    EXPECT_EQ(got->queued, c.want->queued);
    EXPECT_EQ(got->head, c.want->head);
    EXPECT_EQ(got->tail, c.want->tail);
  }
}

TEST(ParseTwtRow, Cases) {
  struct Case {
    const char* line;
    std::optional<TwtFlow> want;
  };
  const Case cases[] = {
      {"     5 |      0 |   a-t-  |     10 |      512 |      255 |   1234567890123 |",
       TwtFlow{5, 0, "a-t-", 10, 512, 255, 1234567890123}},
      {"+12|+1||-1|0|0|-7", TwtFlow{12, 1, "", -1, 0, 0, -7}},
      {"  wcid |   id |    flags      |  exp | mantissa | duration |            tsf |", std::nullopt},
      // Negative or too large ids, six or eight cells, a non-number in the
      // signed part.
      {"-1 | 0 | f | 1 | 1 | 1 | 1", std::nullopt},
      {"4294967296 | 0 | f | 1 | 1 | 1 | 1", std::nullopt},
      {"1 | 0 | f | 1 | 1 | 1", std::nullopt},
      {"1 | 0 | f | 1 | 1 | 1 | 1 | 1", std::nullopt},
      {"1 | 0 | f | 1 | 1 | 1 | 0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parse_twt_row(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->wcid, c.want->wcid);
    EXPECT_EQ(got->id, c.want->id);
    EXPECT_EQ(got->flags, c.want->flags);
    EXPECT_EQ(got->exp, c.want->exp);
    EXPECT_EQ(got->mantissa, c.want->mantissa);
    EXPECT_EQ(got->duration, c.want->duration);
    EXPECT_EQ(got->tsf, c.want->tsf);
  }
}

// Rows rendered the way the driver pads its tables read back unchanged,
// across the whole range of each column.
TEST(TableRows, RenderedRowsReadBack) {
  std::mt19937_64 rng(20261217);
  auto any_i64 = [&] {
    switch (rng() % 4) {
      case 0: return std::numeric_limits<int64_t>::min();
      case 1: return std::numeric_limits<int64_t>::max();
      default: return static_cast<int64_t>(rng());
    }
  };
  auto pad = [&](const std::string& cell) { return std::string(rng() % 4, ' ') + cell + std::string(rng() % 3, ' '); };
  for (int i = 0; i < 2000; ++i) {
    TxQueue q{"Q" + std::to_string(rng() % 100), any_i64(), any_i64(), any_i64()};
    std::string row = pad(q.queue) + "|" + pad(std::to_string(q.queued)) + "|" + pad(std::to_string(q.head)) + "|" +
                      pad(std::to_string(q.tail)) + (rng() % 2 ? "|" : "");
    SCOPED_TRACE(row);
    auto got = parse_queue_row(row);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->queue, q.queue);
    EXPECT_EQ(got->queued, q.queued);
    EXPECT_EQ(got->head, q.head);
    EXPECT_EQ(got->tail, q.tail);

    TwtFlow f{static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()), "f", any_i64(), any_i64(), any_i64(),
              any_i64()};
    std::string twt = "|" + pad(std::to_string(f.wcid)) + "|" + pad(std::to_string(f.id)) + "|" + pad(f.flags) + "|" +
                      pad(std::to_string(f.exp)) + "|" + pad(std::to_string(f.mantissa)) + "|" +
                      pad(std::to_string(f.duration)) + "|" + pad(std::to_string(f.tsf)) + "|";
    SCOPED_TRACE(twt);
    auto flow = parse_twt_row(twt);
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->wcid, f.wcid);
    EXPECT_EQ(flow->id, f.id);
    EXPECT_EQ(flow->exp, f.exp);
    EXPECT_EQ(flow->mantissa, f.mantissa);
    EXPECT_EQ(flow->duration, f.duration);
    EXPECT_EQ(flow->tsf, f.tsf);
  }
}

// Garbage made of the grammar's own pieces never breaks the parsers, and
// whatever they return respects the shapes they promise.
TEST(Parsers, SurviveRandomFragments) {
  const char* const pieces[] = {"Phy ",  "phy0", ",",     " Phy band ", "Length:", "Count:", "Tx PER:", "Tx attempts:",
                                "AMSDU pack count of ", " MSDU in TXD:", "|", ":", " ", "\t", "\r", "\n", "\n",
                                "-",     "+",    "0",     "9",          "18446744073709551616", "\xff", "\xe2\x80\xa8"};
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
    for (const auto& t : parse_tx_stats(text)) {
      EXPECT_FALSE(t.phy.empty());
      EXPECT_NE(t.phy.back(), ',');
      for (const auto& len : t.ampdu_len) EXPECT_EQ(len.find('|'), std::string::npos);
    }
    if (auto q = parse_queue_row(text)) {
      EXPECT_FALSE(q->queue.empty());
      EXPECT_EQ(q->queue.find('|'), std::string::npos);
    }
    if (auto f = parse_twt_row(text)) {
      EXPECT_EQ(f->flags.find('|'), std::string::npos);
    }
    first_number(text);
  }
}

}  // namespace
}  // namespace corvane
