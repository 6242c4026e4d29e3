// Streaming JSON writer: appends straight into one growing string, no tree.
// It writes compact text (no whitespace at all) or the indented form (two
// spaces per level, ": " after keys). Strings are escaped, and text that is
// not valid UTF-8 is repaired with U+FFFD so that outside input can never
// make a document invalid. Non-finite doubles become null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvane {

class JsonWriter {
 public:
  explicit JsonWriter(bool indented = false, size_t reserve = 128);
  // Writes into `buffer`, emptied first but keeping its capacity, so that a
  // caller rendering similar documents again and again need not grow a new
  // buffer each time (get it back with take()).
  JsonWriter(bool indented, std::string&& buffer);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next value written is this member's value.
  void key(std::string_view k);

  void string(std::string_view s);
  void number(double d);  // shortest round-trip form, always with a fraction
  void integer(int64_t v);
  void uinteger(uint64_t v);
  void boolean(bool b);
  void null();
  // An already rendered compact JSON value, copied unchanged.
  void raw(std::string_view json);

  // key + value in one call, for the common record member.
  template <typename T>
  void member(std::string_view k, const T& v) {
    key(k);
    write_value(v);
  }

  // One value of any type `member` accepts, e.g. an array element.
  template <typename T>
  void value(const T& v) {
    write_value(v);
  }

  bool indented() const { return indented_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  // Drops the text written so far and keeps the place in the document, so
  // that a long document can be handed on a piece at a time (str(), then
  // drop_text()).
  void drop_text() { out_.clear(); }

 private:
  void write_value(std::string_view v) { string(v); }
  void write_value(const std::string& v) { string(std::string_view(v)); }
  void write_value(const char* v) { string(std::string_view(v)); }
  template <typename T>
  void write_value(const std::optional<T>& v) {
    if (v) {
      write_value(*v);
    } else {
      null();
    }
  }
  template <typename T>
  void write_value(const std::vector<T>& v) {
    begin_array();
    for (const auto& e : v) write_value(e);
    end_array();
  }
  // Numbers and booleans by their type (every integer width and signedness
  // keeps its sign); anything else is a record, found by argument-dependent
  // lookup of write_json(JsonWriter&, const T&).
  template <typename T>
  void write_value(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      boolean(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      number(static_cast<double>(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      integer(static_cast<int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
      uinteger(static_cast<uint64_t>(v));
    } else {
      write_json(*this, v);
    }
  }

  void before_value();
  void open(char c);
  void close(char c);
  void newline_indent(size_t depth);

  std::string out_;
  bool indented_;
  bool after_key_ = false;
  // One entry per open container: whether it has a member yet.
  std::vector<uint8_t> has_member_;
};

// Escapes `s` as the body of a JSON string (without the quotes), repairing
// invalid UTF-8. Appends to `out`.
void json_escape_into(std::string& out, std::string_view s);

// The number form of the writer: the shortest text that reads back as the
// same double, always with a fraction ("2.0", "-0.0", "0.1"); plain decimal
// for magnitudes from 1e-5 up to 1e16 (every whole double below 2^53 stays
// plain), "1.0e+300" / "1.5e-7" beyond; "null" for non-finite values.
void json_number_into(std::string& out, double d);

}  // namespace corvane
