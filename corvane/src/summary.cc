/*
 * Defines the summary function, which takes the snapshot without reading it.
 */
#include "summary.h"

namespace corvane {

std::string summary_text(const Snapshot&) { return ""; }

}  // namespace corvane
