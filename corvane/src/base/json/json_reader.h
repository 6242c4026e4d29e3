// A strict JSON reader for outside input (control request bodies, the
// history file): one pass over the bytes, as a stream of events or as a small
// value tree, with the line and column of every error. It never throws, never
// recurses, and refuses nesting deeper than its limit (128 by default), so
// hostile input ends in an error text on any thread stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr size_t JSON_MAX_DEPTH = 128;

// Where the reader stopped: line from 1, column = bytes read on that line
// (0 before the first byte of a line).
struct JsonPos {
  size_t line = 1;
  size_t column = 0;
};

struct JsonError {
  std::string message;
  JsonPos pos;
  // "<message> at line L column C"
  std::string text() const;
};

struct JsonNumber {
  // Integers that fit 64 bits keep their exact value; a negative one is
  // Signed. Anything with a fraction or an exponent, or too large for 64
  // bits, is Float.
  enum class Kind : uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;
};

struct JsonValue {
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  JsonNumber number;
  std::string str;                // String
  std::vector<JsonValue> items;   // Array elements, or Object member values
  std::vector<std::string> keys;  // Object member names, parallel to items

  // The value of the first member named `key`, or null when there is none
  // (or this is not an object).
  const JsonValue* find(std::string_view key) const;
};

// How an unexpected value is named in messages: "string \"x\"",
// "integer `5`", "floating point `6.0`", "boolean `true`", "unit value",
// "sequence" or "map".
std::string describe_found(const JsonValue& v);

enum class JsonEvent : uint8_t {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,     // member name, in text()
  String,  // in text()
  Number,  // in number()
  Bool,    // in boolean()
  Null,
};

// Pull reader over one JSON document held in memory (the bytes must outlive
// the reader). Once an error is returned, every later call returns it again.
class JsonReader {
 public:
  explicit JsonReader(std::string_view bytes, size_t max_depth = JSON_MAX_DEPTH);

  // The next event of the top-level value, in document order.
  std::expected<JsonEvent, JsonError> next();

  // Data of the last Key or String (escapes decoded), Number or Bool event.
  const std::string& text() const { return text_; }
  const JsonNumber& number() const { return number_; }
  bool boolean() const { return bool_; }

  // The whole value whose first event was `first` (for BeginObject and
  // BeginArray, everything up to the matching end).
  std::expected<JsonValue, JsonError> value_from(JsonEvent first);
  // next() and then value_from().
  std::expected<JsonValue, JsonError> read_value();
  // Like value_from() without keeping anything.
  std::expected<void, JsonError> skip_from(JsonEvent first);

  // After the top-level value: only white space may follow, else
  // "trailing characters".
  std::expected<void, JsonError> finish();

  // Names the value that event `ev` starts, as describe_found() does; a
  // container is named by its opening event alone.
  std::string describe(JsonEvent ev) const;

  JsonPos position() const { return {line_, column_}; }
  // An error positioned where the reader stopped.
  JsonError error_here(std::string message) const { return {std::move(message), position()}; }

 private:
  enum class Phase : uint8_t { First, NeedKey, NeedColon, After };
  struct Frame {
    bool object;
    Phase phase;
  };

  bool at_end() const { return pos_ >= bytes_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(bytes_[pos_]); }
  void bump();
  void skip_ws();
  std::unexpected<JsonError> fail(std::string message);

  std::expected<JsonEvent, JsonError> value();
  std::expected<JsonEvent, JsonError> key();
  std::expected<JsonEvent, JsonError> end_container(JsonEvent ev);
  std::expected<void, JsonError> string_body();
  std::expected<uint32_t, JsonError> hex4();
  std::expected<JsonEvent, JsonError> number_token();
  std::expected<JsonEvent, JsonError> literal(std::string_view word, JsonEvent ev);

  std::string_view bytes_;
  size_t max_depth_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t column_ = 0;
  std::vector<Frame> stack_;
  bool top_done_ = false;
  std::optional<JsonError> failed_;

  std::string text_;
  JsonNumber number_;
  bool bool_ = false;
};

// Reads the values of a record written as an array of its values, the "["
// already read: `field(i, first)` reads value i (i < n), `first` being its
// first event, and returns std::expected<void, std::string>; values past n
// are skipped. Returns how many values the array held, fewer than n when it
// ended early (its "]" is read then and no further field is asked for).
// Errors are the reader's texts with their positions, or `field`'s own.
template <typename Field>
std::expected<size_t, std::string> read_array_record(JsonReader& r, size_t n, Field&& field) {
  size_t given = 0;
  for (;; ++given) {
    auto ev = r.next();
    if (!ev) return std::unexpected(ev.error().text());
    if (*ev == JsonEvent::EndArray) return given;
    if (given < n) {
      if (auto ok = field(given, *ev); !ok) return std::unexpected(std::move(ok.error()));
    } else if (auto skipped = r.skip_from(*ev); !skipped) {
      return std::unexpected(skipped.error().text());
    }
  }
}

// A whole document as one value tree; trailing non-white-space is an error.
std::expected<JsonValue, JsonError> parse_json(std::string_view bytes,
                                               size_t max_depth = JSON_MAX_DEPTH);

}  // namespace corvane
