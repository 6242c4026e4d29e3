// The --once summary: a text table, or the indented state document.
#pragma once

#include <string>

#include "model.h"

namespace corvane {

// The text form, ending with a newline.
std::string summary_text(const Snapshot& snap);

}  // namespace corvane
