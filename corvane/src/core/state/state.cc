#include "state.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace corvane {

void Shared::publish(std::shared_ptr<const std::string> document) {
  {
    std::lock_guard lock(document_mu_);
    document_.swap(document);
  }
  // The previous text, if this was its last holder, is freed here, after
  // the lock is released.
}

std::shared_ptr<const std::string> Shared::published() {
  std::lock_guard lock(document_mu_);
  return document_;
}

HistoryAnswer::HistoryAnswer(std::optional<size_t> tier, KeyFilter filter, PointSelection points)
    : filter_(std::move(filter)), points_(points) {
  copy_.tier = tier;
}

std::expected<size_t, HistoryFailure> HistoryAnswer::measure(Shared& shared) {
  try {
    shared.with_state([&](const State& s) { list_history(s.history, copy_.tier, copy_); });
    copy_.keys.choose(filter_);
    size_ = shared.with_state([&](const State& s) { return size_history(s.history, copy_, points_); });
    return history_answer_bytes(*size_, points_);
  } catch (const std::bad_alloc&) {
    return std::unexpected(HistoryFailure::kNoMemory);
  }
}

std::expected<std::string, HistoryFailure> HistoryAnswer::render(Shared& shared) {
  if (!size_) {
    if (auto measured = measure(shared); !measured) return std::unexpected(measured.error());
  }
  try {
    reserve_history(copy_, *size_, points_);
    shared.with_state([&](const State& s) { copy_history(s.history, points_, copy_); });
    return render_history(copy_);
  } catch (const std::bad_alloc&) {
    // The copy's memory goes before the request is answered.
    copy_ = HistoryCopy{};
    return std::unexpected(HistoryFailure::kNoMemory);
  }
}

std::expected<std::string, HistoryFailure> history_json(Shared& shared, std::optional<std::string_view> tier,
                                                        const KeyFilter& filter, const PointSelection& points) {
  std::optional<size_t> index;
  if (tier) {
    index = tier_index(*tier);
    if (!index) return std::unexpected(HistoryFailure::kUnknownTier);
  }
  try {
    return HistoryAnswer(index, filter, points).render(shared);
  } catch (const std::bad_alloc&) {
    return std::unexpected(HistoryFailure::kNoMemory);  // copying the filter
  }
}

void copy_tiers(Shared& shared, TierSnapshot& out) {
  const SnapshotSize want = shared.with_state([](const State& s) { return snapshot_size(s.history); });
  // Fresh pages are faulted in here, without the lock: megabytes of them
  // can take longer than the copy itself.
  make_room(out.values, want.slots);
  make_room(out.covers, want.slots);
  make_room(out.keys, want.key_bytes);
  make_room(out.series, want.series);
  make_room(out.open, want.open);
  // Copying is one pass of plain stores into buffers that are already
  // there; writing the file takes many times longer and needs no lock.
  shared.with_state([&](const State& s) { snapshot_tiers(s.history, out); });
}

void merge_tiers(Shared& shared, HistoryState&& staged) {
  shared.with_state([&](State& s) {
    HistoryState& h = s.history;
    // The staged entries themselves move over, so that a large restore
    // is never held twice.
    for (size_t i = 0; i < TIERS.size(); ++i) {
      h.tier_series[i].merge(staged.tier_series[i]);
      for (auto& [key, ring] : staged.tier_series[i]) h.tier_series[i][key] = std::move(ring);
      h.tier_open[i].merge(staged.tier_open[i]);
      for (auto& [key, b] : staged.tier_open[i]) h.tier_open[i][key] = b;
      h.set_aside[i].merge(staged.set_aside[i]);
      for (auto& [key, ring] : staged.set_aside[i]) h.set_aside[i][key] = std::move(ring);
    }
    h.clock.restored_until = std::max(h.clock.restored_until, staged.clock.restored_until);
    if (staged.clock.carried) h.clock.carried = std::move(staged.clock.carried);
    h.clock.file_saved = staged.clock.file_saved;
    h.aside_due = -std::numeric_limits<double>::infinity();
    track_clients(h);
    bound_client_history(h);
  });
}

}  // namespace corvane
