#include "json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "utf8.h"

namespace corvane {

namespace {

// The shortest form of the two shapes that fill most documents and the
// history, reached without the general conversion: whole numbers (times,
// counters) and values kept to 0.01 (rates, shares). False for anything else.
bool append_common_number(std::string& out, double d) {
  const double a = std::fabs(d);
  if (d != 0.0 && a < 1e15 && d == std::trunc(d)) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    out.append(buf, r.ptr);
    out.append(".0");
    return true;
  }
  if (d != 0.0 && a < 1e9) {
    const long long k = std::llround(a * 100.0);
    if (static_cast<double>(k) / 100.0 == a) {
      char buf[32];
      char* p = buf;
      if (d < 0) *p++ = '-';
      p = std::to_chars(p, buf + sizeof buf, k / 100).ptr;
      *p++ = '.';
      *p++ = static_cast<char>('0' + (k / 10) % 10);
      if (k % 10 != 0) *p++ = static_cast<char>('0' + k % 10);
      out.append(buf, p);
      return true;
    }
  }
  return false;
}

// Bytes a key may hold to be written without escaping.
constexpr std::array<bool, 256> PLAIN_KEY_BYTE = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

}  // namespace

JsonWriter::JsonWriter(bool indented, size_t reserve) : indented_(indented) {
  out_.reserve(reserve);
  has_member_.reserve(16);
}

JsonWriter::JsonWriter(bool indented, std::string&& buffer) : out_(std::move(buffer)), indented_(indented) {
  out_.clear();
  has_member_.reserve(16);
}

void JsonWriter::newline_indent(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_member_.empty()) return;
  if (has_member_.back()) out_.push_back(',');
  has_member_.back() = true;
  if (indented_) newline_indent(has_member_.size());
}

void JsonWriter::open(char c) {
  before_value();
  out_.push_back(c);
  has_member_.push_back(false);
}

void JsonWriter::close(char c) {
  bool had = !has_member_.empty() && has_member_.back();
  if (!has_member_.empty()) has_member_.pop_back();
  if (indented_ && had) newline_indent(has_member_.size());
  out_.push_back(c);
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view k) {
  before_value();
  // One append for the quotes, the key and the colon when the key needs no
  // escaping, which is every key of our own records.
  bool plain = k.size() <= 64;
  if (plain) {
    for (char c : k) plain &= PLAIN_KEY_BYTE[static_cast<unsigned char>(c)];
  }
  if (plain) {
    char buf[68];
    buf[0] = '"';
    std::memcpy(buf + 1, k.data(), k.size());
    size_t n = 1 + k.size();
    buf[n++] = '"';
    buf[n++] = ':';
    if (indented_) buf[n++] = ' ';
    out_.append(buf, n);
  } else {
    out_.push_back('"');
    json_escape_into(out_, k);
    out_.append(indented_ ? "\": " : "\":");
  }
  after_key_ = true;
}

void JsonWriter::string(std::string_view s) {
  before_value();
  out_.push_back('"');
  json_escape_into(out_, s);
  out_.push_back('"');
}

void JsonWriter::number(double d) {
  before_value();
  json_number_into(out_, d);
}

void JsonWriter::integer(int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::uinteger(uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

void json_number_into(std::string& out, double d) {
  if (append_common_number(out, d)) return;
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // Plain text whenever it is reasonably short: the shortest form alone
  // would turn 100000.0 into "1e+05" and a wall-clock time into "1.7e+09".
  double a = std::fabs(d);
  bool plain = a == 0.0 || (a >= 1e-5 && a < 1e16);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = text.find('e');
  std::string_view mant = text.substr(0, e);
  out.append(mant);
  if (mant.find('.') == std::string_view::npos) out.append(".0");
  if (e == std::string_view::npos) return;
  // Exponent as "e+300" / "e-7": sign always, no leading zeros.
  out.push_back('e');
  size_t k = e + 1;
  out.push_back(text[k] == '-' ? '-' : '+');
  if (text[k] == '-' || text[k] == '+') ++k;
  while (k + 1 < text.size() && text[k] == '0') ++k;
  out.append(text.substr(k));
}

void json_escape_into(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Copy the longest run of plain ASCII in one go.
    size_t run = i;
    while (run < n && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\') ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i >= n) break;
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        default:
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: copied when valid, else one U+FFFD for its
    // maximal invalid part.
    const Utf8Char ch = utf8_decode(s, i);
    if (ch.valid) {
      out.append(s.data() + i, ch.len);
    } else {
      out.append(REPLACEMENT_UTF8);
    }
    i += ch.len;
  }
}

}  // namespace corvane
