/*
 * Writes an empty JSON object for either record, reading nothing from it.
 */
#include "model_analysis.h"

namespace corvane {

void write_json(JsonWriter& w, const Plan&) {
  w.begin_object();
  w.end_object();
}

void write_json(JsonWriter& w, const AirtimeRow&) {
  w.begin_object();
  w.end_object();
}

}  // namespace corvane
