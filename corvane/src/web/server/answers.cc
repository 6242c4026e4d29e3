#include "answers.h"

#include <algorithm>
#include <condition_variable>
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

}  // namespace

struct Answers::Job {
  std::string key;
  std::string peer;
  Version version;
  Render render;
  std::vector<HttpRequest> waiters;
  Clock::time_point since;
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
  Budget(size_t max_total, size_t max_per_peer) : max_total_(max_total), max_per_peer_(max_per_peer) {}

  bool has_room(const std::string& peer) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (total_ >= max_total_) return false;
    if (peer.empty()) return true;
    auto it = per_peer_.find(peer);
    return it == per_peer_.end() || it->second < max_per_peer_;
  }

  // The body as a buffer whose bytes count against `peer` until the last
  // reply or kept answer holding it lets go.
  static std::shared_ptr<const std::string> hold(const std::shared_ptr<Budget>& self, const std::string& peer,
                                                 std::string body) {
    const size_t n = body.size();
    auto text = std::make_unique<std::string>(std::move(body));
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->total_ += n;
      if (!peer.empty()) self->per_peer_[peer] += n;
    }
    // Should the control block fail, the deleter runs at once and gives
    // the bytes back.
    return std::shared_ptr<const std::string>(text.release(), [self, peer, n](const std::string* p) {
      delete p;
      self->give_back(peer, n);
    });
  }

  // Wakes the workers: for new work, and when bytes come back. They wait
  // on it with the answers' mutex; it lives here because bodies may come
  // back after the answers are gone.
  std::condition_variable wake;

 private:
  void give_back(const std::string& peer, size_t n) noexcept {
    {
      std::lock_guard<std::mutex> lock(mu_);
      total_ -= std::min(total_, n);
      if (!peer.empty()) {
        auto it = per_peer_.find(peer);
        if (it != per_peer_.end()) {
          it->second -= std::min(it->second, n);
          if (it->second == 0) per_peer_.erase(it);
        }
      }
    }
    wake.notify_all();
  }

  const size_t max_total_;
  const size_t max_per_peer_;
  mutable std::mutex mu_;
  size_t total_ = 0;
  std::unordered_map<std::string, size_t> per_peer_;
};

Answers::Answers(AnswerLimits limits, std::function<Version()> current, HttpReport report)
    : limits_(limits),
      current_(std::move(current)),
      report_(std::move(report)),
      budget_(std::make_shared<Budget>(limits.max_bytes, limits.max_bytes_per_peer)) {
  for (size_t i = 0; i < std::max<size_t>(1, limits_.workers); ++i) {
    auto t = spawn_thread("http-render", [this] { worker(); });
    // Fewer workers; with none, renders run where they are asked for.
    if (!t) break;
    workers_.push_back(std::move(*t));
  }
}

Answers::~Answers() { stop(); }

void Answers::stop() {
  std::vector<std::shared_ptr<Job>> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    left.assign(queue_.begin(), queue_.end());
    left.insert(left.end(), waiting_.begin(), waiting_.end());
    queue_.clear();
    waiting_.clear();
  }
  budget_->wake.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
  std::vector<HttpRequest> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& job : left) {
      for (auto& w : job->waiters) waiters.push_back(std::move(w));
      job->waiters.clear();
      finish(*job);
    }
    kept_.clear();
  }
  for (auto& w : waiters) busy(std::move(w));
}

bool Answers::admits(const std::string& peer) const {
  if (renders_ >= limits_.max_renders) return false;
  if (peer.empty()) return true;
  auto it = renders_per_peer_.find(peer);
  return it == renders_per_peer_.end() || it->second < limits_.max_renders_per_peer;
}

void Answers::prune(Job& job) {
  std::vector<HttpRequest> alive;
  alive.reserve(job.waiters.size());
  for (auto& r : job.waiters) {
    if (r.client_gone()) {
      std::move(r).drop();
    } else {
      alive.push_back(std::move(r));
    }
  }
  job.waiters = std::move(alive);
}

void Answers::finish(Job& job) {
  auto it = pending_.find(job.key);
  if (it != pending_.end() && it->second.get() == &job) pending_.erase(it);
  --renders_;
  if (!job.peer.empty()) {
    auto p = renders_per_peer_.find(job.peer);
    if (p != renders_per_peer_.end() && --p->second == 0) renders_per_peer_.erase(p);
  }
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

void Answers::serve(HttpRequest req, std::string key, Render render) {
  const Version now = key.empty() ? Version() : current_();
  std::optional<Kept> hit;
  bool refused = false;
  std::shared_ptr<Job> inline_job;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      refused = true;
    } else if (!key.empty()) {
      forget_stale(now);
      auto k = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& e) { return e.key == key; });
      if (k != kept_.end()) {
        hit = *k;
      } else if (auto p = pending_.find(key); p != pending_.end() && p->second->version.get() == now.get()) {
        p->second->waiters.push_back(std::move(req));
        return;
      }
    }
    if (!hit && !refused) {
      std::string peer(req.peer());
      if (!admits(peer)) sweep_gone();
      if (!admits(peer)) {
        refused = true;
      } else {
        auto job = std::make_shared<Job>();
        job->key = std::move(key);
        job->peer = std::move(peer);
        job->version = now;
        job->render = std::move(render);
        job->waiters.push_back(std::move(req));
        job->since = Clock::now();
        ++renders_;
        if (!job->peer.empty()) ++renders_per_peer_[job->peer];
        if (!job->key.empty()) pending_[job->key] = job;
        if (workers_.empty()) {
          inline_job = std::move(job);
        } else {
          queue_.push_back(std::move(job));
        }
      }
    }
  }
  if (hit) {
    respond(std::move(req), hit->status, std::move(hit->body), hit->content_type);
  } else if (refused) {
    busy(std::move(req));
  } else if (inline_job) {
    run(inline_job);
  } else {
    budget_->wake.notify_one();
  }
}

bool Answers::has_room(const std::string& peer) {
  if (budget_->has_room(peer)) return true;
  // Kept answers are only a saving: those no reply holds any more go before
  // a render waits for room.
  const size_t before = kept_.size();
  std::erase_if(kept_, [](const Kept& k) { return k.body.use_count() == 1; });
  return kept_.size() != before && budget_->has_room(peer);
}

std::shared_ptr<Answers::Job> Answers::next_job(const Version& now) {
  forget_stale(now);
  // Renders that waited for room go first, each as soon as its peer has
  // room again, so that one peer's full share holds up no one else.
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    prune(**it);
    if ((*it)->waiters.empty()) {
      finish(**it);
      it = waiting_.erase(it);
      continue;
    }
    if (has_room((*it)->peer)) {
      auto job = *it;
      waiting_.erase(it);
      return job;
    }
    ++it;
  }
  while (!queue_.empty()) {
    auto job = std::move(queue_.front());
    queue_.pop_front();
    prune(*job);
    if (job->waiters.empty()) {
      finish(*job);
      continue;
    }
    if (has_room(job->peer)) return job;
    waiting_.push_back(std::move(job));
  }
  return nullptr;
}

void Answers::expire(std::vector<std::shared_ptr<Job>>& expired) {
  const auto limit = Clock::now() - limits_.max_wait;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if ((*it)->since <= limit) {
      expired.push_back(*it);
      finish(**it);
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
}

void Answers::worker() {
  for (;;) {
    bool stop = false;
    auto escaped = escaped_from([&] {
      std::shared_ptr<Job> job;
      std::vector<std::shared_ptr<Job>> expired;
      {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
          if (stopping_) {
            stop = true;
            return;
          }
          expire(expired);
          job = next_job(current_ ? current_() : Version());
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
      for (auto& e : expired) {
        for (auto& w : e->waiters) busy(std::move(w));
        e->waiters.clear();
      }
      if (job) run(job);
    });
    if (stop) return;
    if (escaped && report_) (void)escaped_from([&] { report_("HTTP render worker failed: " + *escaped); });
  }
}

void Answers::run(const std::shared_ptr<Job>& job) {
  Answer answer;
  std::shared_ptr<const std::string> body;
  auto escaped = escaped_from([&] {
    answer = job->render();
    body = Budget::hold(budget_, job->peer, std::move(answer.body));
  });
  std::vector<HttpRequest> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!escaped && !job->key.empty() && job->version) {
      keep(job->key, job->version, answer.status, answer.content_type, body);
    }
    waiters = std::move(job->waiters);
    job->waiters.clear();
    finish(*job);
  }
  if (escaped) {
    // The requests are dropped unanswered, which sends each its 500.
    if (report_) (void)escaped_from([&] { report_("rendering an answer failed: " + *escaped); });
    return;
  }
  for (auto& w : waiters) respond(std::move(w), answer.status, body, answer.content_type);
}

}  // namespace corvane
