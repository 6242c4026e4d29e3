/*
 * Returns success at once, without using its arguments or opening a listener.
 */
#include "server.h"

namespace corvane {

std::expected<void, std::string> serve(SharedHandle, EventLogHandle, const std::string&, uint16_t,
                                       const std::optional<std::string>&, bool) {
  return {};
}

}  // namespace corvane
