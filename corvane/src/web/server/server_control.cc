#include <chrono>
#include <system_error>
#include <thread>

#include "control_action.h"
#include "control_exec.h"
#include "guard.h"
#include "named_thread.h"
#include "server.h"

namespace corvane {

namespace {

// The only cost of a wrong token: it slows guessing without keeping state.
constexpr std::chrono::milliseconds BAD_TOKEN_PAUSE{400};

ReplyObject failure(std::string text) { return {{"error", std::move(text)}, {"ok", false}}; }

}  // namespace

bool token_matches(std::string_view presented, std::string_view configured) {
  if (configured.empty()) return false;
  // Both the length difference and every byte difference are folded into
  // one value, and the loop always runs over all presented bytes.
  size_t diff = presented.size() ^ configured.size();
  for (size_t i = 0; i < presented.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i] ^ configured[i % configured.size()]);
  }
  return diff == 0;
}

void handle_control(HttpRequest req, Shared& shared) {
  ControlHandle control = shared.control;
  if (!control || !control->allow_control) {
    reply_json(std::move(req), 403, failure("control is disabled (start with --allow-control)"));
    return;
  }
  if (!token_matches(req.header("X-Token").value_or(std::string_view{}), control->token)) {
    std::move(req).resume_after(BAD_TOKEN_PAUSE, [](HttpRequest req) {
      reply_json(std::move(req), 401, failure("bad or missing X-Token"));
    });
    return;
  }
  std::move(req).read_body(CONTROL_BODY_LIMIT_BYTES, [control](HttpRequest req, std::expected<std::string, std::string> body) {
    if (!body) {
      reply_json(std::move(req), 400, failure("bad or oversized body"));
      return;
    }
    auto action = parse_action(*body);
    if (!action) {
      reply_json(std::move(req), 400, failure("bad action: " + action.error()));
      return;
    }
    std::string origin = ui_origin(*action);
    // The command may run for its whole time limit: on a thread of its own,
    // so that neither the I/O threads nor the workers wait for it. When no
    // thread can be had, the dropped request answers with a 500.
    (void)spawn_detached(CONTROL_THREAD, [req = std::move(req), control, origin = std::move(origin),
                                          action = std::move(*action)]() mutable {
      // The action costs only itself whatever fails in it, and is answered
      // as failed. An answer that finds no memory leaves the request
      // dropped, which answers with an empty 500 (its connection closes
      // where even that cannot be sent).
      auto result = execute_action(*control, origin, action);
      (void)escaped_from([&] {
        if (result) {
          reply_json(std::move(req), 200, ReplyObject{{"ok", true}, {"output", std::move(*result)}});
        } else {
          reply_json(std::move(req), 200, failure(std::move(result.error())));
        }
      });
    });
  });
}

}  // namespace corvane
