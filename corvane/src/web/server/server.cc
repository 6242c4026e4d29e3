#include "server.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <utility>

#include "config.h"

namespace corvane {

namespace {

std::string_view product() {
  std::string_view v = VERSION_TEXT;
  while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
  return v;
}

// Descriptors the process needs besides its connections: the listener,
// the netlink socket, files, command pipes.
constexpr rlim_t SPARE_DESCRIPTORS = 256;

// The connection cap, not a soft descriptor limit meant for some other
// program, decides how many clients are held. Raised only, never beyond the
// hard limit; where that fails, accepting waits for descriptors to come
// free instead.
void allow_descriptors(size_t connections) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = static_cast<rlim_t>(connections) + SPARE_DESCRIPTORS;
  if (lim.rlim_max != RLIM_INFINITY && want > lim.rlim_max) want = lim.rlim_max;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    lim.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Large answers ("/api/history", the event list) are rendered on a worker
// and freed on an I/O thread once sent. With the allocator's default,
// adaptive thresholds each such free hands the memory back to the kernel
// and the next answer faults it in again, which costs more CPU than the
// rendering; keeping up to this much free per arena costs a few hundred KiB.
constexpr int RETAINED_FREE_BYTES = 512 * 1024;

void keep_answer_memory() {
  ::mallopt(M_MMAP_THRESHOLD, RETAINED_FREE_BYTES);
  ::mallopt(M_TRIM_THRESHOLD, RETAINED_FREE_BYTES);
}

}  // namespace

std::string listen_banner(const std::string& bind, uint16_t port, const std::optional<std::string>& unix_path,
                          bool demo) {
  const std::string suffix = demo ? "  (demo data)" : "";
  std::string out(product());
  if (unix_path) {
    out += " listening on unix:" + *unix_path + suffix + "\n";
  } else {
    const std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
    out += " listening on http://" + host + ":" + std::to_string(port) + "/" + suffix + "\n";
  }
  return out;
}

std::string control_banner(const ControlContext& control) {
  if (!control.allow_control) return "";
  std::string out = "control actions ENABLED";
  if (control.dry_run) out += " (dry-run)";
  if (control.airtime_auto) out += ", airtime auto";
  if (control.steer_auto) out += ", steering auto";
  return out + "\n";
}

std::expected<void, std::string> serve(SharedHandle shared, EventLogHandle events, const std::string& bind,
                                       uint16_t port, const std::optional<std::string>& unix_path, bool demo) {
  std::expected<HttpListener, std::string> listener;
  if (unix_path) {
    listener = http_listen_unix(*unix_path);
    if (!listener) return std::unexpected("cannot listen on unix:" + *unix_path + ": " + listener.error());
  } else {
    listener = http_listen_tcp(bind, port);
    if (!listener) {
      return std::unexpected("cannot listen on " + bind + ":" + std::to_string(port) + ": " + listener.error());
    }
  }

  std::string banner = listen_banner(bind, port, unix_path, demo);
  if (shared->control) banner += control_banner(*shared->control);
  std::fputs(banner.c_str(), stderr);
  std::fflush(stderr);

  const HttpLimits limits;
  allow_descriptors(limits.max_connections);
  keep_answer_memory();
  HttpServer server(
      std::move(*listener), [shared, events](HttpRequest req) { handle_request(std::move(req), shared, events); },
      limits);
  server.run();
  return {};
}

}  // namespace corvane
