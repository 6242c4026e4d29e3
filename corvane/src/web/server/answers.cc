#include "answers.h"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "guard.h"
#include "named_thread.h"
#include "server.h"

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

// How often a render waiting for room looks again, should a nudge from a
// body giving its bytes back come between a look and the wait.
constexpr std::chrono::milliseconds ROOM_RECHECK{50};

// How often kept answers are looked at while no request comes.
constexpr std::chrono::milliseconds KEPT_RECHECK{1000};

constexpr std::string_view BUSY_BODY = "busy, try again shortly\n";

void busy(HttpRequest req) {
  static const HttpHeader RETRY[] = {{"Retry-After", "1"}};
  respond(std::move(req), 503, std::string(BUSY_BODY), "text/plain", RETRY);
}

// Answers each request, one failure costing only its own.
void all_busy(std::vector<HttpRequest>& requests) {
  for (auto& r : requests) (void)escaped_from([&] { busy(std::move(r)); });
  requests.clear();
}

}  // namespace

struct Answers::Job {
  std::string key;
  std::string peer;
  Version version;
  std::unique_ptr<Render> render;
  std::vector<HttpRequest> waiters;
  Clock::time_point since;
  bool small = false;    // as measured
  size_t estimate = 0;   // counted in the budget while it is made
};

struct Answers::Kept {
  std::string key;
  Version version;
  unsigned status = 200;
  std::string_view content_type;
  std::shared_ptr<const std::string> body;
};

class Answers::Budget {
 public:
  explicit Budget(const AnswerLimits& l)
      : small_bytes_(l.small_bytes),
        pools_{Pool(l.max_bytes, l.max_bytes_per_peer), Pool(l.max_small_bytes, l.max_small_bytes_per_peer)} {}

  bool has_room(bool small, const std::string& peer) const {
    std::lock_guard<std::mutex> lock(mu_);
    const Pool& pool = pools_[small];
    if (pool.total >= pool.max_total) return false;
    if (peer.empty()) return true;
    auto it = pool.per_peer.find(peer);
    return it == pool.per_peer.end() || it->second < pool.max_per_peer;
  }

  // The body as a buffer whose bytes count against `peer`, in the budget
  // its size belongs to, until the last reply or kept answer holding it
  // lets go.
  static std::shared_ptr<const std::string> hold(const std::shared_ptr<Budget>& self, const std::string& peer,
                                                 std::string body) {
    const size_t n = body.size();
    const bool small = n <= self->small_bytes_;
    auto text = std::make_unique<std::string>(std::move(body));
    // Made before anything is counted: a copy that fails counts nothing.
    auto give_back = [self, small, peer, n](const std::string* p) {
      delete p;
      self->give_back(small, peer, n);
    };
    self->begin(small, peer, n);
    // Should the control block fail, the deleter runs at once and gives
    // the bytes back.
    return std::shared_ptr<const std::string>(text.release(), std::move(give_back));
  }

  // A render under way counts by its estimate from its start until its body
  // is held: renders running at once cannot together take more than the
  // budget, also where memory is short.
  void begin(bool small, const std::string& peer, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    Pool& pool = pools_[small];
    if (!peer.empty()) pool.per_peer[peer] += n;
    pool.total += n;
  }
  void end(bool small, const std::string& peer, size_t n) noexcept { give_back(small, peer, n); }

  // Wakes the workers: for new work, and when bytes come back. They wait
  // on it with the answers' mutex; it lives here because bodies may come
  // back after the answers are gone.
  std::condition_variable wake;

 private:
  struct Pool {
    Pool(size_t total_bound, size_t peer_bound) : max_total(total_bound), max_per_peer(peer_bound) {}
    size_t max_total;
    size_t max_per_peer;
    size_t total = 0;
    std::unordered_map<std::string, size_t> per_peer;
  };

  void give_back(bool small, const std::string& peer, size_t n) noexcept {
    {
      std::lock_guard<std::mutex> lock(mu_);
      Pool& pool = pools_[small];
      pool.total -= std::min(pool.total, n);
      if (!peer.empty()) {
        auto it = pool.per_peer.find(peer);
        if (it != pool.per_peer.end()) {
          it->second -= std::min(it->second, n);
          if (it->second == 0) pool.per_peer.erase(it);
        }
      }
    }
    wake.notify_all();
  }

  const size_t small_bytes_;
  mutable std::mutex mu_;
  Pool pools_[2];  // large, small
};

Answers::Answers(AnswerLimits limits, std::function<Version()> current, HttpReport report)
    : limits_(limits),
      current_(std::move(current)),
      report_(std::move(report)),
      budget_(std::make_shared<Budget>(limits)) {
  for (size_t i = 0; i < std::max<size_t>(1, limits_.workers); ++i) {
    auto t = spawn_thread("http-render", [this] { worker(); });
    // Fewer workers; with none, renders run where they are asked for.
    if (!t) break;
    workers_.push_back(std::move(*t));
  }
  // Without it the workers still let waits expire, only no sooner than
  // one of them is free.
  if (!workers_.empty()) {
    if (auto t = spawn_thread("http-answers", [this] { keeper(); })) keeper_ = std::move(*t);
  }
}

Answers::~Answers() { stop(); }

void Answers::stop() {
  std::vector<std::shared_ptr<Job>> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && workers_.empty() && !keeper_.joinable()) return;
    stopping_ = true;
    left.assign(queue_.begin(), queue_.end());
    left.insert(left.end(), waiting_.begin(), waiting_.end());
    queue_.clear();
    waiting_.clear();
  }
  budget_->wake.notify_all();
  keeper_wake_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
  if (keeper_.joinable()) keeper_.join();
  std::vector<HttpRequest> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& job : left) {
      for (auto& w : close(*job)) waiters.push_back(std::move(w));
    }
    kept_.clear();
  }
  all_busy(waiters);
}

bool Answers::admits(const std::string& peer) const {
  if (renders_ >= limits_.max_renders) return false;
  if (peer.empty()) return true;
  auto it = peers_.find(peer);
  return it == peers_.end() || it->second.renders < limits_.max_renders_per_peer;
}

void Answers::prune(Job& job) noexcept {
  std::vector<HttpRequest> alive;
  // Leaving out the requests of clients that have gone only saves work:
  // without room for the list of the others, the job goes on with all of
  // them. A job just taken from a queue is then still finished and its
  // requests answered.
  if (escaped_from([&] { alive.reserve(job.waiters.size()); })) return;
  for (auto& r : job.waiters) {
    if (r.client_gone()) {
      std::move(r).drop();
    } else {
      alive.push_back(std::move(r));
    }
  }
  job.waiters = std::move(alive);
}

void Answers::finish(Job& job) noexcept {
  auto it = pending_.find(job.key);
  if (it != pending_.end() && it->second.get() == &job) pending_.erase(it);
  --renders_;
  auto p = peers_.find(job.peer);
  if (p != peers_.end() && --p->second.renders == 0) peers_.erase(p);
}

std::vector<HttpRequest> Answers::close(Job& job) noexcept {
  finish(job);
  return std::exchange(job.waiters, {});
}

// Work for clients that have gone leaves the queues at once, so that a
// flood of abandoned requests cannot hold the places of live ones.
void Answers::sweep_gone() {
  for (auto* q : {&queue_, &waiting_}) {
    for (auto it = q->begin(); it != q->end();) {
      prune(**it);
      if ((*it)->waiters.empty()) {
        finish(**it);
        it = q->erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Answers::forget_stale(const Version& now) {
  std::erase_if(kept_, [&](const Kept& k) { return k.version.get() != now.get(); });
}

void Answers::keep(const std::string& key, const Version& version, unsigned status, std::string_view content_type,
                   std::shared_ptr<const std::string> body) {
  std::erase_if(kept_, [&](const Kept& k) { return k.key == key; });
  if (limits_.max_kept == 0) return;
  if (kept_.size() >= limits_.max_kept) kept_.erase(kept_.begin());
  kept_.push_back(Kept{key, version, status, content_type, std::move(body)});
}

void Answers::serve(HttpRequest req, std::string key, std::unique_ptr<Render> render) {
  // Made before the lock: should memory run out here, the request alone
  // is lost (the handler's failure answers it).
  auto job = std::make_shared<Job>();
  job->key = std::move(key);
  job->peer = std::string(req.peer());
  job->version = job->key.empty() ? Version() : current_();
  job->render = std::move(render);
  job->since = Clock::now();
  std::optional<Kept> hit;
  bool refused = false;
  bool run_here = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      refused = true;
    } else if (!job->key.empty()) {
      forget_stale(job->version);
      auto k = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& e) { return e.key == job->key; });
      if (k != kept_.end()) {
        hit = *k;
      } else if (auto p = pending_.find(job->key);
                 p != pending_.end() && p->second->version.get() == job->version.get()) {
        p->second->waiters.push_back(std::move(req));
        return;
      }
    }
    if (!hit && !refused) {
      if (!admits(job->peer)) sweep_gone();
      if (!admits(job->peer)) {
        refused = true;
      } else {
        // Whatever may fail comes first and is undone, the counts last, so
        // that a failed allocation leaves no trace here.
        job->waiters.push_back(std::move(req));
        auto peer = peers_.end();
        try {
          peer = peers_.try_emplace(job->peer).first;
          if (!job->key.empty()) pending_[job->key] = job;
          if (!workers_.empty()) queue_.push_back(job);
        } catch (...) {
          if (auto p = pending_.find(job->key); p != pending_.end() && p->second == job) pending_.erase(p);
          if (peer != peers_.end() && peer->second.renders == 0) peers_.erase(peer);
          throw;
        }
        ++renders_;
        ++peer->second.renders;
        run_here = workers_.empty();
      }
    }
  }
  if (hit) {
    respond(std::move(req), hit->status, std::move(hit->body), hit->content_type);
  } else if (refused) {
    busy(std::move(req));
  } else if (run_here) {
    run(job);
  } else {
    budget_->wake.notify_one();
    keeper_wake_.notify_one();
  }
}

bool Answers::start_if_room(Job& job, size_t estimate) {
  bool room = budget_->has_room(job.small, job.peer);
  if (!room) {
    // Kept answers are only a saving: those no reply holds any more go
    // before a render waits for room.
    const size_t before = kept_.size();
    std::erase_if(kept_, [](const Kept& k) { return k.body.use_count() == 1; });
    room = kept_.size() != before && budget_->has_room(job.small, job.peer);
  }
  if (!room) return false;
  // Should even the count find no memory, the render goes ahead uncounted.
  job.estimate = 0;
  if (!escaped_from([&] { budget_->begin(job.small, job.peer, estimate); })) job.estimate = estimate;
  return true;
}

// Renders that waited for room go first, each as soon as its peer has room
// again, so that one peer's full share holds up no one else.
std::shared_ptr<Answers::Job> Answers::next_with_room() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    prune(**it);
    if ((*it)->waiters.empty()) {
      finish(**it);
      it = waiting_.erase(it);
      continue;
    }
    if (start_if_room(**it, (*it)->estimate)) {
      auto job = *it;
      waiting_.erase(it);
      return job;
    }
    ++it;
  }
  return nullptr;
}

// The oldest job of the peer whose work was taken least recently: a peer
// with many requests waiting takes one worker's turn at a time, and
// another's request goes ahead of all but one of them.
std::shared_ptr<Answers::Job> Answers::next_queued() {
  while (!queue_.empty()) {
    auto best = queue_.begin();
    uint64_t best_turn = std::numeric_limits<uint64_t>::max();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      auto p = peers_.find((*it)->peer);
      const uint64_t turn = p == peers_.end() ? 0 : p->second.turn;
      if (turn < best_turn) {
        best = it;
        best_turn = turn;
      }
    }
    auto job = *best;
    queue_.erase(best);
    if (auto p = peers_.find(job->peer); p != peers_.end()) p->second.turn = ++turns_;
    prune(*job);
    if (!job->waiters.empty()) return job;
    finish(*job);
  }
  return nullptr;
}

void Answers::expire(Clock::time_point now, std::vector<std::shared_ptr<Job>>& expired) {
  const auto limit = now - limits_.max_wait;
  for (auto* q : {&queue_, &waiting_}) {
    for (auto it = q->begin(); it != q->end();) {
      if ((*it)->since <= limit) {
        expired.push_back(*it);
        finish(**it);
        it = q->erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Lets waits end on time while every worker is busy rendering.
void Answers::keeper() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    std::vector<std::shared_ptr<Job>> expired;
    std::optional<Clock::time_point> next;
    auto escaped = escaped_from([&] {
      expire(Clock::now(), expired);
      for (auto* q : {&queue_, &waiting_}) {
        for (const auto& job : *q) {
          if (!next || job->since < *next) next = job->since;
        }
      }
    });
    if (!expired.empty()) {
      // Nobody else reaches a job once it has left the queues.
      lock.unlock();
      for (auto& job : expired) all_busy(job->waiters);
      expired.clear();
      lock.lock();
      continue;
    }
    if (escaped) {
      keeper_wake_.wait_for(lock, ROOM_RECHECK);  // out of memory: again shortly
    } else if (next) {
      keeper_wake_.wait_until(lock, *next + limits_.max_wait);
    } else {
      keeper_wake_.wait(lock);
    }
  }
}

void Answers::worker() {
  for (;;) {
    bool stop = false;
    auto escaped = escaped_from([&] {
      std::shared_ptr<Job> job;
      bool measured = false;
      std::vector<std::shared_ptr<Job>> expired;
      {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
          if (stopping_) {
            stop = true;
            return;
          }
          expire(Clock::now(), expired);
          forget_stale(current_ ? current_() : Version());
          job = next_with_room();
          measured = job != nullptr;
          if (!job) job = next_queued();
          if (job || !expired.empty()) break;
          if (!waiting_.empty()) {
            budget_->wake.wait_for(lock, ROOM_RECHECK);
          } else if (!kept_.empty()) {
            // A kept answer goes soon after its data is replaced, also
            // when no request comes to find it stale.
            budget_->wake.wait_for(lock, KEPT_RECHECK);
          } else {
            budget_->wake.wait(lock);
          }
        }
      }
      for (auto& e : expired) all_busy(e->waiters);
      if (!job) return;
      if (!measured && !measure(job)) return;
      run(job);
    });
    if (stop) return;
    if (escaped) report_to(report_, "HTTP render worker failed: ", *escaped);
  }
}

namespace {

// Runs one step of a render; what it threw, as a failure: whether memory
// ran out, or the text of anything else.
template <typename F>
std::optional<std::pair<bool, std::string>> attempt(F&& step) noexcept {
  bool memory = false;
  auto escaped = escaped_from([&] {
    try {
      step();
    } catch (const std::bad_alloc&) {
      memory = true;
    }
  });
  if (memory) return std::pair<bool, std::string>(true, std::string());
  if (escaped) return std::pair<bool, std::string>(false, std::move(*escaped));
  return std::nullopt;
}

}  // namespace

bool Answers::measure(const std::shared_ptr<Job>& job) {
  std::expected<size_t, std::string> size = 0;
  if (auto thrown = attempt([&] { size = job->render->measure(); })) {
    fail(job, Failure{thrown->first, std::move(thrown->second)});
    return false;
  }
  if (!size) {
    fail(job, Failure{true, std::move(size.error())});
    return false;
  }
  std::vector<HttpRequest> late;
  {
    std::lock_guard<std::mutex> lock(mu_);
    job->small = *size <= limits_.small_bytes;
    // A job parked after stop() has taken the waiting ones would never be
    // answered.
    if (stopping_ || job->since + limits_.max_wait <= Clock::now()) {
      late = close(*job);
    } else if (start_if_room(*job, *size)) {
      return true;
    } else {
      try {
        job->estimate = *size;  // counted once it starts
        waiting_.push_back(job);
        return false;
      } catch (const std::bad_alloc&) {
        late = close(*job);
      }
    }
  }
  all_busy(late);
  return false;
}

void Answers::fail(const std::shared_ptr<Job>& job, Failure failure) {
  std::vector<HttpRequest> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiters = close(*job);
  }
  job->render.reset();
  if (!failure.memory) {
    report_to(report_, "rendering an answer failed: ", failure.text);
    // Dropped unanswered, each request sends its 500.
    return;
  }
  if (failure.text.empty()) {
    report_to(report_, "rendering an answer failed: out of memory");
  } else {
    report_to(report_, failure.text);
  }
  all_busy(waiters);
}

void Answers::run(const std::shared_ptr<Job>& job) {
  // The estimate goes once the body is counted, or the render failed.
  struct Counted {
    Budget& budget;
    Job& job;
    ~Counted() { budget.end(job.small, job.peer, job.estimate); }
  } counted{*budget_, *job};
  std::expected<Answer, std::string> made = std::unexpected(std::string());
  std::shared_ptr<const std::string> body;
  if (auto thrown = attempt([&] {
        made = job->render->make();
        if (made) body = Budget::hold(budget_, job->peer, std::move(made->body));
      })) {
    fail(job, Failure{thrown->first, std::move(thrown->second)});
    return;
  }
  if (!made) {
    fail(job, Failure{true, std::move(made.error())});
    return;
  }
  // What the render held for the copy goes before the replies are sent.
  job->render.reset();
  std::vector<HttpRequest> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiters = close(*job);
    // Keeping is only a saving: should it fail, the answer is still sent.
    if (!job->key.empty() && job->version) {
      (void)escaped_from([&] { keep(job->key, job->version, made->status, made->content_type, body); });
    }
  }
  for (auto& w : waiters) {
    (void)escaped_from([&] { respond(std::move(w), made->status, body, made->content_type); });
  }
}

}  // namespace corvane
