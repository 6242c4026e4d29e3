// The --once summary of one state document: a compact text table (one line
// per radio, station, station link and sample error) or the indented JSON
// document. Only formats what it is given; it never samples or locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model.h"

namespace corvane {

// Value text of the summary: "-" for an absent value; doubles in their
// shortest round-trip form without exponent or trailing zeros (23.0 -> "23",
// 12.50 -> "12.5"), "NaN", "inf" and "-inf" for the non-finite ones.
std::string opt_text(std::optional<double> v);
std::string opt_text(std::optional<int32_t> v);
std::string opt_text(std::optional<uint32_t> v);

// The text form, ending with a newline. The JSON form is
// render_snapshot_indented plus one newline.
std::string summary_text(const Snapshot& snap);

}  // namespace corvane
