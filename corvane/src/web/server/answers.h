// The answers rendered off the event loops ("/api/history", "/api/events")
// and shared between the requests that ask for the same. A render runs on
// one of a few worker threads, in two steps: it tells about how large its
// answer will be, then makes it. One render of a query serves every
// request for it that arrives while the render waits, runs or is fresh
// (made from the data still current). What this must never do: render for
// a client that has gone, let the work waiting for a worker grow without
// bound, let one peer's work hold up another's, keep more bytes of
// rendered answers alive (held by replies not yet taken by their clients,
// or kept to be shared) than its budgets, or let a request wait longer
// than max_wait in all: it then gets 503. A render that runs out of
// memory costs its own requests a 503 and nothing else. serve() never
// blocks its caller, an event loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http.h"

namespace corvane {

struct AnswerLimits {
  // Threads that render.
  size_t workers = 2;
  // Renders waiting for a worker or for room, or running, in all and for
  // one peer (see HttpRequest::peer; peers without a key count only in
  // all). A request beyond either gets 503 at once.
  size_t max_renders = 128;
  size_t max_renders_per_peer = 16;
  // Bytes of rendered answers alive, and of those being rendered by what
  // their renders expect. An answer expected to take at most small_bytes
  // is small: small and large answers have budgets of their own, so that
  // the few kilobytes of a small one never wait for the room large ones
  // take. A render starts only while the budget of its kind is below its
  // bound, in all and for its peer, so one answer larger than a bound is
  // still served when nothing else is held. In all at most about
  // max_bytes + max_small_bytes (48 MiB).
  size_t max_bytes = size_t{40} << 20;
  size_t max_bytes_per_peer = size_t{16} << 20;
  size_t small_bytes = size_t{256} << 10;
  size_t max_small_bytes = size_t{8} << 20;
  size_t max_small_bytes_per_peer = size_t{1} << 20;
  // How long a request may wait in all, for a worker and for room, before
  // it gets 503.
  std::chrono::milliseconds max_wait{10000};
  // Rendered answers kept to be shared while fresh.
  size_t max_kept = 16;
};

// One rendered answer.
struct Answer {
  unsigned status = 200;
  std::string_view content_type;  // a literal
  std::string body;
};

// One request's answer, made on a worker: measure() tells about how many
// bytes it will take (cheaply: it may look at the data, not copy it), which
// decides the budget it waits for room in; make() then makes it. Either
// may fail for want of memory with the text of an error event; the
// requests then get 503.
class Render {
 public:
  virtual ~Render() = default;
  virtual std::expected<size_t, std::string> measure() = 0;
  virtual std::expected<Answer, std::string> make() = 0;
};

// A Render of two callables.
template <typename Measure, typename Make>
std::unique_ptr<Render> render_of(Measure measure, Make make) {
  struct Of final : Render {
    Of(Measure m, Make k) : measure_(std::move(m)), make_(std::move(k)) {}
    std::expected<size_t, std::string> measure() override { return measure_(); }
    std::expected<Answer, std::string> make() override { return make_(); }
    Measure measure_;
    Make make_;
  };
  return std::make_unique<Of>(std::move(measure), std::move(make));
}

class Answers {
 public:
  // Identifies the data answers are rendered from: a kept answer is handed
  // out only while the identity it was rendered under is still current.
  using Version = std::shared_ptr<const void>;

  // `current` tells the identity of the data now; it is asked on the
  // event loops and the workers, so it must be quick and must not block
  // for long. Failed renders and what escapes one go to `report`.
  Answers(AnswerLimits limits, std::function<Version()> current, HttpReport report);
  ~Answers();
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;

  // Answers `req` with what `render` makes, on a worker. With a non-empty
  // key, requests for the same key share one render: those that arrive
  // while it waits or runs, and those that arrive after it while the data
  // it was made from is still current. The key must name the whole query,
  // since the answer is the render's for every request with that key.
  // Renders for clients that have gone meanwhile never run. Workers take
  // the waiting renders peer by peer, each time the one of the peer they
  // took from least recently.
  void serve(HttpRequest req, std::string key, std::unique_ptr<Render> render);

  // Ends the workers once their renders are done; requests still waiting
  // get 503. Called by the destructor.
  void stop();

 private:
  struct Job;
  struct Kept;
  struct Peer {
    size_t renders = 0;
    uint64_t turn = 0;  // when a worker last took one of its renders
  };
  // What went wrong in a step of a render.
  struct Failure {
    bool memory = false;  // 503; anything else is 500
    std::string text;     // the error event
  };
  class Budget;

  void worker();
  void keeper();
  // Measures a job taken from the queue; true when it may be made now.
  // Otherwise it waits for room, or its requests have been answered.
  bool measure(const std::shared_ptr<Job>& job);
  void run(const std::shared_ptr<Job>& job);
  void fail(const std::shared_ptr<Job>& job, Failure failure);

  // All of these run with mu_ held.
  bool admits(const std::string& peer) const;
  void sweep_gone();
  // Drops the requests of clients that have gone; never fails.
  static void prune(Job& job) noexcept;
  void finish(Job& job) noexcept;
  // Finishes the job and hands over the requests that wait for it.
  std::vector<HttpRequest> close(Job& job) noexcept;
  void forget_stale(const Version& now);
  // Counts the job's render in its budget by `estimate` when there is room.
  bool start_if_room(Job& job, size_t estimate);
  std::shared_ptr<Job> next_with_room();
  std::shared_ptr<Job> next_queued();
  void expire(std::chrono::steady_clock::time_point now, std::vector<std::shared_ptr<Job>>& expired);
  void keep(const std::string& key, const Version& version, unsigned status, std::string_view content_type,
            std::shared_ptr<const std::string> body);

  const AnswerLimits limits_;
  const std::function<Version()> current_;
  const HttpReport report_;
  // Shared with every body it counts, which gives its bytes back when the
  // last holder lets go, whichever thread that is on and however long
  // after this object is gone.
  std::shared_ptr<Budget> budget_;

  // Taken before the budget's own mutex, never after it. The workers wait
  // on the budget's `wake` with it, the keeper on keeper_wake_.
  std::mutex mu_;
  std::condition_variable keeper_wake_;
  bool stopping_ = false;
  std::deque<std::shared_ptr<Job>> queue_;    // waiting for a worker
  std::deque<std::shared_ptr<Job>> waiting_;  // measured, waiting for room, oldest first
  // The job each key's requests join while it has not finished.
  std::unordered_map<std::string, std::shared_ptr<Job>> pending_;
  size_t renders_ = 0;
  std::unordered_map<std::string, Peer> peers_;  // those with renders
  uint64_t turns_ = 0;
  std::vector<Kept> kept_;  // oldest first
  std::vector<std::thread> workers_;
  std::thread keeper_;
};

}  // namespace corvane
