// The interface listing: phy headings, interface headings, MLO link entries
// and the few key-value lines the daemon needs.
#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cstdint>

#include "iwparse.h"
#include "iwparse_text.h"
#include "numbers.h"
#include "util.h"

namespace corvane {

namespace {

using iwtext::match;
using iwtext::matched;
using iwtext::view;

const RE2& phy_re() {
  static const RE2 re(R"(^phy#(\d+))");
  return re;
}

const RE2& interface_re() {
  static const RE2 re(R"(^Interface (\S+))");
  return re;
}

const RE2& link_re() {
  static const RE2 re(R"((?i)^(?:-\s*)?link(?:\s+ID)?\s+(\d+)\b)");
  return re;
}

// A wireless device without a network interface (a P2P device): its lines
// describe no radio the daemon shows or polls.
bool is_non_netdev_heading(std::string_view line) {
  return line.starts_with("Unnamed/non-netdev interface");
}

// The channel line of a kernel that reports a channel width: the width is
// taken as text up to the next comma so that a width this parser does not
// know ("unknown" from an iw older than the kernel) leaves the centres and
// the puncturing bitmap readable. A kernel without widths prints the old
// channel type instead ("HT40-").
const RE2& channel_re() {
  static const RE2 re(
      R"(^channel (\d+) \((\d+(?:\.\d+)?) MHz\)(?: (NO HT|HT20|HT40[+-])|(?:, width: ([^,]*))?)"
      R"((?:, center1: (\d+(?:\.\d+)?) MHz)?(?:, center2: (\d+(?:\.\d+)?) MHz)?)"
      R"((?:, punctured: 0x([0-9a-fA-F]+))?))");
  return re;
}

std::optional<uint32_t> decimal_mhz(std::string_view text) {
  auto v = parse_decimal(text);
  if (!v) return std::nullopt;
  return iw_decimal_to_u32(*v);
}

std::optional<uint32_t> mhz(re2::StringPiece group) {
  if (!matched(group)) return std::nullopt;
  return decimal_mhz(view(group));
}

// "80 MHz", "20 MHz (no HT)", "80+80 MHz". An 80+80 channel is 160 MHz
// wide, as the kernel counts it; its two centres stay in center1 and
// center2.
std::optional<uint32_t> width_mhz(std::string_view text) {
  if (text == "80+80 MHz") return 160;
  size_t unit = text.find(" MHz");
  if (unit == std::string_view::npos) return std::nullopt;
  return decimal_mhz(text.substr(0, unit));
}

// Hex digits (as the pattern guarantees) within 32 bits.
std::optional<uint32_t> hex_u32(re2::StringPiece group) {
  if (!matched(group)) return std::nullopt;
  const std::string_view text = view(group);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

struct LegacyChannel {
  uint32_t width;
  int32_t offset;  // centre minus primary, MHz
};

// The channel types of kernels that predate channel widths.
LegacyChannel legacy_channel(std::string_view type) {
  if (type == "HT40-") return {40, -10};
  if (type == "HT40+") return {40, 10};
  return {20, 0};  // "HT20", "NO HT"
}

template <typename Rec>
void apply_channel(Rec& rec, const std::array<re2::StringPiece, 8>& m) {
  rec.channel = parse_whole<uint32_t>(view(m[1]));
  rec.freq = mhz(m[2]);
  rec.width = matched(m[4]) ? width_mhz(view(m[4])) : std::nullopt;
  rec.center1 = mhz(m[5]);
  rec.center2 = mhz(m[6]);
  rec.punct = hex_u32(m[7]);
  if (matched(m[3])) {
    LegacyChannel legacy = legacy_channel(view(m[3]));
    rec.width = legacy.width;
    rec.center1.reset();
    if (rec.freq) {
      int64_t centre = int64_t{*rec.freq} + legacy.offset;
      if (centre >= 0 && centre <= int64_t{UINT32_MAX}) rec.center1 = static_cast<uint32_t>(centre);
    }
  }
}

// Where a field line writes: the interface itself, or one of its links. The
// interface-wide keys (ifindex, ssid, type) always go to the interface.
struct Target {
  IwInterface& iface;
  IwLink* link;  // null outside a link section
};

template <typename F>
void set_on_target(Target t, F&& set) {
  if (t.link) {
    set(*t.link);
  } else {
    set(t.iface);
  }
}

void apply_field_line(Target t, std::string_view line) {
  if (auto g = match<8>(channel_re(), line)) {
    set_on_target(t, [&](auto& rec) { apply_channel(rec, *g); });
    return;
  }
  size_t blank = line.find_first_of(" \t");
  std::string_view key = line.substr(0, blank);
  std::string_view value = blank == std::string_view::npos ? std::string_view{} : trim_ws(line.substr(blank + 1));
  if (key == "txpower") {
    std::optional<double> power;
    if (auto word = iw_first_word(value); !word.empty()) power = parse_decimal(word);
    set_on_target(t, [&](auto& rec) { rec.txpower = power; });
  } else if (key == "ifindex") {
    std::string_view word = iw_first_word(value);
    t.iface.ifindex = word.empty() ? std::nullopt : parse_whole<uint32_t>(word);
  } else if (key == "addr") {
    set_on_target(t, [&](auto& rec) { rec.addr = std::string(value); });
  } else if (key == "ssid") {
    t.iface.ssid = iwtext::unescape_ssid(value);
  } else if (key == "type") {
    t.iface.kind = std::string(value);
  }
}

}  // namespace

std::vector<IwInterface> parse_iw_dev(std::string_view raw) {
  std::string storage;
  std::string_view text = iwtext::valid_utf8(raw, storage);

  std::vector<IwInterface> out;
  uint32_t phy = 0;
  // False before the first interface and inside a non-netdev block; the
  // current interface is out.back() while it is true.
  bool in_iface = false;
  bool in_link = false;
  uint32_t link_id = 0;

  for (std::string_view untrimmed : split_lines(text)) {
    std::string_view line = trim_ws(untrimmed);
    if (line.empty()) continue;

    if (auto g = match<2>(phy_re(), line)) {
      phy = parse_whole<uint32_t>(view((*g)[1])).value_or(0);
      in_link = false;
      continue;
    }
    if (auto g = match<2>(interface_re(), line)) {
      IwInterface iface;
      iface.name = std::string(view((*g)[1]));
      iface.phy = phy;
      out.push_back(std::move(iface));
      in_iface = true;
      in_link = false;
      continue;
    }
    if (is_non_netdev_heading(line)) {
      in_iface = false;
      in_link = false;
      continue;
    }
    if (!in_iface) continue;
    IwInterface& iface = out.back();

    if (auto g = match<2>(link_re(), line)) {
      link_id = parse_whole<uint32_t>(view((*g)[1])).value_or(0);
      in_link = true;
      IwLink& link = iface.links[link_id];
      const re2::StringPiece& whole = (*g)[0];
      size_t after = static_cast<size_t>(whole.data() - line.data()) + whole.size();
      std::string_view rest = iwtext::trim_colons_blanks(line.substr(after));
      if (rest.starts_with("link addr ")) {
        link.addr = std::string(trim_ws(rest.substr(10)));
      } else if (rest.starts_with("addr ")) {
        link.addr = std::string(trim_ws(rest.substr(5)));
      } else if (!rest.empty()) {
        apply_field_line(Target{iface, &link}, rest);
      }
      continue;
    }

    apply_field_line(Target{iface, in_link ? &iface.links[link_id] : nullptr}, line);
  }
  return out;
}

}  // namespace corvane
