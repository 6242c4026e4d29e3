// The station dump of one interface, with the MLO link sections and the value
// readers for signals and bitrates.
#include <re2/re2.h>

#include "iwparse.h"
#include "iwparse_text.h"
#include "numbers.h"
#include "util.h"

namespace corvane {

namespace {

using iwtext::match;
using iwtext::matched;
using iwtext::view;

// Turns the text of an iw station dump into Station records. parse_station_dump walks the lines
// and remembers the last station pushed and the link section open in it, which together decide
// where each "key: value" line lands. apply_key_value splits such a line and apply_station_field
// maps its key to a LinkStats field, using parse_signal and parse_bitrate for the compound values.
// The patterns sit in function-local statics, so each is compiled once, on first use.
const RE2& station_re() {
  static const RE2 re(R"(^Station ([0-9a-fA-F]{2}(?::[0-9a-fA-F]{2}){5}) \(on (\S+)\))");
  return re;
}

// The id must be digits that do not run into letters, so "link addr: ..." is no heading and goes
// on to be read as a field. Group 2 takes whatever follows the id.
const RE2& link_heading_re() {
  static const RE2 re(R"(^\s*[Ll]ink\s+(\d+)\b(.*)$)");
  return re;
}

// "-52 [-55, -54] dBm" gives "-52" and "-55, -54"; without brackets the second group stays
// unmatched.
const RE2& signal_re() {
  static const RE2 re(R"(^\s*(-?\d+)(?:\s*\[([-\d,\s]+)\])?)");
  return re;
}

const RE2& mbits_re() {
  static const RE2 re(R"(^\s*([\d.]+) MBit/s)");
  return re;
}

const RE2& mcs_re() {
  static const RE2 re(R"(MCS (\d+))");
  return re;
}

const RE2& nss_re() {
  static const RE2 re(R"(NSS (\d+))");
  return re;
}

const RE2& width_re() {
  static const RE2 re(R"((\d+)MHz)");
  return re;
}

const RE2& gi_re() {
  static const RE2 re(R"(GI (\d+))");
  return re;
}

const RE2& expected_re() {
  static const RE2 re(R"(^([\d.]+)Mbps)");
  return re;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

std::optional<uint64_t> first_word_u64(std::string_view value) {
  std::string_view word = iw_first_word(value);
  if (word.empty()) return std::nullopt;
  return parse_whole<uint64_t>(word);
}

std::optional<uint32_t> first_group_u32(const RE2& re, std::string_view text) {
  auto g = match<2>(re, text);
  if (!g) return std::nullopt;
  return parse_whole<uint32_t>(view((*g)[1]));
}

// Most dump lines are neither headings; these checks on the first bytes
// keep the regular expressions for the lines that can match them.
bool may_be_station_heading(std::string_view line) { return line.starts_with("Station "); }

// The blanks skipped here are the ones \s stands for in RE2. A narrower set would drop headings
// that link_heading_re accepts.
bool may_be_link_heading(std::string_view line) {
  size_t i = line.find_first_not_of(" \t\n\f\r");
  return i != std::string_view::npos && (line[i] == 'L' || line[i] == 'l');
}

// The line must hold a colon: without one, colon + 1 wraps to 0 and the whole line would serve as
// both key and value. The split is at the first colon, so a MAC address in the value keeps its
// own.
void apply_key_value(LinkStats& target, std::string_view line) {
  size_t colon = line.find(':');
  apply_station_field(target, line.substr(0, colon), line.substr(colon + 1));
}

}  // namespace

SignalReading parse_signal(std::string_view text) {
  SignalReading out;
  auto g = match<3>(signal_re(), text);
  if (!g) return out;
  out.dbm = parse_whole<int32_t>(view((*g)[1]));
  if (matched((*g)[2])) {
    std::string_view list = view((*g)[2]);
    while (true) {
      size_t comma = list.find(',');
      // An entry that is no number is left out, so the list can be shorter than the one printed.
      if (auto v = parse_whole<int32_t>(trim_ws(list.substr(0, comma)))) out.chains.push_back(*v);
      // The last entry has to end the loop here, because npos + 1 is 0 and remove_prefix would
      // then never shorten the list.
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return out;
}

// "1200.9 MBit/s 80MHz HE-MCS 11 HE-NSS 2 HE-GI 0" gives 1200.9 Mbit/s, width 80, MCS 11, NSS 2,
// gi "0" and proto "ax".
Rate parse_bitrate(std::string_view value) {
  std::string_view text = trim_ws(value);
  Rate r;
  r.raw = std::string(text);
  if (contains(text, "short GI")) {
    r.gi = "short";
  } else if (auto g = match<2>(gi_re(), text)) {
    r.gi = std::string(view((*g)[1]));
  }
  // Chosen first and assigned once: a chain of string assignments trips a
  // false -Wrestrict in g++ 12 at -O3.
  std::string_view proto = "legacy";
  // The bare "MCS" test has to come last, since "EHT-MCS", "HE-MCS" and "VHT-MCS" contain it too.
  if (contains(text, "802.11be") || contains(text, "EHT")) {
    proto = "be";
  } else if (contains(text, "802.11ax") || contains(text, "HE-")) {
    proto = "ax";
  } else if (contains(text, "VHT")) {
    proto = "ac";
  } else if (contains(text, "MCS")) {
    proto = "n";
  }
  r.proto = proto;
  if (auto g = match<2>(mbits_re(), text)) r.mbps = parse_decimal(view((*g)[1]));
  r.mcs = first_group_u32(mcs_re(), text);
  r.nss = first_group_u32(nss_re(), text);
  // iw names no width for 20 MHz, and an 80+80 rate is a 160 MHz rate
  // (the generic pattern would find only its second half).
  if (contains(text, "80P80MHz")) {
    r.width = 160;
  } else if (auto g = match<2>(width_re(), text)) {
    r.width = parse_whole<uint32_t>(view((*g)[1]));
  } else {
    r.width = 20;
  }
  return r;
}

// Unknown keys are ignored and a repeated key overwrites. A counter whose value does not parse is
// cleared, not left at an earlier reading.
void apply_station_field(LinkStats& t, std::string_view raw_key, std::string_view raw_value) {
  std::string key = ascii_lower(trim_ws(raw_key));
  std::string_view value = trim_ws(raw_value);

  if (key == "addr" || key == "address" || key == "link addr" || key == "link address") {
    t.addr = std::string(value);
  } else if (key == "signal") {
    SignalReading s = parse_signal(value);
    t.signal = s.dbm;
    t.chains = std::move(s.chains);
  } else if (key == "signal avg") {
    t.signal_avg = parse_signal(value).dbm;
  } else if (key == "rx bytes") {
    t.rx_bytes = first_word_u64(value);
  } else if (key == "tx bytes") {
    t.tx_bytes = first_word_u64(value);
  } else if (key == "rx packets") {
    t.rx_pkts = first_word_u64(value);
  } else if (key == "tx packets") {
    t.tx_pkts = first_word_u64(value);
  } else if (key == "tx retries") {
    t.tx_retries = first_word_u64(value);
  } else if (key == "tx failed") {
    t.tx_failed = first_word_u64(value);
  } else if (key == "rx drop misc") {
    t.rx_drop = first_word_u64(value);
  } else if (key == "beacon loss") {
    t.beacon_loss = first_word_u64(value);
  } else if (key == "inactive time") {
    t.inactive_ms = first_word_u64(value);
  } else if (key == "connected time") {
    t.connected_s = first_word_u64(value);
  } else if (key == "tx duration") {
    t.tx_airtime_us = first_word_u64(value);
  } else if (key == "rx duration") {
    t.rx_airtime_us = first_word_u64(value);
  } else if (key == "airtime weight") {
    std::string_view word = iw_first_word(value);
    t.airtime_weight = word.empty() ? std::nullopt : parse_whole<uint32_t>(word);
  } else if (key == "tx bitrate") {
    t.tx_rate = parse_bitrate(value);
  } else if (key == "rx bitrate") {
    t.rx_rate = parse_bitrate(value);
  } else if (key == "authorized") {
    t.authorized = value == "yes";
  } else if (key == "expected throughput") {
    // The pattern allows no blank before the unit: "866.7Mbps" gives 866.7, any other form clears
    // the field.
    auto g = match<2>(expected_re(), value);
    t.expected_mbps = g ? parse_decimal(view((*g)[1])) : std::nullopt;
  }
}

std::vector<Station> parse_station_dump(std::string_view raw) {
  // Must outlive the loop, because text and the lines cut from it may point into this buffer.
  std::string storage;
  std::string_view text = iwtext::valid_utf8(raw, storage);

  std::vector<Station> out;
  bool in_link = false;
  size_t link_index = 0;

  for (std::string_view line : split_lines(text)) {
    if (auto g = may_be_station_heading(line) ? match<3>(station_re(), line) : std::nullopt) {
      Station st;
      st.mac = ascii_lower(view((*g)[1]));
      st.iface = std::string(view((*g)[2]));
      out.push_back(std::move(st));
      // A new station closes the link section, so link_index is not used against the new station's
      // empty links.
      in_link = false;
      continue;
    }
    // Lines before the first heading belong to no station, and back() needs a non-empty vector.
    if (out.empty() || trim_ws(line).empty()) continue;
    Station& st = out.back();

    if (auto g = may_be_link_heading(line) ? match<3>(link_heading_re(), line) : std::nullopt) {
      uint32_t id = parse_whole<uint32_t>(view((*g)[1])).value_or(0);
      // The size stands for "not found". A repeated id reuses its entry, so its fields merge into
      // one link.
      link_index = st.links.size();
      for (size_t i = 0; i < st.links.size(); ++i) {
        if (st.links[i].id == id) {
          link_index = i;
          break;
        }
      }
      if (link_index == st.links.size()) {
        StationLink link;
        link.id = id;
        st.links.push_back(std::move(link));
      }
      std::string_view rest = iwtext::trim_colons_blanks(view((*g)[2]));
      // For "Link 0: addr: aa:bb:cc:dd:ee:ff" the rest is trimmed to "addr: aa:bb:cc:dd:ee:ff" and
      // applied at once. A rest without a colon only opens the section.
      if (rest.find(':') != std::string_view::npos) apply_key_value(st.links[link_index].stats, rest);
      in_link = true;
      continue;
    }

    if (line.find(':') == std::string_view::npos) continue;
    // Only lines indented by two tabs belong to the open link. A shallower line goes to the
    // station but leaves the section open for deeper lines after it.
    bool to_link = in_link && line.starts_with("\t\t");
    apply_key_value(to_link ? st.links[link_index].stats : st.stats, line);
  }

  // Decided once all links are known; a single link section does not make a station MLO.
  for (Station& st : out) st.mlo = st.links.size() >= 2;
  return out;
}

}  // namespace corvane
