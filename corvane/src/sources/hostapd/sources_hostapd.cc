/*
 * Boils the text a status command prints down to a small map of wanted keys, for one interface or
 * link or for a batch of them. Both reads share one path: ask runs the command within the time
 * left and hands its output to the line parser, or returns the error text with a timeout flag. In
 * the batch, the calling thread and its helpers claim query indexes from a shared atomic counter,
 * and each writes only the slots it claimed, so answers keep the order of the queries without a
 * lock.
 */
#include "sources_hostapd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "command.h"
#include "guard.h"
#include "named_thread.h"
#include "tools.h"
#include "util.h"

namespace corvane {

bool hostapd_key_wanted(std::string_view key) {
  static constexpr std::array<std::string_view, 6> WANTED_KEYS = {
      "freq", "state", "channel", "ieee80211be", "cac_time_seconds", "cac_time_left_seconds"};
  for (std::string_view w : WANTED_KEYS) {
    if (key == w) return true;
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> parse_hostapd_line(std::string_view line) {
  size_t eq = line.find('=');
  // Splits at the first '=' only, so a value may hold more of them: "state=a=b" gives "a=b".
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = line.substr(0, eq);
  if (!hostapd_key_wanted(key)) return std::nullopt;
  return std::pair{std::string(key), std::string(trim_ws(line.substr(eq + 1)))};
}

HostapdStatus parse_hostapd_status(std::string_view text) {
  HostapdStatus out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto kv = parse_hostapd_line(line)) out.insert_or_assign(std::move(kv->first), std::move(kv->second));
  }
  return out;
}

namespace {

HostapdAnswer ask(const HostapdSettings& settings, const HostapdQuery& query,
                  std::chrono::steady_clock::time_point deadline) {
  const ToolCommand cmd = hostapd_status(settings, query.iface, query.link);
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return {std::unexpected(cmd.cmdline() + ": timed out"), true};
  // The shorter bound wins: with a limit of 3 s and 1.2 s left before the deadline, the command
  // gets 1.2 s.
  auto out = run_command_detailed(cmd.program, cmd.args, std::min<std::chrono::nanoseconds>(cmd.limit, left));
  if (out) return {parse_hostapd_status(*out), false};
  return {std::unexpected(std::move(out.error().text)), out.error().timed_out};
}

}  // namespace

std::expected<HostapdStatus, std::string> read_hostapd_status(const HostapdSettings& settings,
                                                              const std::string& iface,
                                                              std::optional<uint32_t> link) {
  const auto limit = hostapd_status(settings, iface, link).limit;
  return ask(settings, HostapdQuery{iface, link}, std::chrono::steady_clock::now() + limit).status;
}

std::vector<HostapdAnswer> read_hostapd_statuses(const HostapdSettings& settings, std::span<const HostapdQuery> queries,
                                                 std::chrono::steady_clock::time_point deadline) {
  std::vector<HostapdAnswer> answers(queries.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Each fetch_add hands out an index once, so a slow query holds up one thread while the others
    // go on; the loop ends when the counter has passed the last query.
    for (size_t i; (i = next.fetch_add(1)) < queries.size();) {
      (void)run_cycle([&] { answers[i] = ask(settings, queries[i], deadline); },
                      [&](const std::string& escaped) {
                        // A failure before its text: where the text finds
                        // no memory, the status is at least not taken for
                        // an empty one.
                        answers[i] = {std::unexpected(std::string()), false};
                        answers[i].status = std::unexpected(
                            hostapd_status(settings, queries[i].iface, queries[i].link).cmdline() + ": " + escaped);
                      });
    }
  };
  // The calling thread asks too; a helper that cannot be started only
  // means fewer queries at once.
  std::vector<std::thread> helpers;
  // Joined on every way out: they write into `answers`.
  struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (std::thread& t : threads) t.join();
    }
  } join_all{helpers};
  const size_t at_once = std::min(queries.size(), HOSTAPD_QUERIES_AT_ONCE);
  // Room is made before a thread runs: a push_back that had to grow could throw while `helper`
  // still holds a running thread, and destroying a joinable std::thread ends the process.
  helpers.reserve(at_once);
  // Starts at 1 because the caller counts as one: six queries give three helpers, one query or
  // none gives no helper.
  for (size_t k = 1; k < at_once; ++k) {
    auto helper = spawn_thread(nullptr, work);
    if (!helper) break;
    helpers.push_back(std::move(*helper));
  }
  work();
  return answers;
}

}  // namespace corvane
