/*
 * Starts the web server and writes its start banner. serve() binds a TCP or Unix listener first,
 * then prints the banner, sizes the connection limit from the process's descriptor limit, and
 * hands each request to handle_request() with one shared Site. It then stays in the server's run
 * loop, so the caller gets control back only once that loop ends.
 */
#include "server.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "config.h"

namespace corvane {

namespace {

// Trailing newlines are cut from the version text because the banner continues on the same line.
std::string_view product() {
  std::string_view v = VERSION_TEXT;
  while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
  return v;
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
  // The dry-run and auto settings go unmentioned while control is off, even if they are set.
  if (!control.allow_control) return "";
  std::string out = "control actions ENABLED";
  if (control.dry_run) out += " (dry-run)";
  if (control.airtime_auto) out += ", airtime auto";
  if (control.steer_auto) out += ", steering auto";
  return out + "\n";
}

size_t connection_cap(uint64_t descriptor_limit) {
  if (descriptor_limit == RLIM_INFINITY) return HTTP_MAX_CONNECTIONS;
  // Capping the reserve at half keeps the subtraction below from wrapping: a limit of 100 reserves
  // 50 and leaves 50, while 1024 reserves 128 and leaves at most 896.
  const uint64_t reserve = std::min<uint64_t>(DESCRIPTOR_RESERVE, descriptor_limit / 2);
  return static_cast<size_t>(std::min<uint64_t>(HTTP_MAX_CONNECTIONS, descriptor_limit - reserve));
}

std::expected<void, std::string> serve(SharedHandle shared, EventLogHandle events, const std::string& bind,
                                       uint16_t port, const std::optional<std::string>& unix_path, bool demo) {
  std::expected<HttpListener, std::string> listener;
  std::string where;
  if (unix_path) {
    where = "unix:" + *unix_path;
    listener = http_listen_unix(*unix_path);
  } else {
    where = bind + ":" + std::to_string(port);
    listener = http_listen_tcp(bind, port);
  }
  if (!listener) return std::unexpected("cannot listen on " + where + ": " + listener.error());

  // With port 0 the system picked the port: the banner shows the one to
  // connect to.
  const uint16_t bound = unix_path ? port : listener->local_port();
  // Rebuilt so that a later accept error names the real port, not 0.
  if (!unix_path) where = bind + ":" + std::to_string(bound);
  std::string banner = listen_banner(bind, bound, unix_path, demo);
  if (shared->control) banner += control_banner(*shared->control);
  std::fputs(banner.c_str(), stderr);
  std::fflush(stderr);

  // Whatever the clients do, the descriptors the rest of the daemon needs
  // (the history save at a stop above all) stay free.
  HttpLimits limits;
  rlimit nofile{};
  // If the limit cannot be read, the default in HttpLimits stands.
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) limits.max_connections = connection_cap(nofile.rlim_cur);
  auto site = std::make_shared<Site>(shared, events);
  HttpServer server(
      std::move(*listener), [site](HttpRequest req) { handle_request(std::move(req), *site); }, limits,
      site->report);
  auto ran = server.run();
  if (!ran) return std::unexpected("cannot accept connections on " + where + ": " + ran.error());
  return {};
}

}  // namespace corvane
