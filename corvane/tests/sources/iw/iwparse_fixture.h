// Recorded-style iw outputs for the parser tests (an MT7996 access point with
// one three-link MLD interface), loaded from the fixtures folder beside it.
#pragma once

#include <filesystem>
#include <string>

#include "testutil.h"

namespace corvane::testing {

inline std::string iwparse_fixture(const std::string& name) {
  auto dir = std::filesystem::path(__FILE__).parent_path() / "fixtures";
  auto text = read_file((dir / name).string());
  if (!text) throw std::runtime_error("missing fixture " + name);
  return *text;
}

}  // namespace corvane::testing
