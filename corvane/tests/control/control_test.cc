// Reading control request bodies.
#include <gtest/gtest.h>

#include "control_action.h"

namespace corvane {
namespace {

// Stops short of the position, which depends on the body and is added by each case.
constexpr const char* kUnknown =
    "unknown variant `reboot`, expected one of `set_airtime`, `scan`, `chan_switch`, `btm`";

// A body that parses yields a text in parentheses that matches no expected error, so a wrongly
// accepted body fails the comparison and shows its variant.
std::string err(std::string_view body) {
  auto a = parse_action(body);
  return a ? std::string("(parsed ") + std::string(action_tag(*a)) + ")" : a.error();
}

TEST(ParseAction, ScanInEveryAcceptedShape) {
  const char* bodies[] = {
      R"({"action":"scan","iface":"wlan0"})",
      // Tag last, and an unknown member holding anything at all.
      R"({"iface":"wlan0","extra":[{"a":[1,{"b":null}]},"x",2.5],"action":"scan"})",
      // A member that the variant does not have is ignored whatever it holds,
      // even one that would be invalid for another variant.
      R"({"weight":"heavy","action":"scan","iface":"wlan0","Action":5})",
      " \t\r\n{ \"action\" : \"scan\" , \"iface\" : \"wlan\\u0030\" } \n",
      R"(["scan","wlan0"])",
  };
  for (const char* body : bodies) {
    auto a = parse_action(body);
    // Stops here on a refusal, because reading the variant out of an error would not be valid.
    ASSERT_TRUE(a) << body << ": " << a.error();
    ASSERT_TRUE(std::holds_alternative<Scan>(*a)) << body;
    EXPECT_EQ(std::get<Scan>(*a).iface, "wlan0") << body;
  }
}

TEST(ParseAction, ChanSwitchOptionalMembers) {
  const char* absent = R"({"action":"chan_switch","iface":"wlan0","freq":5955,"center1":6025,"bandwidth":160})";
  // The tag comes after link, so a member met before the variant is known still has to be read
  // correctly.
  const char* nulls =
      R"({"link":null,"action":"chan_switch","iface":"wlan0","freq":5955,"center1":6025,)"
      R"("bandwidth":160,"punct":null,"count":null})";
  // The array form fixes the order: tag, iface, link, freq, center1, bandwidth, punct, count. An
  // optional member cannot be left out here, so null holds its place.
  const char* positional = R"(["chan_switch","wlan0",null,5955,6025,160,null,null])";
  for (const char* body : {absent, nulls, positional}) {
    auto a = parse_action(body);
    ASSERT_TRUE(a) << a.error();
    const auto& c = std::get<ChanSwitch>(*a);
    EXPECT_EQ(c.iface, "wlan0");
    EXPECT_EQ(c.freq, 5955u);
    EXPECT_EQ(c.center1, 6025u);
    EXPECT_EQ(c.bandwidth, 160u);
    EXPECT_FALSE(c.link);
    EXPECT_FALSE(c.punct);
    EXPECT_FALSE(c.count);
  }
  // The values differ from place to place, so two members read in the wrong order would show.
  auto full = parse_action(R"(["chan_switch","wlan1",2,5180,5210,80,4,0])");
  ASSERT_TRUE(full) << full.error();
  const auto& c = std::get<ChanSwitch>(*full);
  EXPECT_EQ(c.link, 2u);
  EXPECT_EQ(c.punct, 4u);
  EXPECT_EQ(c.count, 0u);  // present and zero is not absent
}

TEST(ParseAction, OtherVariantsAndRanges) {
  // The weight is 2^32 - 1, the largest that fits; one more is refused in ErrorTexts. The address
  // keeps its mixed case.
  auto s = parse_action(R"({"action":"set_airtime","iface":"wlan0","mac":"AA:bb:cc:dd:ee:ff","weight":4294967295})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(std::get<SetAirtime>(*s).mac, "AA:bb:cc:dd:ee:ff");
  EXPECT_EQ(std::get<SetAirtime>(*s).weight, 4294967295u);
  // Values outside the executor's ranges are read as they are.
  auto zero = parse_action(R"({"action":"set_airtime","iface":"","mac":"x","weight":0})");
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(std::get<SetAirtime>(*zero).weight, 0u);
  EXPECT_TRUE(parse_action(R"({"action":"chan_switch","iface":"w","freq":1,"center1":2,"bandwidth":30})"));

  // The commas inside the neighbour text belong to one string and do not add elements to the
  // array.
  auto b = parse_action(R"(["btm","wlan0","aa:bb:cc:dd:ee:ff","11:22:33:44:55:66,0x1,128,36,9"])");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(std::get<Btm>(*b).neighbor, "11:22:33:44:55:66,0x1,128,36,9");
  EXPECT_EQ(ui_origin(*b), "ui:btm");
  EXPECT_EQ(ui_origin(*s), "ui:set_airtime");
  EXPECT_EQ(action_tag(*zero), "set_airtime");
}

TEST(ParseAction, ErrorTexts) {
  struct Case {
    std::string body;
    // The whole text is compared, position included. Object members may be missing if optional,
    // but an array must have its full length, counted without the tag: btm with two values reports
    // length 2, not 3.
    std::string error;
  };
  const Case cases[] = {
      // Positioned: the reader's own errors and the judgement of the tag.
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"action":"scan","iface":"wlan0")", "EOF while parsing an object at line 1 column 32"},
      {R"({"action":"reboot"})", std::string(kUnknown) + " at line 1 column 18"},
      {"{\n  \"iface\": \"wlan0\",\n  \"action\": \"reboot\"\n}", std::string(kUnknown) + " at line 3 column 20"},
      {R"(["reboot","wlan0"])", std::string(kUnknown) + " at line 1 column 9"},
      {R"({"action":"SCAN"})", "unknown variant `SCAN`, expected one of `set_airtime`, `scan`, `chan_switch`, `btm` at line 1 column 16"},
      {R"({"iface":"wlan0"})", "missing field `action` at line 1 column 17"},
      {"[]", "missing field `action` at line 1 column 2"},
      {R"({"action":"scan","action":"scan","iface":"w"})", "duplicate field `action` at line 1 column 25"},
      {R"({"action":5,"iface":"w"})", "invalid type: integer `5`, expected variant identifier at line 1 column 11"},
      {R"({"action":null})", "invalid type: unit value, expected variant identifier at line 1 column 14"},
      {R"({"action":{"x":1}})", "invalid type: map, expected variant identifier at line 1 column 11"},
      {R"([["scan"],"w"])", "invalid type: sequence, expected variant identifier at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected an action object or array at line 1 column 1"},
      {R"("scan")", "invalid type: string \"scan\", expected an action object or array at line 1 column 6"},
      {R"({"action":"scan","iface":"wlan0"} x)", "trailing characters at line 1 column 35"},
      {R"(["scan","wlan0"]])", "trailing characters at line 1 column 17"},
      // The tag is judged when it is met, before the rest is read.
      {R"({"action":"reboot", this is not JSON)", std::string(kUnknown) + " at line 1 column 18"},
      {R"({"x":1, "action":true, "y": )", "invalid type: boolean `true`, expected variant identifier at line 1 column 21"},
      // Member errors carry no position.
      {R"({"action":"btm","iface":"wlan0"})", "missing field `mac`"},
      {R"({"action":"chan_switch","iface":"w","freq":1,"bandwidth":2})", "missing field `center1`"},
      {R"({"action":"scan","iface":"a","iface":"b"})", "duplicate field `iface`"},
      {R"({"action":"scan","iface":null})", "invalid type: unit value, expected a string"},
      {R"({"action":"scan","iface":["w"]})", "invalid type: sequence, expected a string"},
      {R"({"action":"set_airtime","iface":"w","mac":"m","weight":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"action":"set_airtime","iface":"w","mac":"m","weight":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"action":"set_airtime","iface":"w","mac":"m","weight":"64"})", "invalid type: string \"64\", expected u32"},
      {R"({"action":"set_airtime","iface":"w","mac":"m","weight":64.0})", "invalid type: floating point `64.0`, expected u32"},
      {R"({"action":"set_airtime","iface":"w","mac":"m","weight":6e1})", "invalid type: floating point `60.0`, expected u32"},
      {R"({"action":"set_airtime","iface":"w","mac":"m","weight":null})", "invalid type: unit value, expected u32"},
      {R"({"action":"chan_switch","iface":"w","freq":1,"center1":2,"bandwidth":3,"count":-5})", "invalid value: integer `-5`, expected u32"},
      {R"({"action":"chan_switch","iface":"w","freq":1,"center1":2,"bandwidth":3,"link":false})", "invalid type: boolean `false`, expected u32"},
      // Members are checked in the order given, before missing ones.
      {R"({"action":"btm","mac":5,"iface":null})", "invalid type: integer `5`, expected a string"},
      // Positional form.
      {R"(["scan"])", "invalid length 0, expected struct variant Scan with 1 element"},
      {R"(["btm","w","m"])", "invalid length 2, expected struct variant Btm with 3 elements"},
      {R"(["chan_switch","w",null,1,2,3,null])", "invalid length 6, expected struct variant ChanSwitch with 7 elements"},
      {R"(["scan","wlan0","x"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["set_airtime","w","m",1,{"a":[]},[]])", "invalid length 5, expected 3 elements in sequence"},
      {R"(["scan",null])", "invalid type: unit value, expected a string"},
      // Syntax errors past the members still count.
      {R"(["scan","wlan0",])", "trailing comma at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.body), c.error) << c.body;
}

TEST(ParseAction, UnknownTagIsQuotedAsReceived) {
  // The tag is decoded, so escapes arrive as the characters they stand for.
  EXPECT_EQ(err(R"({"action":"re\u0062oot"})"), std::string(kUnknown) + " at line 1 column 23");
}

}  // namespace
}  // namespace corvane
