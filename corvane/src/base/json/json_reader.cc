/*
 * Turns JSON bytes into events, and events into value trees or error texts. next() is the state
 * machine: a stack of frames records which containers are open and what each expects, and value(),
 * key() and the token readers consume the bytes. The text, number or boolean of an event lives in
 * one shared slot that later events overwrite, so it must be used before the next read.
 * value_from() and skip_from() are loops over next(), and parse_json() adds finish() to refuse
 * anything after the value. The first failure is stored, and next() and finish() keep returning
 * it.
 */
#include "json_reader.h"

#include <charconv>
#include <cmath>

#include "numbers.h"
#include "util.h"

namespace corvane {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Encodes one code point as one to four bytes: U+20AC becomes E2 82 AC. Surrogates are not checked
// here; string_body() has refused or combined them before it calls this.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string float_text(double f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, r.ptr);
  // A whole number comes out of to_chars without a point, so 6 becomes "6.0" and still reads as
  // floating point. Text with a point, an exponent, or the letters of "inf" and "nan" is left
  // alone.
  if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
  return s;
}

std::string quote_debug(std::string_view s) {
  static const char* const kHex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string describe_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case JsonNumber::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case JsonNumber::Kind::Float: return "floating point `" + float_text(n.f) + "`";
  }
  return "number";
}

// Builds a value from the event just returned and the reader's current slots, so it must run
// before another next(). A container comes out empty, with only its kind set, for value_from() to
// fill.
JsonValue scalar_value(JsonEvent ev, const JsonReader& r) {
  JsonValue v;
  switch (ev) {
    case JsonEvent::String:
      v.kind = JsonValue::Kind::String;
      v.str = r.text();
      break;
    case JsonEvent::Number:
      v.kind = JsonValue::Kind::Number;
      v.number = r.number();
      break;
    case JsonEvent::Bool:
      v.kind = JsonValue::Kind::Bool;
      v.boolean = r.boolean();
      break;
    case JsonEvent::BeginObject: v.kind = JsonValue::Kind::Object; break;
    case JsonEvent::BeginArray: v.kind = JsonValue::Kind::Array; break;
    default: v.kind = JsonValue::Kind::Null; break;
  }
  return v;
}

}  // namespace

std::string JsonError::text() const {
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  // A linear scan from the front, so with duplicate names the earliest wins. Checking both sizes
  // keeps the index valid even if a caller has built a value whose two lists differ in length.
  for (size_t i = 0; i < keys.size() && i < items.size(); ++i) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

std::string describe_found(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: return "unit value";
    case JsonValue::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Number: return describe_number(v.number);
    case JsonValue::Kind::String: return "string " + quote_debug(v.str);
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  return "value";
}

JsonReader::JsonReader(std::string_view bytes, size_t max_depth)
    : bytes_(bytes), max_depth_(max_depth) {}

// The only place that advances pos_, so line and column stay in step with it. The caller must have
// checked at_end(). Columns count bytes, not characters: a three-byte character moves the column
// by 3.
void JsonReader::bump() {
  if (bytes_[pos_] == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
  ++pos_;
}

void JsonReader::skip_ws() {
  while (!at_end()) {
    unsigned char c = peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    bump();
  }
}

// Records the error at the current position, which is why most callers bump() past the offending
// byte first: the column then includes it. Once failed_ is set, next() gives out no further
// events.
std::unexpected<JsonError> JsonReader::fail(std::string message) {
  failed_ = error_here(std::move(message));
  return std::unexpected(*failed_);
}

std::expected<JsonEvent, JsonError> JsonReader::next() {
  if (failed_) return std::unexpected(*failed_);
  if (stack_.empty()) {
    if (top_done_) return fail("no value left to read");
    auto ev = value();
    // A scalar at the top level is complete at once. An opening bracket has pushed a frame
    // instead, and end_container() sets the flag when that frame is popped.
    if (ev && stack_.empty()) top_done_ = true;
    return ev;
  }
  skip_ws();
  // Copy the frame: value() may push and reallocate the stack.
  const Frame f = stack_.back();
  if (f.object) {
    if (at_end()) return fail("EOF while parsing an object");
    const unsigned char c = peek();
    switch (f.phase) {
      case Phase::First:
        if (c == '}') {
          bump();
          return end_container(JsonEvent::EndObject);
        }
        return key();
      case Phase::NeedKey:
        if (c == '}') {
          bump();
          return fail("trailing comma");
        }
        return key();
      case Phase::NeedColon:
        bump();
        if (c != ':') return fail("expected `:`");
        // Set before value() runs: if the member is itself a container, value() pushes its frame,
        // and back() would then be the child instead of this object.
        stack_.back().phase = Phase::After;
        return value();
      case Phase::After:
        bump();
        if (c == '}') return end_container(JsonEvent::EndObject);
        if (c != ',') return fail("expected `,` or `}`");
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        // Looked at before key() so that {"a":1,} is reported as a trailing comma and not as a key
        // that isn't a string.
        if (peek() == '}') {
          bump();
          return fail("trailing comma");
        }
        return key();
    }
  }
  if (at_end()) return fail("EOF while parsing a list");
  const unsigned char c = peek();
  if (f.phase == Phase::First) {
    if (c == ']') {
      bump();
      return end_container(JsonEvent::EndArray);
    }
    // As with objects, the phase changes before value() can push a nested frame. From here on the
    // array expects a comma or its closing bracket.
    stack_.back().phase = Phase::After;
    return value();
  }
  bump();
  if (c == ']') return end_container(JsonEvent::EndArray);
  if (c != ',') return fail("expected `,` or `]`");
  skip_ws();
  if (at_end()) return fail("EOF while parsing a value");
  if (peek() == ']') {
    bump();
    return fail("trailing comma");
  }
  return value();
}

// The enclosing frame needs no update: its phase was already moved to After before this container
// was opened.
std::expected<JsonEvent, JsonError> JsonReader::end_container(JsonEvent ev) {
  stack_.pop_back();
  if (stack_.empty()) top_done_ = true;
  return ev;
}

// Peeks without an end check, so callers must have made sure that a byte is left. The name is left
// in text_, and the colon is checked by the following next().
std::expected<JsonEvent, JsonError> JsonReader::key() {
  const unsigned char c = peek();
  bump();
  if (c != '"') return fail("key must be a string");
  if (auto s = string_body(); !s) return std::unexpected(s.error());
  stack_.back().phase = Phase::NeedColon;
  return JsonEvent::Key;
}

std::expected<JsonEvent, JsonError> JsonReader::value() {
  skip_ws();
  if (at_end()) return fail("EOF while parsing a value");
  const unsigned char c = peek();
  switch (c) {
    case '{':
    case '[':
      bump();
      // The stack holds the containers already open, so a limit of 128 admits 128 nested levels
      // and refuses the 129th bracket. With a limit of 0 only scalars can be read.
      if (stack_.size() >= max_depth_) return fail("recursion limit exceeded");
      stack_.push_back({c == '{', Phase::First});
      return c == '{' ? JsonEvent::BeginObject : JsonEvent::BeginArray;
    case '"':
      bump();
      if (auto s = string_body(); !s) return std::unexpected(s.error());
      return JsonEvent::String;
    case 't':
      bool_ = true;
      return literal("true", JsonEvent::Bool);
    case 'f':
      bool_ = false;
      return literal("false", JsonEvent::Bool);
    case 'n':
      return literal("null", JsonEvent::Null);
    default:
      if (c == '-' || is_digit(c)) return number_token();
      bump();
      return fail("expected value");
  }
}

// Matches from the first letter, which value() has only peeked at. What follows the word is not
// examined here: in "truex" the x is refused by the next call to next() or finish().
std::expected<JsonEvent, JsonError> JsonReader::literal(std::string_view word, JsonEvent ev) {
  for (char w : word) {
    if (at_end()) return fail("EOF while parsing a value");
    const char c = static_cast<char>(peek());
    bump();
    if (c != w) return fail("expected ident");
  }
  return ev;
}

std::expected<uint32_t, JsonError> JsonReader::hex4() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail("EOF while parsing a string");
    const int h = hex_value(peek());
    bump();
    if (h < 0) return fail("invalid escape");
    v = v * 16 + static_cast<uint32_t>(h);
  }
  return v;
}

// Called after the opening quote; leaves the decoded text in text_.
std::expected<void, JsonError> JsonReader::string_body() {
  text_.clear();
  for (;;) {
    if (at_end()) return fail("EOF while parsing a string");
    const unsigned char c = peek();
    if (c == '"') {
      bump();
      return {};
    }
    // Raw control bytes, line breaks included, must be escaped inside a string. 0x7F is not among
    // them and is accepted.
    if (c < 0x20) {
      bump();
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c == '\\') {
      bump();
      if (at_end()) return fail("EOF while parsing a string");
      const unsigned char e = peek();
      bump();
      switch (e) {
        case '"': text_.push_back('"'); break;
        case '\\': text_.push_back('\\'); break;
        case '/': text_.push_back('/'); break;
        case 'b': text_.push_back('\b'); break;
        case 'f': text_.push_back('\f'); break;
        case 'n': text_.push_back('\n'); break;
        case 'r': text_.push_back('\r'); break;
        case 't': text_.push_back('\t'); break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::unexpected(hi.error());
          uint32_t cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end()) return fail("EOF while parsing a string");
            if (peek() != '\\') return fail("lone leading surrogate in hex escape");
            bump();
            if (at_end()) return fail("EOF while parsing a string");
            if (peek() != 'u') {
              bump();
              return fail("lone leading surrogate in hex escape");
            }
            bump();
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_utf8(text_, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
      continue;
    }
    if (c < 0x80) {
      text_.push_back(static_cast<char>(c));
      bump();
      continue;
    }
    // A multi-byte UTF-8 sequence: checked whole (no overlong forms, no
    // surrogates, nothing above U+10FFFF) before it is copied.
    size_t len;
    uint32_t cp;
    // The first byte fixes the length. C0 and C1 could only start overlong forms and F5 upwards
    // only values above U+10FFFF, while 80 to BF are continuation bytes, so all of these are
    // refused here.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      bump();
      return fail("invalid unicode code point");
    }
    const size_t start = pos_;
    bump();
    for (size_t i = 1; i < len; ++i) {
      if (at_end()) return fail("EOF while parsing a string");
      const unsigned char cc = peek();
      if ((cc & 0xC0) != 0x80) return fail("invalid unicode code point");
      cp = (cp << 6) | (cc & 0x3F);
      bump();
    }
    // Catches what the first byte alone can't: E0 80 80 decodes to 0, an overlong form, and F4 90
    // 80 80 to 0x110000. Two-byte sequences need no test, since a first byte from C2 up already
    // gives at least 0x80.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return fail("invalid unicode code point");
    }
    // The input bytes are already the wanted encoding, so they are copied as they stand; cp served
    // only for the check.
    text_.append(bytes_.substr(start, len));
  }
}

std::expected<JsonEvent, JsonError> JsonReader::number_token() {
  const size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) bump();
  if (at_end()) return fail("EOF while parsing a value");
  // A zero must stand alone before any fraction or exponent: 0 and 0.5 pass, 01 does not.
  if (peek() == '0') {
    bump();
    if (!at_end() && is_digit(peek())) {
      bump();
      return fail("invalid number");
    }
  } else if (is_digit(peek())) {
    while (!at_end() && is_digit(peek())) bump();
  } else {
    bump();
    return fail("invalid number");
  }
  const size_t int_end = pos_;
  bool is_float = false;
  if (!at_end() && peek() == '.') {
    is_float = true;
    bump();
    if (at_end()) return fail("EOF while parsing a value");
    if (!is_digit(peek())) {
      bump();
      return fail("invalid number");
    }
    while (!at_end() && is_digit(peek())) bump();
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    is_float = true;
    bump();
    if (!at_end() && (peek() == '+' || peek() == '-')) bump();
    if (at_end()) return fail("EOF while parsing a value");
    if (!is_digit(peek())) {
      bump();
      return fail("invalid number");
    }
    while (!at_end() && is_digit(peek())) bump();
  }
  // The integer part without its sign: for -12.5 this is "12". It is used only when no fraction or
  // exponent followed.
  const std::string_view digits = bytes_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
  if (!is_float) {
    if (auto parsed = parse_digits<uint64_t>(digits)) {
      const uint64_t mag = *parsed;
      if (!negative) {
        number_ = {JsonNumber::Kind::Unsigned, mag, 0, static_cast<double>(mag)};
        return JsonEvent::Number;
      }
      // The negative range reaches one further than the positive one. A magnitude of exactly 2^63
      // becomes INT64_MIN directly, because it does not fit int64_t before negation; anything
      // larger drops through to the Float case below.
      if (mag <= uint64_t{1} << 63) {
        const int64_t i = mag == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(mag);
        // "-0" is stored as Unsigned 0, so a Signed number is strictly negative. "-0.0" has a
        // fraction and takes the Float path instead.
        if (i == 0) {
          number_ = {JsonNumber::Kind::Unsigned, 0, 0, 0.0};
        } else {
          number_ = {JsonNumber::Kind::Signed, 0, i, static_cast<double>(i)};
        }
        return JsonEvent::Number;
      }
    }
  }
  // The grammar above admits only what parse_decimal reads the same way.
  const double f = parse_decimal(bytes_.substr(start, pos_ - start)).value_or(0.0);
  // Too large for a double is an error rather than an infinity handed to the caller.
  if (std::isinf(f)) return fail("number out of range");
  number_ = {JsonNumber::Kind::Float, 0, 0, f};
  return JsonEvent::Number;
}

std::expected<JsonValue, JsonError> JsonReader::value_from(JsonEvent first) {
  if (first != JsonEvent::BeginObject && first != JsonEvent::BeginArray) {
    return scalar_value(first, *this);
  }
  // An explicit stack of open containers: no recursion however deep.
  std::vector<JsonValue> open;
  open.push_back(scalar_value(first, *this));
  for (;;) {
    auto ev = next();
    if (!ev) return std::unexpected(ev.error());
    switch (*ev) {
      case JsonEvent::Key:
        // The name goes in before its value, so keys is one longer than items until the value is
        // complete. Duplicate names are all kept.
        open.back().keys.push_back(text_);
        break;
      case JsonEvent::BeginObject:
      case JsonEvent::BeginArray:
        open.push_back(scalar_value(*ev, *this));
        break;
      case JsonEvent::EndObject:
      case JsonEvent::EndArray: {
        // A finished container is moved out before its slot is popped, then becomes the last item
        // of its parent. When no parent remains, it is the value asked for.
        JsonValue done = std::move(open.back());
        open.pop_back();
        if (open.empty()) return done;
        open.back().items.push_back(std::move(done));
        break;
      }
      default:
        open.back().items.push_back(scalar_value(*ev, *this));
        break;
    }
  }
}

std::expected<JsonValue, JsonError> JsonReader::read_value() {
  auto ev = next();
  if (!ev) return std::unexpected(ev.error());
  return value_from(*ev);
}

// Counts open brackets until the one of `first` is closed; a scalar is already fully read, so
// nothing more is consumed. Skipped content is still checked in full, and truncated input ends the
// loop through the error from next().
std::expected<void, JsonError> JsonReader::skip_from(JsonEvent first) {
  size_t depth = (first == JsonEvent::BeginObject || first == JsonEvent::BeginArray) ? 1 : 0;
  while (depth > 0) {
    auto ev = next();
    if (!ev) return std::unexpected(ev.error());
    if (*ev == JsonEvent::BeginObject || *ev == JsonEvent::BeginArray) ++depth;
    if (*ev == JsonEvent::EndObject || *ev == JsonEvent::EndArray) --depth;
  }
  return {};
}

std::expected<void, JsonError> JsonReader::finish() {
  if (failed_) return std::unexpected(*failed_);
  // Calling this while the top-level value is still open, or before it was read, is an error too,
  // and one that sticks: the reader can't continue afterwards.
  if (!top_done_) return fail("EOF while parsing a value");
  skip_ws();
  if (!at_end()) {
    bump();
    return fail("trailing characters");
  }
  return {};
}

// For scalars this reads the current slots, so call it before the next event is fetched.
std::string JsonReader::describe(JsonEvent ev) const {
  switch (ev) {
    case JsonEvent::BeginObject: return "map";
    case JsonEvent::BeginArray: return "sequence";
    default: return describe_found(scalar_value(ev, *this));
  }
}

std::expected<JsonValue, JsonError> parse_json(std::string_view bytes, size_t max_depth) {
  JsonReader r(bytes, max_depth);
  auto v = r.read_value();
  if (!v) return v;
  // A complete value is not enough: "1 2" yields a good first value and fails only here.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

}  // namespace corvane
