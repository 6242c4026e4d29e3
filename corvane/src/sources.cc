#include "sources.h"

namespace corvane {

Sample SystemSource::sample() {
  // Real radio sampling is not part of this build; say so in every sample
  // instead of pretending the access point has no radios.
  Sample s;
  s.errors.push_back("system source is not built yet: no radio data (run with --demo)");
  return s;
}

std::unique_ptr<Source> system_source_new(SystemSourceSettings settings) {
  return std::make_unique<SystemSource>(std::move(settings));
}

}  // namespace corvane
