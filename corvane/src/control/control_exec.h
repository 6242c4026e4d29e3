// The control executor: validates one Action, builds the iw or hostapd_cli
// argument list (never a shell line) and runs it with a 10 s limit, or only
// records it in dry-run mode. Every command that passes validation leaves
// exactly one "control" event; a refusal leaves none. It holds no lock while
// a command runs and keeps no state of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_action.h"
#include "control_context.h"
#include "tools.h"  // hostapd_cli_args, CONTROL_LIMIT

namespace corvane {

// Runs under CONTROL_LIMIT (10 s).
// Success: the command's trimmed standard output, or "dry-run: <cmdline>".
// Failure: the refusal text or the command's error text; or, where memory
// ran out during the action, the text of what escaped it, with an
// error/control event "<origin>: action failed: <text>" where there is
// memory to record it. Nothing escapes: a failed action costs only itself,
// whether a request or the collector's automatic modes asked for it.
std::expected<std::string, std::string> execute_action(const ControlContext& control,
                                                       std::string_view origin,
                                                       const Action& action);

// The same with another time limit, so tests need not wait 10 s.
std::expected<std::string, std::string> execute_action(const ControlContext& control,
                                                       std::string_view origin,
                                                       const Action& action,
                                                       std::chrono::nanoseconds limit);

// Six two-digit hexadecimal groups (either case) separated by colons.
bool is_mac(std::string_view s);

}  // namespace corvane
