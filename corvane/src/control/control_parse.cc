// Reading a control request body into an Action.
#include <array>
#include <limits>
#include <span>

#include "control_action.h"
#include "json_reader.h"

namespace corvane {

namespace {

// Text needs a JSON string and U32 a number. OptU32 also takes null, and may be left out of the
// object form, but the array form needs its place filled.
enum class FieldType : uint8_t { Text, U32, OptU32 };

struct FieldSpec {
  std::string_view name;
  FieldType type;
};

struct VariantSpec {
  std::string_view tag;
  std::string_view name;
  std::span<const FieldSpec> fields;
};

// The order of the rows is part of the format: it is the order of the array form, and build()
// picks fields by these indexes. Moving a row means changing build() with it.
constexpr std::array<FieldSpec, 3> SET_AIRTIME_FIELDS = {{
    {"iface", FieldType::Text},
    {"mac", FieldType::Text},
    {"weight", FieldType::U32},
}};
constexpr std::array<FieldSpec, 1> SCAN_FIELDS = {{{"iface", FieldType::Text}}};
// The longest table. Fields and the `seen` array in read_object have seven places to match, so an
// eighth row needs both enlarged.
constexpr std::array<FieldSpec, 7> CHAN_SWITCH_FIELDS = {{
    {"iface", FieldType::Text},
    {"link", FieldType::OptU32},
    {"freq", FieldType::U32},
    {"center1", FieldType::U32},
    {"bandwidth", FieldType::U32},
    {"punct", FieldType::OptU32},
    {"count", FieldType::OptU32},
}};
constexpr std::array<FieldSpec, 3> BTM_FIELDS = {{
    {"iface", FieldType::Text},
    {"mac", FieldType::Text},
    {"neighbor", FieldType::Text},
}};

// Same order as the alternatives of Action.
constexpr std::array<VariantSpec, 4> VARIANTS = {{
    {"set_airtime", "SetAirtime", SET_AIRTIME_FIELDS},
    {"scan", "Scan", SCAN_FIELDS},
    {"chan_switch", "ChanSwitch", CHAN_SWITCH_FIELDS},
    {"btm", "Btm", BTM_FIELDS},
}};

constexpr std::string_view UNION_EXPECTED = "an action object or array";
constexpr std::string_view U32_EXPECTED = "u32";

// One member's decoded value: a text, or a number that may be absent.
struct FieldValue {
  std::string text;
  // Empty for a Text field and for an OptU32 given as null.
  std::optional<uint32_t> number;
};

using Fields = std::array<std::optional<FieldValue>, 7>;

std::string quoted_field(std::string_view prefix, std::string_view name) {
  return std::string(prefix) + " `" + std::string(name) + "`";
}

// Separates a wrong type from a wrong value. An integer that does not fit, such as 4294967296, is
// an "invalid value"; a number of kind Float or a value that is no number is an "invalid type".
std::expected<FieldValue, std::string> convert(const FieldSpec& def, JsonValue&& v) {
  if (def.type == FieldType::Text) {
    if (v.kind != JsonValue::Kind::String) {
      return std::unexpected("invalid type: " + describe_found(v) + ", expected a string");
    }
    return FieldValue{std::move(v.str), std::nullopt};
  }
  // Null stands for absent here. For a plain U32 it goes on to the type error at the end.
  if (def.type == FieldType::OptU32 && v.kind == JsonValue::Kind::Null) return FieldValue{};
  if (v.kind == JsonValue::Kind::Number) {
    const JsonNumber& n = v.number;
    if (n.kind == JsonNumber::Kind::Unsigned && n.u <= std::numeric_limits<uint32_t>::max()) {
      return FieldValue{{}, static_cast<uint32_t>(n.u)};
    }
    if (n.kind != JsonNumber::Kind::Float) {
      return std::unexpected("invalid value: " + describe_found(v) + ", expected " +
                             std::string(U32_EXPECTED));
    }
  }
  return std::unexpected("invalid type: " + describe_found(v) + ", expected " +
                         std::string(U32_EXPECTED));
}

// The caller must have filled each required field: text() and the starred num() calls read their
// slots unchecked. For optional fields num() gives nullopt both for a slot never filled and for
// one given as null. The case numbers are indexes into VARIANTS.
Action build(size_t variant, Fields& f) {
  auto text = [&](size_t i) { return std::move(f[i]->text); };
  auto num = [&](size_t i) { return f[i] ? f[i]->number : std::nullopt; };
  switch (variant) {
    case 0: return SetAirtime{text(0), text(1), *num(2)};
    case 1: return Scan{text(0)};
    case 2: return ChanSwitch{text(0), num(1), *num(2), *num(3), *num(4), num(5), num(6)};
    default: return Btm{text(0), text(1), text(2)};
  }
}

// Judges a tag value as soon as it is read. Returns the variant index.
std::expected<size_t, std::string> read_tag(JsonReader& r, JsonEvent ev) {
  if (ev != JsonEvent::String) {
    return std::unexpected(
        r.error_here("invalid type: " + r.describe(ev) + ", expected variant identifier").text());
  }
  // The match is exact and heeds case: "scan" is accepted, "Scan" is not. The capitalised names in
  // the table serve only the error texts.
  for (size_t i = 0; i < VARIANTS.size(); ++i) {
    if (VARIANTS[i].tag == r.text()) return i;
  }
  return std::unexpected(r.error_here("unknown variant `" + r.text() +
                                      "`, expected one of `set_airtime`, `scan`, "
                                      "`chan_switch`, `btm`")
                             .text());
}

// The tag may stand anywhere in the object, even last, so the other members are read and kept
// until the closing brace. Syntax errors in them are therefore reported before a missing tag.
std::expected<Action, std::string> read_object(JsonReader& r) {
  std::optional<size_t> variant;
  std::vector<std::string> names;
  std::vector<JsonValue> values;
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(ev.error().text());
    if (*ev == JsonEvent::EndObject) break;
    // Only Key can come here: the reader enforces the grammar.
    std::string name = r.text();
    // A second tag is refused at its key, before its value is read.
    if (name == "action" && variant) {
      return std::unexpected(r.error_here(quoted_field("duplicate field", name)).text());
    }
    auto first = r.next();
    if (!first) return std::unexpected(first.error().text());
    if (name == "action") {
      auto tag = read_tag(r, *first);
      if (!tag) return std::unexpected(tag.error());
      variant = *tag;
      continue;
    }
    auto v = r.value_from(*first);
    if (!v) return std::unexpected(v.error().text());
    // Both vectors grow together, so names[m] always belongs to values[m].
    names.push_back(std::move(name));
    values.push_back(std::move(*v));
  }
  if (!variant) return std::unexpected(r.error_here("missing field `action`").text());

  // Members are matched only now that the tag is known, in the order given.
  const VariantSpec& def = VARIANTS[*variant];
  Fields fields;
  std::array<bool, 7> seen{};
  for (size_t m = 0; m < names.size(); ++m) {
    // A name that the variant does not have matches nothing and is ignored:
    // {"action":"scan","iface":"wlan0","x":1} is a valid Scan. Going on after a match is harmless,
    // although the value has been moved, because names within a table are unique.
    for (size_t i = 0; i < def.fields.size(); ++i) {
      if (def.fields[i].name != names[m]) continue;
      // Tested before the conversion, so a repeated member is called a duplicate even when its
      // second value is also wrong. These errors carry no position, as the reader is already past
      // the member.
      if (seen[i]) return std::unexpected(quoted_field("duplicate field", names[m]));
      seen[i] = true;
      auto fv = convert(def.fields[i], std::move(values[m]));
      if (!fv) return std::unexpected(fv.error());
      fields[i] = std::move(*fv);
    }
  }
  // Goes by table order, so {"action":"btm"} reports `iface` first, whatever else is missing.
  for (size_t i = 0; i < def.fields.size(); ++i) {
    if (!seen[i] && def.fields[i].type != FieldType::OptU32) {
      return std::unexpected(quoted_field("missing field", def.fields[i].name));
    }
  }
  return build(*variant, fields);
}

std::string elements(size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// The tag must be the first element, so each later one can be converted as soon as it is read,
// with no need to store it.
std::expected<Action, std::string> read_array(JsonReader& r) {
  auto ev = r.next();
  if (!ev) return std::unexpected(ev.error().text());
  if (*ev == JsonEvent::EndArray) return std::unexpected(r.error_here("missing field `action`").text());
  auto tag = read_tag(r, *ev);
  if (!tag) return std::unexpected(tag.error());
  const VariantSpec& def = VARIANTS[*tag];
  Fields fields;
  // Indexes count from the element after the tag: in ["scan","wlan0"] the interface is field 0.
  auto given = read_array_record(r, def.fields.size(), [&](size_t i, JsonEvent first) -> std::expected<void, std::string> {
    auto v = r.value_from(first);
    if (!v) return std::unexpected(v.error().text());
    auto fv = convert(def.fields[i], std::move(*v));
    if (!fv) return std::unexpected(fv.error());
    fields[i] = std::move(*fv);
    return {};
  });
  if (!given) return std::unexpected(given.error());
  // Optional fields count too and must be written as null.
  // ["chan_switch","wlan0",null,5180,5180,20,null] has six of seven and is refused; one more null
  // completes it.
  if (*given < def.fields.size()) {
    return std::unexpected("invalid length " + std::to_string(*given) + ", expected struct variant " +
                           std::string(def.name) + " with " + elements(def.fields.size()));
  }
  if (*given != def.fields.size()) {
    return std::unexpected("invalid length " + std::to_string(*given) + ", expected " +
                           elements(def.fields.size()) + " in sequence");
  }
  return build(*tag, fields);
}

}  // namespace

std::expected<Action, std::string> parse_action(std::string_view body) {
  JsonReader r(body);
  auto ev = r.next();
  if (!ev) return std::unexpected(ev.error().text());
  std::expected<Action, std::string> action;
  if (*ev == JsonEvent::BeginObject) {
    action = read_object(r);
  } else if (*ev == JsonEvent::BeginArray) {
    action = read_array(r);
  } else {
    return std::unexpected(r.error_here("invalid type: " + r.describe(*ev) + ", expected " +
                                        std::string(UNION_EXPECTED))
                               .text());
  }
  if (!action) return action;
  // Reached only when an action was read, so an error inside the action is reported ahead of one
  // found after it.
  if (auto f = r.finish(); !f) return std::unexpected(f.error().text());
  return action;
}

// Relies on VARIANTS and the alternatives of Action having the same order; otherwise an action
// would be given another's tag.
std::string_view action_tag(const Action& action) { return VARIANTS[action.index()].tag; }

std::string ui_origin(const Action& action) { return "ui:" + std::string(action_tag(action)); }

}  // namespace corvane
