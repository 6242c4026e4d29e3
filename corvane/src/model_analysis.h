// The analysis records of the state document: the channel plan with its
// link plans, neighbour summaries, puncturing advice and candidate channels,
// and the airtime rows. The analyses fill them; model renders them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_writer.h"

namespace corvane {

// Filled in with the channel planner.
struct Plan {};

// Filled in with the airtime analysis.
struct AirtimeRow {};

void write_json(JsonWriter& w, const Plan& p);
void write_json(JsonWriter& w, const AirtimeRow& r);

}  // namespace corvane
