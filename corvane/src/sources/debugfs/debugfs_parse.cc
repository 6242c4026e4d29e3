// Pure parsers of the mt76 debugfs file contents: "tx_stats" sections and
// the rows of the "xmit-queues" and "twt_stats" tables.
#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "debugfs.h"
#include "debugfs_text.h"
#include "numbers.h"
#include "util.h"

namespace corvane {
namespace {

// Compiled on first use and never destroyed: detached threads may still be
// parsing while the process exits.
const RE2& header_re() {
  static const RE2* re = new RE2(R"(^Phy (\S+), Phy band (\d+))");
  return *re;
}
const RE2& amsdu_re() {
  // Two groups are captured, the pack count and the MSDU total, but apply_counter_line stores the
  // second alone.
  static const RE2* re = new RE2(R"(^AMSDU pack count of (\d+) MSDU in TXD:\s*(\d+))");
  return *re;
}
const RE2& first_number_re() {
  static const RE2* re = new RE2(R"(\d+)");
  return *re;
}
const RE2& count_re() {
  static const RE2* re = new RE2(R"(\d+)");
  return *re;
}

std::string_view to_view(re2::StringPiece s) { return {s.data(), s.size()}; }

// The whole match of `re` (a pattern without groups) at or after `pos`.
bool find_match(const RE2& re, std::string_view text, size_t pos, std::string_view& match) {
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    return false;
  }
  // The result points into the caller's text, not a copy. The Count loop relies on this to work
  // out its next position from the address of the match.
  match = to_view(m);
  return true;
}

// Table rows: trimmed, outer "|" removed, split at "|", each cell trimmed.
std::vector<std::string_view> table_cells(std::string_view line) {
  // Empty cells between bars are kept, so column numbers stay fixed: "| a || 3 |" gives "a", ""
  // and "3". An empty line gives one empty cell, not none, which lets callers index cell 0 after
  // the size check.
  line = trim_ws(line);
  while (!line.empty() && line.front() == '|') line.remove_prefix(1);
  while (!line.empty() && line.back() == '|') line.remove_suffix(1);
  std::vector<std::string_view> cells;
  size_t start = 0;
  while (true) {
    size_t bar = line.find('|', start);
    if (bar == std::string_view::npos) {
      cells.push_back(trim_ws(line.substr(start)));
      break;
    }
    cells.push_back(trim_ws(line.substr(start, bar - start)));
    start = bar + 1;
  }
  return cells;
}

// substr clamps the length, so a line shorter than the prefix compares unequal and nothing is read
// past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Updates the section in place. A repeated Length or Count line replaces the earlier list, whereas
// AMSDU lines append. A line without a colon is harmless: npos + 1 wraps to 0 and rest becomes the
// whole line.
void apply_counter_line(TxStats& t, std::string_view line) {
  // REST: what follows the first ":" of the line (every prefix below has one).
  std::string_view rest = line.substr(line.find(':') + 1);
  if (starts_with(line, "Length:")) {
    t.ampdu_len.clear();
    size_t start = 0;
    // Equality is allowed because a trailing bar leaves start at rest.size(), where substr is
    // still valid and gives an empty piece, which is dropped. " 1 | 2 - 5 |" therefore yields "1"
    // and "2 - 5".
    while (start <= rest.size()) {
      size_t bar = rest.find('|', start);
      size_t end = bar == std::string_view::npos ? rest.size() : bar;
      std::string_view piece = trim_ws(rest.substr(start, end - start));
      if (!piece.empty()) t.ampdu_len.emplace_back(piece);
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
  } else if (starts_with(line, "Count:")) {
    t.ampdu_cnt.clear();
    size_t pos = 0;
    std::string_view digits;
    while (find_match(count_re(), rest, pos, digits)) {
      // A number too large for 64 bits is left out of the list rather than stored as zero.
      if (auto v = parse_digits<uint64_t>(digits)) t.ampdu_cnt.push_back(*v);
      // Continues right after the match; a match holds at least one digit, so the loop moves on
      // each time. In " 200 300" the first match ends at 4 and the next search starts there.
      pos = static_cast<size_t>(digits.data() + digits.size() - rest.data());
    }
  } else if (starts_with(line, "BA miss count:")) {
    // A line without digits sets the field back to absent, not to zero; the same holds for the
    // three fields below.
    t.ba_miss = first_number(rest);
  } else if (starts_with(line, "Tx attempts:")) {
    t.attempts = first_number(rest);
  } else if (starts_with(line, "Tx success:")) {
    t.success = first_number(rest);
  } else if (starts_with(line, "Tx PER:")) {
    auto v = first_number(rest);
    t.per = v ? std::optional<uint32_t>(static_cast<uint32_t>(*v)) : std::nullopt;
  } else {
    re2::StringPiece input(line.data(), line.size());
    re2::StringPiece packed;
    if (RE2::PartialMatch(input, amsdu_re(), nullptr, &packed)) {
      // Entries are identified by position alone, so an oversized total is stored as 0 to keep the
      // later ones in place.
      t.amsdu.push_back(parse_digits<uint64_t>(to_view(packed)).value_or(0));
    }
  }
}

}  // namespace

std::optional<uint64_t> first_number(std::string_view text) {
  std::string_view digits;
  if (!find_match(first_number_re(), text, 0, digits)) return std::nullopt;
  return parse_digits<uint64_t>(digits);
}

std::vector<TxStats> parse_tx_stats(std::string_view text) {
  std::vector<TxStats> out;
  for (std::string_view line : split_lines(text)) {
    re2::StringPiece phy;
    re2::StringPiece band;
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), header_re(), &phy, &band)) {
      TxStats t;
      // The pattern already consumes the comma before " Phy band", so this strips extra ones:
      // "phy0,, Phy band 1" is captured as "phy0,".
      std::string_view name = to_view(phy);
      while (!name.empty() && name.back() == ',') name.remove_suffix(1);
      t.phy = std::string(name);
      // An oversized band number becomes 0 but the section still opens, so its counters are not
      // added to the previous one.
      t.band = parse_digits<uint32_t>(to_view(band)).value_or(0);
      out.push_back(std::move(t));
      continue;
    }
    // Counter lines before the first header belong to no section, and back() needs a non-empty
    // list.
    if (out.empty()) continue;
    apply_counter_line(out.back(), line);
  }
  return out;
}

std::optional<TxQueue> parse_queue_row(std::string_view line) {
  auto cells = table_cells(line);
  if (cells.size() != 4 || cells[0].empty()) return std::nullopt;
  auto queued = parse_whole<int64_t>(cells[1]);
  auto head = parse_whole<int64_t>(cells[2]);
  auto tail = parse_whole<int64_t>(cells[3]);
  // Column titles and separators fall out here or at the cell count, because all three numeric
  // cells must parse in full.
  if (!queued || !head || !tail) return std::nullopt;
  return TxQueue{std::string(cells[0]), *queued, *head, *tail};
}

std::optional<TwtFlow> parse_twt_row(std::string_view line) {
  auto cells = table_cells(line);
  if (cells.size() != 7) return std::nullopt;
  auto wcid = parse_whole<uint32_t>(cells[0]);
  auto id = parse_whole<uint32_t>(cells[1]);
  auto exp = parse_whole<int64_t>(cells[3]);
  auto mantissa = parse_whole<int64_t>(cells[4]);
  auto duration = parse_whole<int64_t>(cells[5]);
  auto tsf = parse_whole<int64_t>(cells[6]);
  if (!wcid || !id || !exp || !mantissa || !duration || !tsf) return std::nullopt;
  // The third cell is the one text column and is kept unchecked, even when empty; the other six
  // must be whole numbers.
  return TwtFlow{*wcid, *id, std::string(cells[2]), *exp, *mantissa, *duration, *tsf};
}


}  // namespace corvane
