// The demo source: a synthetic MT7996 access point (three MLO links, four
// clients, survey, neighbours, channel lists and a driver panel), so the
// daemon and the page run without Wi-Fi hardware. Deterministic apart from
// the wall clock; it reads no file and runs no program.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "source.h"

namespace corvane {

inline constexpr uint64_t DEMO_SEED = 0x9e3779b97f4a7c15ULL;

// xorshift64* on `state`: the next raw value, a uniform in [0, 1) from its
// top 53 bits, and the sum of twelve uniforms minus 6 (about normal).
uint64_t rng_next(uint64_t& state);
double rng_uniform(uint64_t& state);
double rng_normal(uint64_t& state);

// The wall clock, injectable so tests get exact times.
using DemoClock = std::function<std::chrono::system_clock::time_point()>;

class DemoSource final : public Source {
 public:
  explicit DemoSource(DemoClock clock);

  bool is_demo() const override { return true; }
  // 89 random draws per call, always in the same order; counters only grow.
  Sample sample() override;

  uint64_t rng_state() const { return rng_; }

 private:
  struct ClockReading {
    uint64_t whole = 0;      // whole Unix seconds, 0 before 1970
    double now = 0.0;        // with fraction, 0.0 before 1970
    bool before_epoch = false;
  };
  ClockReading read_clock() const;

  uint64_t add(const std::string& key, uint64_t amount);
  LinkStats demo_link_stats(const std::string& mac, uint32_t link, int32_t base_signal, double mean_mbps,
                            double retry_pct);
  std::pair<uint64_t, uint64_t> demo_airtime(const std::string& mac, double airtime_us);
  Station demo_station(const std::string& mac, uint32_t link, int32_t base_signal, const Rate& rate,
                       double mean_mbps, double retry_pct, double airtime_us);
  std::vector<TxQueue> demo_queue_rows(std::initializer_list<const char*> names);

  DemoClock clock_;
  std::unordered_map<std::string, uint64_t> counters_;
  // frequency -> cumulative active, busy, receive, transmit ms
  std::unordered_map<uint32_t, std::array<uint64_t, 4>> survey_counters_;
  uint64_t rng_ = DEMO_SEED;
  uint64_t started_ = 0;
};

Rate demo_rate(uint32_t mcs, uint32_t width, const char* gi, const char* proto, double mbps);

std::unique_ptr<Source> demo_source_new();
std::unique_ptr<Source> demo_source_new(DemoClock clock);

}  // namespace corvane
