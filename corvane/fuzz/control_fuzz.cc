// libFuzzer target for the outside-input path of the control endpoint: the
// JSON reader (tree and event stream) and parse_action. Besides crashes and
// sanitizer reports it checks that the three readings of a body agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "control_action.h"
#include "json_reader.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Visits every node without recursion and names each one.
size_t walk(const corvane::JsonValue& root) {
  std::vector<const corvane::JsonValue*> todo{&root};
  size_t n = 0;
  while (!todo.empty()) {
    const corvane::JsonValue* v = todo.back();
    todo.pop_back();
    check(!corvane::describe_found(*v).empty());
    if (v->kind == corvane::JsonValue::Kind::Object) check(v->keys.size() == v->items.size());
    for (const auto& c : v->items) todo.push_back(&c);
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto tree = corvane::parse_json(body);
  if (tree) {
    walk(*tree);
  } else {
    check(tree.error().text().find(" at line ") != std::string::npos);
    check(tree.error().pos.line >= 1);
  }

  // The event stream accepts exactly what the tree reader accepts.
  corvane::JsonReader r(body);
  int depth = 0;
  bool stream_ok = true;
  do {
    auto ev = r.next();
    if (!ev) {
      stream_ok = false;
      break;
    }
    if (*ev == corvane::JsonEvent::BeginObject || *ev == corvane::JsonEvent::BeginArray) ++depth;
    if (*ev == corvane::JsonEvent::EndObject || *ev == corvane::JsonEvent::EndArray) --depth;
    check(depth >= 0 && static_cast<size_t>(depth) <= corvane::JSON_MAX_DEPTH);
  } while (depth > 0);
  if (stream_ok) stream_ok = r.finish().has_value();
  check(stream_ok == tree.has_value());

  // A body that is not valid JSON is never an action, and an action is
  // always valid JSON.
  auto action = corvane::parse_action(body);
  if (action) {
    check(tree.has_value());
    check(!corvane::ui_origin(*action).empty());
  } else {
    check(!action.error().empty());
  }
  return 0;
}
