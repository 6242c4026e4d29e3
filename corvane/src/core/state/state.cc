#include "state.h"

#include <mutex>
#include <new>
#include <utility>

namespace corvane {

void publish_document(Shared& shared, std::shared_ptr<const std::string> text) {
  std::lock_guard lock(shared.state_mu);
  shared.state.snapshot_json.swap(text);
  // The previous text is released here, outside the lock.
}

std::shared_ptr<const std::string> published_document(Shared& shared) {
  std::lock_guard lock(shared.state_mu);
  return shared.state.snapshot_json;
}

std::optional<std::string> history_json(Shared& shared, std::optional<std::string_view> tier) {
  std::lock_guard lock(shared.state_mu);
  try {
    return render_history(shared.state, tier);
  } catch (const std::bad_alloc&) {
    // Only memory can fail a rendering; the request still gets a body.
    return std::string("{}");
  }
}

void copy_tiers(Shared& shared, TierSnapshot& out) {
  size_t want = 0;
  {
    std::lock_guard lock(shared.state_mu);
    for (const auto& tier : shared.state.tier_series) {
      for (const auto& entry : tier) want += entry.second.size();
    }
  }
  if (out.points.capacity() < want) {
    // Fresh pages are faulted in here, without the lock: megabytes of them
    // can take longer than the copy itself. A little room covers the
    // points that arrive before the lock is taken again.
    out.points.clear();
    out.points.resize(want + want / 16 + 64);
    out.points.clear();
  }
  // Copying the points is one pass of plain stores into a buffer that is
  // already there; converting and rendering the copy takes many times
  // longer and needs no lock.
  std::lock_guard lock(shared.state_mu);
  snapshot_tiers(shared.state, out);
}

void merge_tiers(Shared& shared, HistoryState&& staged) {
  std::lock_guard lock(shared.state_mu);
  HistoryState& h = shared.state;
  for (size_t i = 0; i < TIERS.size(); ++i) {
    for (auto& [key, ring] : staged.tier_series[i]) h.tier_series[i].insert_or_assign(key, std::move(ring));
    for (auto& [key, b] : staged.tier_open[i]) h.tier_open[i].insert_or_assign(key, b);
  }
}

}  // namespace corvane
