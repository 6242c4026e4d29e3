// The answers rendered off the event loops ("/api/history", "/api/events")
// and shared between the requests that ask for the same. A render runs on
// one of a few worker threads; one render of a query serves every request
// for it that arrives while the render waits, runs or is fresh (made from
// the data still current). What this must never do: render for a client
// that has gone, let the work waiting for a worker grow without bound, or
// keep more bytes of rendered answers alive (held by replies not yet taken
// by their clients, or kept to be shared) than its budget: a render beyond
// the budget waits for room, and gives up with 503 after a while. serve()
// never blocks its caller, an event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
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
  // Bytes of rendered answers alive, in all and those rendered for one
  // peer. A render starts only while both are below their bound, so one
  // answer larger than a bound is still served when nothing else is held.
  size_t max_bytes = size_t{48} << 20;
  size_t max_bytes_per_peer = size_t{16} << 20;
  // How long a render may wait for room before its requests get 503.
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

class Answers {
 public:
  using Render = std::move_only_function<Answer()>;
  // Identifies the data answers are rendered from: a kept answer is handed
  // out only while the identity it was rendered under is still current.
  using Version = std::shared_ptr<const void>;

  // `current` tells the identity of the data now; it is asked on the
  // event loops and the workers, so it must be quick and must not block
  // for long. What escapes a render goes to `report`.
  Answers(AnswerLimits limits, std::function<Version()> current, HttpReport report);
  ~Answers();
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;

  // Answers `req` with what `render` returns, rendered on a worker. With a
  // non-empty key, requests for the same key share one render: those that
  // arrive while it waits or runs, and those that arrive after it while
  // the data it was made from is still current. The key must name the
  // whole query, since the answer is the render's for every request with
  // that key. Renders for clients that have gone meanwhile never run.
  void serve(HttpRequest req, std::string key, Render render);

  // Ends the workers once their renders are done; requests still waiting
  // get 503. Called by the destructor.
  void stop();

 private:
  struct Job;
  struct Kept;
  class Budget;

  void worker();
  // All of these run with mu_ held.
  bool admits(const std::string& peer) const;
  void sweep_gone();
  static void prune(Job& job);
  void finish(Job& job);
  void forget_stale(const Version& now);
  bool has_room(const std::string& peer);
  std::shared_ptr<Job> next_job(const Version& now);
  void expire(std::vector<std::shared_ptr<Job>>& expired);
  void keep(const std::string& key, const Version& version, unsigned status, std::string_view content_type,
            std::shared_ptr<const std::string> body);

  void run(const std::shared_ptr<Job>& job);

  const AnswerLimits limits_;
  const std::function<Version()> current_;
  const HttpReport report_;
  // Shared with every body it counts, which gives its bytes back when the
  // last holder lets go, whichever thread that is on and however long
  // after this object is gone.
  std::shared_ptr<Budget> budget_;

  // Taken before the budget's own mutex, never after it. The workers wait
  // on the budget's `wake` with it.
  std::mutex mu_;
  bool stopping_ = false;
  std::deque<std::shared_ptr<Job>> queue_;    // waiting for a worker
  std::deque<std::shared_ptr<Job>> waiting_;  // waiting for room, oldest first
  // The job each key's requests join while it has not finished.
  std::unordered_map<std::string, std::shared_ptr<Job>> pending_;
  size_t renders_ = 0;
  std::unordered_map<std::string, size_t> renders_per_peer_;
  std::vector<Kept> kept_;  // oldest first
  std::vector<std::thread> workers_;
};

}  // namespace corvane
