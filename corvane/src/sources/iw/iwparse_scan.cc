// Survey dump, scan dump, phy channel list and scan-finished event lines.
#include <re2/re2.h>

#include <algorithm>

#include "iwparse.h"
#include "iwparse_text.h"
#include "numbers.h"
#include "util.h"

namespace corvane {

namespace {

using iwtext::match;
using iwtext::matched;
using iwtext::view;

const RE2& survey_heading_re() {
  static const RE2 re(R"(^\s*frequency:\s*(\d+) MHz(\s*\[in use\])?)");
  return re;
}

const RE2& bss_heading_re() {
  // Needs six full pairs and ignores what follows them on the line.
  static const RE2 re(R"(^BSS ([0-9a-fA-F]{2}(?::[0-9a-fA-F]{2}){5}))");
  return re;
}

const RE2& last_seen_re() {
  static const RE2 re(R"(^last seen: (\d+) ms ago)");
  return re;
}

const RE2& phy_freq_re() {
  static const RE2 re(R"(^\s*\* (\d+(?:\.\d+)?) MHz \[(\d+)\])");
  return re;
}

const RE2& scan_finished_re() {
  // The list takes digits and blanks only, so it ends at the first other character, such as a
  // comma before further text.
  static const RE2 re(R"(^(\S+) \(phy #\d+\): scan finished:([\d ]*))");
  return re;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// Cuts off the unit before converting: for " -95 dBm" only "-95" reaches `conv`. A blank value
// gives nothing without calling it.
template <typename T, typename Conv>
std::optional<T> first_word_as(std::string_view value, Conv conv) {
  std::string_view word = iw_first_word(value);
  if (word.empty()) return std::nullopt;
  return conv(word);
}

}  // namespace

std::vector<SurveyEntry> parse_survey_dump(std::string_view raw) {
  std::string storage;
  std::string_view text = iwtext::valid_utf8(raw, storage);

  std::vector<SurveyEntry> out;
  for (std::string_view line : split_lines(text)) {
    if (auto g = match<3>(survey_heading_re(), line)) {
      SurveyEntry e;
      // A number too large for 32 bits becomes 0 but still opens a record, so the lines below it
      // are not added to the previous frequency.
      e.freq = parse_whole<uint32_t>(view((*g)[1])).value_or(0);
      e.in_use = matched((*g)[2]);
      out.push_back(e);
      continue;
    }
    size_t colon = line.find(':');
    // Lines before the first heading have no record to go to and are skipped.
    if (out.empty() || colon == std::string_view::npos) continue;
    SurveyEntry& e = out.back();
    std::string_view key = trim_ws(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    if (key == "noise") {
      e.noise = first_word_as<int32_t>(value, parse_whole<int32_t>);
    } else if (key == "channel active time") {
      e.active_ms = first_word_as<uint64_t>(value, parse_whole<uint64_t>);
    } else if (key == "channel busy time") {
      e.busy_ms = first_word_as<uint64_t>(value, parse_whole<uint64_t>);
    } else if (key == "channel receive time") {
      e.receive_ms = first_word_as<uint64_t>(value, parse_whole<uint64_t>);
    } else if (key == "channel transmit time") {
      e.transmit_ms = first_word_as<uint64_t>(value, parse_whole<uint64_t>);
    }
  }
  return out;
}

std::vector<ScanBss> parse_scan_dump(std::string_view raw) {
  std::string storage;
  std::string_view text = iwtext::valid_utf8(raw, storage);

  std::vector<ScanBss> out;
  for (std::string_view untrimmed : split_lines(text)) {
    // Matched against the untrimmed line: only a "BSS" in the first column starts a record, an
    // indented one does not.
    if (auto g = match<2>(bss_heading_re(), untrimmed)) {
      ScanBss bss;
      bss.bssid = ascii_lower(view((*g)[1]));
      out.push_back(std::move(bss));
      continue;
    }
    if (out.empty()) continue;
    ScanBss& bss = out.back();
    std::string_view line = trim_ws(untrimmed);
    if (line.starts_with("freq:")) {
      auto v = parse_decimal(trim_ws(line.substr(5)));
      // 0 marks a frequency that could not be read; the record is dropped at the end.
      bss.freq = v ? iw_decimal_to_u32(*v) : 0;
    } else if (line.starts_with("signal:")) {
      // An unreadable signal counts as -100; without a signal line the field keeps its initial
      // value.
      bss.signal = first_word_as<double>(line.substr(7), parse_decimal).value_or(-100.0);
    } else if (line.starts_with("SSID:")) {
      bss.ssid = iwtext::unescape_ssid(trim_ws(line.substr(5)));
      // A hidden network replaces each byte of its name with a NUL.
      if (bss.ssid.find_first_not_of('\0') == std::string::npos) bss.ssid.clear();
    } else if (auto g = match<2>(last_seen_re(), line)) {
      bss.last_seen_ms = parse_whole<uint64_t>(view((*g)[1]));
    }
  }
  // Dropped only after the whole dump is read. Dropping a record earlier would let its remaining
  // lines overwrite the one before it.
  std::erase_if(out, [](const ScanBss& b) { return b.freq == 0; });
  return out;
}

std::vector<ChannelInfo> parse_phy_info(std::string_view raw) {
  std::string storage;
  std::string_view text = iwtext::valid_utf8(raw, storage);

  std::vector<ChannelInfo> out;
  for (std::string_view line : split_lines(text)) {
    auto g = match<3>(phy_freq_re(), line);
    if (!g) continue;
    ChannelInfo c;
    auto mhz = parse_decimal(view((*g)[1]));
    c.freq = mhz ? iw_decimal_to_u32(*mhz) : 0;
    c.channel = parse_whole<uint32_t>(view((*g)[2])).value_or(0);
    // The flags are searched for in the whole line because the pattern stops at the channel
    // number: "* 5260.0 MHz [52] (radar detection)" gives 5260, 52 and `radar`.
    c.disabled = contains(line, "(disabled)");
    c.radar = contains(line, "radar detection");
    c.no_ir = contains(line, "no IR");
    out.push_back(c);
  }
  return out;
}

std::optional<ScanFinished> parse_scan_event(std::string_view raw) {
  std::string storage;
  // The pattern is anchored at the interface name, so leading blanks have to go first.
  std::string_view line = iwtext::trim_start_ws(iwtext::valid_utf8(raw, storage));
  auto g = match<3>(scan_finished_re(), line);
  if (!g) return std::nullopt;

  ScanFinished out;
  std::string_view rest = view((*g)[2]);
  while (true) {
    std::string_view word = iw_first_word(rest);
    if (word.empty()) break;
    // A number that cannot be read is skipped and the others are kept.
    if (auto f = parse_whole<uint32_t>(word)) out.freqs.push_back(*f);
    // `word` points into `rest`, so the pointer difference is the offset just past it: in " 5180
    // 5200" the first word ends at 5, which leaves " 5200".
    rest = rest.substr(static_cast<size_t>(word.data() + word.size() - rest.data()));
  }
  if (out.freqs.empty()) return std::nullopt;
  // Copied, because the match may point into the local `storage`, which is gone after the return.
  out.iface = std::string(view((*g)[1]));
  return out;
}

}  // namespace corvane
