#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "history.h"
#include "json_writer.h"
#include "numbers.h"
#include "page.h"
#include "server.h"
#include "util.h"

namespace corvane {

namespace {

constexpr std::string_view CSP =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'";

enum class Route { kPage, kState, kHistory, kEvents, kControl };

struct RouteEntry {
  std::string_view path;
  std::string_view method;
  Route route;
};

constexpr std::array<RouteEntry, 6> ROUTES{{
    {"/", "GET", Route::kPage},
    {"/index.html", "GET", Route::kPage},
    {"/api/state", "GET", Route::kState},
    {"/api/history", "GET", Route::kHistory},
    {"/api/events", "GET", Route::kEvents},
    {"/api/control", "POST", Route::kControl},
}};

// The page is sent from one shared copy so that a request never copies it.
const std::shared_ptr<const std::string>& page_body() {
  static const auto page = std::make_shared<const std::string>(INDEX_HTML);
  return page;
}

// "%XX" becomes its byte; any other '%' stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string_view query_of(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

// Calls f(item) for each '&'-separated item until f returns true.
template <typename F>
void for_each_item(std::string_view query, F&& f) {
  for (;;) {
    size_t amp = query.find('&');
    if (f(query.substr(0, amp))) return;
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

void respond(HttpRequest req, unsigned status, std::shared_ptr<const std::string> body,
             std::string_view content_type, std::span<const HttpHeader> extra) {
  constexpr size_t FIXED = 4;
  constexpr size_t MAX_EXTRA = 4;
  HttpHeader headers[FIXED + MAX_EXTRA] = {
      {"Content-Type", content_type},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy", CSP},
      {"X-Content-Type-Options", "nosniff"},
  };
  const size_t n = std::min(extra.size(), MAX_EXTRA);
  std::copy_n(extra.begin(), n, headers + FIXED);
  req.reply(status, std::span<const HttpHeader>(headers, FIXED + n), std::move(body));
}

void respond(HttpRequest req, unsigned status, std::string body, std::string_view content_type,
             std::span<const HttpHeader> extra) {
  respond(std::move(req), status, std::make_shared<const std::string>(std::move(body)), content_type, extra);
}

std::string render_reply(const ReplyObject& object) {
  JsonWriter w;
  w.begin_object();
  for (const auto& [k, v] : object) {
    w.key(k);
    if (const bool* b = std::get_if<bool>(&v)) {
      w.boolean(*b);
    } else {
      w.string(std::get<std::string>(v));
    }
  }
  w.end_object();
  return w.take();
}

void reply_json(HttpRequest req, unsigned status, const ReplyObject& object) {
  respond(std::move(req), status, render_reply(object), "application/json");
}

uint64_t query_u64(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return 0;
  uint64_t result = 0;
  for_each_item(target.substr(q + 1), [&](std::string_view item) {
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || item.substr(0, eq) != name) return false;
    result = parse_whole<uint64_t>(item.substr(eq + 1)).value_or(0);
    return true;
  });
  return result;
}

std::optional<std::vector<std::string>> keys_param(std::string_view query) {
  std::optional<std::vector<std::string>> keys;
  for_each_item(query, [&](std::string_view item) {
    if (!item.starts_with("keys=")) return false;
    const std::string value = percent_decode(item.substr(5));
    keys.emplace();
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view prefix = rest.substr(0, comma);
      // "keys=" and stray commas name no prefix; an empty prefix would
      // admit every series, the opposite of what was asked.
      if (!prefix.empty()) keys->emplace_back(prefix);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return true;
  });
  return keys;
}

PointSelection points_param(std::string_view query) {
  PointSelection points;
  for_each_item(query, [&](std::string_view item) {
    if (!item.starts_with("since=")) return false;
    // An unusable time asks for nothing less than every point.
    if (auto t = parse_decimal(item.substr(6)); t && std::isfinite(*t)) points.since = *t;
    return true;
  });
  for_each_item(query, [&](std::string_view item) {
    points.cover = item == "cover=1";
    return item.starts_with("cover=");
  });
  return points;
}

std::optional<std::string_view> tier_param(std::string_view query) {
  std::optional<std::string_view> tier;
  for_each_item(query, [&](std::string_view item) {
    if (item.substr(0, 5) != "tier=") return false;
    tier = item.substr(5);
    return true;
  });
  return tier;
}

Site::Site(SharedHandle sh, EventLogHandle ev, AnswerLimits limits)
    : shared(std::move(sh)),
      events(std::move(ev)),
      report(error_event_report(events)),
      // A rendered history is current until the collector publishes its
      // next document: every tick that changes the history publishes one,
      // and the published pointer is read before the history is copied.
      answers(
          limits, [s = shared.get()]() -> Answers::Version { return s->published(); }, report) {}

namespace {

// At most one error event per kind of failure in this long, so that a
// failure that repeats (memory running out under load) cannot flood the
// log; the ones held back are counted in the next.
constexpr std::chrono::seconds REPORT_QUIET{10};

class ThrottledReport {
 public:
  explicit ThrottledReport(EventLogHandle events) : events_(std::move(events)) {}

  // The kind of a failure is its text before the first ": ".
  void operator()(const std::string& what) {
    if (!events_) return;
    const std::string_view kind = std::string_view(what).substr(0, what.find(": "));
    const auto now = std::chrono::steady_clock::now();
    size_t held = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = kinds_.find(kind);
      if (it == kinds_.end()) {
        it = kinds_.emplace(std::string(kind), Kind{now, 0}).first;
      } else if (now - it->second.told < REPORT_QUIET) {
        ++it->second.held;
        return;
      } else {
        held = std::exchange(it->second.held, 0);
        it->second.told = now;
      }
    }
    push_event(*events_, "error", "system", held ? what + " (and " + std::to_string(held) + " more since)" : what);
  }

 private:
  struct Kind {
    std::chrono::steady_clock::time_point told;
    size_t held = 0;
  };
  EventLogHandle events_;
  std::mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

constexpr std::string_view HISTORY_FAILED = "history answer failed: out of memory";
constexpr std::string_view EVENTS_FAILED = "events answer failed: out of memory";
// What an event takes in an answer, about: the estimate that makes the
// events answer a small one.
constexpr size_t EVENT_BYTES = 128;

// "/api/history" on a worker: the query is parsed there, once.
class HistoryRender final : public Render {
 public:
  HistoryRender(SharedHandle shared, std::optional<size_t> tier, std::string query)
      : shared_(std::move(shared)), tier_(tier), query_(std::move(query)) {}

  std::expected<size_t, std::string> measure() override {
    auto size = answer().measure(*shared_);
    if (!size) return std::unexpected(std::string(HISTORY_FAILED));
    return *size;
  }

  std::expected<Answer, std::string> make() override {
    auto body = answer().render(*shared_);
    if (!body) return std::unexpected(std::string(HISTORY_FAILED));
    return Answer{200, "application/json", std::move(*body)};
  }

 private:
  HistoryAnswer& answer() {
    if (!answer_) answer_.emplace(tier_, KeyFilter(keys_param(query_)), points_param(query_));
    return *answer_;
  }

  SharedHandle shared_;
  std::optional<size_t> tier_;
  std::string query_;
  std::optional<HistoryAnswer> answer_;
};

std::unique_ptr<Render> events_render(EventLogHandle events, uint64_t since) {
  return render_of(
      [events]() -> std::expected<size_t, std::string> { return events->size() * EVENT_BYTES; },
      [events, since]() -> std::expected<Answer, std::string> {
        auto body = events->events_json(since);
        if (!body) return std::unexpected(std::string(EVENTS_FAILED));
        return Answer{200, "application/json", std::move(*body)};
      });
}

}  // namespace

HttpReport error_event_report(EventLogHandle events) {
  return [throttle = std::make_shared<ThrottledReport>(std::move(events))](const std::string& what) {
    (*throttle)(what);
  };
}

void handle_request(HttpRequest req, Site& site) {
  const std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const RouteEntry* entry = nullptr;
  for (const auto& r : ROUTES) {
    if (r.path == path) entry = &r;
  }
  if (!entry) {
    respond(std::move(req), 404, std::string("not found\n"), "text/plain");
    return;
  }
  if (req.method() != entry->method) {
    respond(std::move(req), 405, std::string("method not allowed\n"), "text/plain");
    return;
  }
  switch (entry->route) {
    case Route::kPage:
      respond(std::move(req), 200, page_body(), "text/html; charset=utf-8");
      return;
    case Route::kState:
      respond(std::move(req), 200, site.shared->published(), "application/json");
      return;
    case Route::kHistory: {
      const std::string_view query = query_of(target);
      std::optional<size_t> tier;
      if (auto name = tier_param(query)) {
        tier = tier_index(*name);
        if (!tier) {
          respond(std::move(req), 400, std::string("unknown tier (use 1m, 10m or 1h)\n"), "text/plain");
          return;
        }
      }
      // Copying and rendering a large history takes milliseconds: not on an
      // I/O thread, where every other connection would wait for it. The
      // answer is the whole query's, so the query is the key it is shared
      // under.
      std::string key = "history?" + std::string(query);
      site.answers.serve(std::move(req), std::move(key),
                         std::make_unique<HistoryRender>(site.shared, tier, std::string(query)));
      return;
    }
    case Route::kEvents:
      site.answers.serve(std::move(req), std::string(), events_render(site.events, query_u64(target, "since")));
      return;
    case Route::kControl:
      handle_control(std::move(req), *site.shared);
      return;
  }
}

}  // namespace corvane
