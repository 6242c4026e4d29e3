// The data source interface: the collector knows the radios only through
// Source::sample. Implemented by the system source and the demo source.
#pragma once

#include "sample.h"

namespace corvane {

class Source {
 public:
  virtual ~Source() = default;
  virtual bool is_demo() const = 0;
  // Called only by the collector, under the source mutex.
  virtual Sample sample() = 0;
};

}  // namespace corvane
