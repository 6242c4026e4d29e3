/*
 * Turns a snapshot into text in a fixed order: radios, a blank line, stations each followed by
 * their own links, then errors. The line helpers build one row each from padded fields and
 * opt_text, and summary_text collects the rows before joining them. Padding sets only a minimum
 * width, so a longer value pushes the rest of its row to the right instead of being cut.
 */
#include "summary.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

namespace corvane {
namespace {

// Padding counts characters, not bytes, so non-ASCII interface names and
// band texts line up like ASCII ones.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so only the first byte of a character
    // counts: the two bytes C3 A9 count as one.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string pad_right(std::string s, size_t width) {
  size_t n = char_count(s);
  // The test also keeps the unsigned subtraction from wrapping when the text is already wider than
  // the column.
  if (n < width) s.append(width - n, ' ');
  return s;
}

std::string pad_left(std::string s, size_t width) {
  size_t n = char_count(s);
  if (n < width) s.insert(0, width - n, ' ');
  return s;
}

std::string text_or_dash(const std::optional<std::string>& v) { return v ? *v : "-"; }

std::string radio_line(const Radio& r) {
  std::string line;
  line += pad_right(r.iface, 8);
  line += " link ";
  line += pad_right(opt_text(r.link), 4);
  line += ' ';
  line += pad_right(text_or_dash(r.band), 4);
  line += " ch";
  line += pad_right(opt_text(r.channel), 4);
  line += ' ';
  line += pad_left(opt_text(r.width), 4);
  line += " MHz  tx ";
  line += opt_text(r.txpower);
  line += " dBm  noise ";
  line += opt_text(r.noise);
  line += "  busy ";
  line += opt_text(r.busy_pct);
  line += "%  sta ";
  line += std::to_string(r.stations);
  return line;
}

std::string station_line(const Station& s) {
  std::string line = s.mac;
  line += ' ';
  line += s.iface;
  if (s.mlo) line += " [MLO]";
  line += " sig ";
  line += opt_text(s.stats.signal);
  line += " dBm  tx ";
  line += opt_text(s.stats.mbps_tx);
  line += " Mb/s  rx ";
  line += opt_text(s.stats.mbps_rx);
  line += " Mb/s  retry ";
  line += opt_text(s.stats.retry_pct);
  line += '%';
  return line;
}

std::string link_line(const StationLink& l) {
  std::string line = "    link ";
  line += std::to_string(l.id);
  line += ' ';
  line += pad_right(text_or_dash(l.band), 4);
  line += " sig ";
  line += opt_text(l.stats.signal);
  line += "  tx ";
  line += opt_text(l.stats.mbps_tx);
  line += " Mb/s  retry ";
  line += opt_text(l.stats.retry_pct);
  line += '%';
  return line;
}

}  // namespace

std::string opt_text(std::optional<double> v) {
  if (!v) return "-";
  double d = *v;
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Fixed notation without a precision is the shortest text that reads back
  // as the same double; large magnitudes come out as long digit runs, never
  // with an exponent. 1e308 needs 309 digits plus sign.
  char buf[400];
  // The smallest doubles need the most room: 5e-324 takes 326 characters, which still fits. No
  // terminator is written, so the string ends at res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Absent and zero stay distinct: no value gives "-", 0 gives "0".
std::string opt_text(std::optional<int32_t> v) { return v ? std::to_string(*v) : "-"; }

std::string opt_text(std::optional<uint32_t> v) { return v ? std::to_string(*v) : "-"; }

std::string summary_text(const Snapshot& snap) {
  std::vector<std::string> lines;
  for (const Radio& r : snap.radios) lines.push_back(radio_line(r));
  // Added even when there are no radios, so an empty snapshot comes out as a single newline.
  lines.emplace_back();
  for (const Station& s : snap.stations) {
    lines.push_back(station_line(s));
    for (const StationLink& l : s.links) lines.push_back(link_line(l));
  }
  for (const std::string& e : snap.errors) lines.push_back("! " + e);

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  out += '\n';
  return out;
}

}  // namespace corvane
