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
#include <vector>

namespace corvane {

class JsonWriter {
 public:
  explicit JsonWriter(bool indented = false, size_t reserve = 128);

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

  bool indented() const { return indented_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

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
  // Records: found by argument-dependent lookup of write_json(JsonWriter&, const T&).
  template <typename T>
  void write_value(const T& v) {
    write_json(*this, v);
  }
  void write_value(double v) { number(v); }
  void write_value(bool v) { boolean(v); }
  void write_value(int32_t v) { integer(int64_t{v}); }
  void write_value(int64_t v) { integer(v); }
  void write_value(uint32_t v) { uinteger(uint64_t{v}); }
  void write_value(uint64_t v) { uinteger(v); }

  void before_value();
  void open(char c);
  void close(char c);
  void newline_indent(size_t depth);

  std::string out_;
  bool indented_;
  bool after_key_ = false;
  // One entry per open container: whether it has a member yet.
  std::vector<bool> has_member_;
};

// Escapes `s` as the body of a JSON string (without the quotes), repairing
// invalid UTF-8. Appends to `out`.
void json_escape_into(std::string& out, std::string_view s);

// The number form of the writer: "2.0", "-0.0", "0.1", "1e+300" style for
// very large or small magnitudes; "null" for non-finite values.
void json_number_into(std::string& out, double d);

}  // namespace corvane
