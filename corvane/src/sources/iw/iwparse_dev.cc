// The interface listing: phy headings, interface headings, MLO link entries
// and the few key-value lines the daemon needs.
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

const RE2& channel_re() {
  static const RE2 re(
      R"(^channel (\d+) \((\d+(?:\.\d+)?) MHz\)(?:, width: (\d+(?:\.\d+)?) MHz(?: \([^)]*\))?)?)"
      R"((?:, center1: (\d+(?:\.\d+)?) MHz)?(?:, center2: (\d+(?:\.\d+)?) MHz)?)");
  return re;
}

std::optional<uint32_t> mhz(re2::StringPiece group) {
  if (!matched(group)) return std::nullopt;
  auto v = parse_decimal(view(group));
  if (!v) return std::nullopt;
  return iw_decimal_to_u32(*v);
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
  if (auto g = match<6>(channel_re(), line)) {
    auto& m = *g;
    set_on_target(t, [&](auto& rec) {
      rec.channel = parse_whole<uint32_t>(view(m[1]));
      rec.freq = mhz(m[2]);
      rec.width = mhz(m[3]);
      rec.center1 = mhz(m[4]);
      rec.center2 = mhz(m[5]);
    });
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
