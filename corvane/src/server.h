// The HTTP listener and the routes of the JSON API, the page and the control
// endpoint.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "events.h"
#include "state.h"

namespace corvane {

// Listens on bind:port, or on the Unix socket when unix_path is set, and
// serves until receiving fails (then returns normally). Returns the error
// text ("cannot listen on ...") when it cannot listen.
std::expected<void, std::string> serve(SharedHandle shared, EventLogHandle events, const std::string& bind,
                                       uint16_t port, const std::optional<std::string>& unix_path, bool demo);

}  // namespace corvane
