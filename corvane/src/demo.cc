/*
 * Provides a Source that marks itself as a demo and hands out a default-constructed Sample on each
 * call.
 */
#include "demo.h"

namespace corvane {
namespace {

class DemoSource final : public Source {
 public:
  bool is_demo() const override { return true; }
  Sample sample() override { return Sample{}; }
};

}  // namespace

std::unique_ptr<Source> demo_source_new() { return std::make_unique<DemoSource>(); }

}  // namespace corvane
