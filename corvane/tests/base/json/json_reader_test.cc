/*
 * Pins what the JSON parser accepts, rejects and reports, through its two ways in: parse_json,
 * which gives a whole JsonValue tree, and JsonReader, which gives one event per call of next().
 * Syntax errors are compared as full texts with line and column, so a change of wording or of
 * position shows up here. Reader tests keep to the call order the class expects: next(),
 * skip_from() or read_value() until the top-level value has closed, then finish(). Further tests
 * hold the nesting limit, the use of stack on large input, and the phrases that name a found value
 * in messages.
 */
#include "json_reader.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

// Gives "(parsed)" for a document that was accepted, so a table row expecting an error fails with
// a readable difference and error() is not asked of a success.
std::string error_of(std::string_view doc) {
  auto v = parse_json(doc);
  if (v) return "(parsed)";
  return v.error().text();
}

TEST(JsonReader, SyntaxErrorsCarryMessageAndPosition) {
  struct Case {
    // A std::string and not a char pointer, because one row has a NUL inside the text and gives
    // its length, 5, explicitly; a C string would end at that NUL.
    std::string doc;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,}", "expected value at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\n\"", "lone leading surrogate in hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\0b\"", 5), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},       // overlong '/'
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 4"},   // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 5"},  // above U+10FFFF
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xe2\x82", "EOF while parsing a string at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // no byte-order mark
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.doc), c.error) << c.doc;
}

TEST(JsonReader, ValuesAndDecodedStrings) {
  auto v = parse_json(
      " {\"s\":\"a\\\"b\\\\c\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\xc3\xa9\",\"n\":[0,-0,18446744073709551615,"
      "-9223372036854775808,18446744073709551616,1.5e2,-2E-3,1e-400],\"t\":true,\"f\":false,"
      "\"z\":null,\"o\":{},\"a\":[], \"s\":\"second\"} ");
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->kind, JsonValue::Kind::Object);
  // find() gives the first of two members with the same name.
  EXPECT_EQ(v->find("s")->str, "a\"b\\c/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
  const auto& n = v->find("n")->items;
  // Stops the test on a wrong count, since the lines below index up to n[7].
  ASSERT_EQ(n.size(), 8u);
  EXPECT_EQ(n[0].number.kind, JsonNumber::Kind::Unsigned);
  // A whole "-0" becomes an unsigned zero, so its sign is lost; the checks below rely on Kind to
  // tell which of u, i and f holds the value.
  EXPECT_EQ(n[1].number.kind, JsonNumber::Kind::Unsigned);
  EXPECT_EQ(n[1].number.u, 0u);
  EXPECT_EQ(n[2].number.u, 18446744073709551615u);
  EXPECT_EQ(n[3].number.kind, JsonNumber::Kind::Signed);
  EXPECT_EQ(n[3].number.i, INT64_MIN);
  EXPECT_EQ(n[4].number.kind, JsonNumber::Kind::Float);  // one past 64 bits
  // 18446744073709551616 is 2 to the power 64, which a double holds exactly, so nothing is lost in
  // this fallback to Float.
  EXPECT_DOUBLE_EQ(n[4].number.f, 18446744073709551616.0);
  EXPECT_DOUBLE_EQ(n[5].number.f, 150.0);
  EXPECT_DOUBLE_EQ(n[6].number.f, -0.002);
  EXPECT_EQ(n[7].number.f, 0.0);  // underflow is zero, not an error
  EXPECT_TRUE(v->find("t")->boolean);
  EXPECT_EQ(v->find("f")->kind, JsonValue::Kind::Bool);
  EXPECT_FALSE(v->find("f")->boolean);
  EXPECT_EQ(v->find("z")->kind, JsonValue::Kind::Null);
  EXPECT_EQ(v->find("o")->kind, JsonValue::Kind::Object);
  EXPECT_EQ(v->find("a")->kind, JsonValue::Kind::Array);
  EXPECT_EQ(v->find("missing"), nullptr);
  EXPECT_EQ(v->find("n")->find("x"), nullptr);  // not an object
}

TEST(JsonReader, EventsInDocumentOrder) {
  JsonReader r(R"({"k":[1,"x",{"m":null}],"b":true})");
  std::vector<JsonEvent> events;
  std::vector<std::string> texts;
  int depth = 0;
  // The first event raises depth to 1 before the condition is tested, hence do-while: a plain
  // while loop would not start. Scalars and keys leave depth alone, so the loop ends at the brace
  // that closes the top-level object.
  do {
    auto ev = r.next();
    ASSERT_TRUE(ev) << ev.error().text();
    events.push_back(*ev);
    // The text belongs to the event just returned, so it is taken before next() moves the reader
    // on.
    if (*ev == JsonEvent::Key || *ev == JsonEvent::String) texts.push_back(r.text());
    if (*ev == JsonEvent::BeginObject || *ev == JsonEvent::BeginArray) ++depth;
    if (*ev == JsonEvent::EndObject || *ev == JsonEvent::EndArray) --depth;
  } while (depth > 0);
  using E = JsonEvent;
  // Commas and colons give no events of their own. A key is an event before its value, which may
  // itself be a container with its own begin and end.
  EXPECT_EQ(events, (std::vector<E>{E::BeginObject, E::Key, E::BeginArray, E::Number, E::String,
                                     E::BeginObject, E::Key, E::Null, E::EndObject, E::EndArray,
                                     E::Key, E::Bool, E::EndObject}));
  EXPECT_EQ(texts, (std::vector<std::string>{"k", "x", "m", "b"}));
  EXPECT_TRUE(r.finish());
  // Reading past the end is an error, not undefined behaviour.
  EXPECT_FALSE(r.next());
}

TEST(JsonReader, ErrorsAreSticky) {
  // The first two calls give the opening bracket and the number 1; the third meets x where a value
  // must stand. Asking again must repeat that error with its position, and not resume at the ",2"
  // that follows.
  JsonReader r("[1,x,2]");
  ASSERT_TRUE(r.next());
  ASSERT_TRUE(r.next());
  auto bad = r.next();
  ASSERT_FALSE(bad);
  auto again = r.next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), bad.error().text());
  EXPECT_FALSE(r.finish());
}

// Puts a 1 inside depth levels of containers: nested(2, "[", "]") gives "[[1]]". For objects the
// opening part has to include a key, as in {"a": with a closing brace.
std::string nested(size_t depth, const char* open, const char* close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += "1";
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonReader, NestingLimit) {
  EXPECT_TRUE(parse_json(nested(128, "[", "]")));
  // The error stands at column 129, the bracket that goes one level too deep, so the reader
  // refuses on opening it.
  EXPECT_EQ(error_of(nested(129, "[", "]")), "recursion limit exceeded at line 1 column 129");
  // Objects and arrays count alike.
  std::string mixed;
  // Each round opens an object and an array, so 64 rounds make exactly 128 levels; the bracket put
  // around them further down makes 129.
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  mixed += "1";
  for (int i = 0; i < 64; ++i) mixed += "]}";
  EXPECT_TRUE(parse_json(mixed));
  // The first 24 characters are the message without its position, which is of no interest here.
  EXPECT_EQ(error_of("[" + mixed + "]").substr(0, 24), "recursion limit exceeded");
  // A custom limit for other documents.
  EXPECT_FALSE(parse_json("[[1]]", 1));
  // With a limit of 1 the array takes the one level and the number inside it takes none.
  EXPECT_TRUE(parse_json("[1]", 1));
}

// Hostile input on a small thread stack: nothing in the reader may recurse
// with the nesting, and the value tree is freed without deep recursion.
TEST(JsonReader, HostileInputOnASmallStack) {
  // Carries the documents into the thread and the outcomes back. It lives on the stack of the
  // test, which must therefore join the thread before it returns.
  struct Job {
    std::vector<std::string> docs;
    std::vector<std::string> results;
  } job;
  // The order here is the order of the expected results below. The fourth document is 1 with 5000
  // zeros and e-5000: the digits alone are far beyond a double, but the exponent cancels them and
  // the value is 1, so it must parse. The last one sits exactly at the default nesting limit and
  // must fit in this stack.
  job.docs = {
      std::string(1000000, '['),
      nested(100000, "{\"a\":", "}"),
      "[" + std::string(100000, '9') + "]",
      "1" + std::string(5000, '0') + "e-5000",
      "\"" + std::string(100000, '\xff') + "\"",
      nested(128, "[", "]"),
  };
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    for (const auto& d : j->docs) {
      // The value is also destroyed here, once per document, so freeing the tree runs on the small
      // stack too.
      auto v = parse_json(d);
      // Takes the message without line and column, unlike text().
      j->results.push_back(v ? "ok" : v.error().message);
    }
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, body, &job), 0);
  // The results may be read only after the join, which also makes the writes of the thread visible
  // here.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.results,
            (std::vector<std::string>{"recursion limit exceeded", "recursion limit exceeded",
                                      "number out of range", "ok", "invalid unicode code point",
                                      "ok"}));
}

TEST(JsonReader, FoundValueDescriptions) {
  struct Case {
    const char* doc;
    const char* text;
  };
  const Case cases[] = {
      {"\"64\"", "string \"64\""},
      {R"("a\"b\\c\n\u0001")", R"(string "a\"b\\c\n\u{1}")"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"64.0", "floating point `64.0`"},
      {"2.5", "floating point `2.5`"},
      {"1e20", "floating point `1e+20`"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"null", "unit value"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.doc);
    ASSERT_TRUE(v) << c.doc;
    EXPECT_EQ(describe_found(*v), c.text) << c.doc;
    // The reader names the value from its first event the same way.
    JsonReader r(c.doc);
    // For "[1]" this event is just the opening bracket, so the name must not depend on the
    // contents.
    auto ev = r.next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(r.describe(*ev), c.text) << c.doc;
  }
}

TEST(JsonReader, PartialReadsThenSkip) {
  JsonReader r(R"([{"deep":[[[]]]}, 7])");
  ASSERT_EQ(*r.next(), JsonEvent::BeginArray);
  auto first = r.next();
  ASSERT_EQ(*first, JsonEvent::BeginObject);
  // The opening brace has already been consumed, so the skip is told which event it starts from.
  // It reads on through the matching close, past the nested arrays, and leaves the reader before
  // the 7.
  ASSERT_TRUE(r.skip_from(*first));
  // Builds a tree for the next value only; the same reader then goes on with events at the closing
  // bracket.
  auto v = r.read_value();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->number.u, 7u);
  EXPECT_EQ(*r.next(), JsonEvent::EndArray);
  EXPECT_TRUE(r.finish());
}

}  // namespace
}  // namespace corvane
