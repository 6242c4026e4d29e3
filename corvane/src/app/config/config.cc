/*
 * Turns the environment and the command line into one checked Config, and picks out the control
 * token. parse_config starts from the defaults and lets each later source overwrite the earlier
 * ones; the first bad value ends it with a message for the caller to print. An argument is looked
 * up in a table and then goes either to apply_value, with the argument after it, or to apply_flag.
 * Listen texts from both sources go through parse_listen, so they follow the same rules. Variables
 * are read through the lookup the caller passes in, and only process_env touches the real
 * environment.
 */
#include "config.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "numbers.h"
#include "utf8.h"
#include "util.h"

namespace corvane {

namespace {

// Printed exactly as it stands, so the line break before the closing delimiter is the text's final
// newline. The defaults quoted here are plain copies of the initialisers in Config, and the option
// names are copies of those in kOptions: a change there has to be made here by hand.
constexpr std::string_view USAGE_TEXT = R"(corvane - MLO-aware live dashboard for mt7996 (Wi-Fi 7) access points

USAGE: corvane [OPTIONS]

  --listen ADDR:PORT  where the web server listens, e.g. 0.0.0.0:8080,
                    192.168.1.1:8996, [::1]:8996 or just :8080 (keeps the bind address),
                    or unix:/PATH for a unix socket (e.g. behind a reverse proxy)
  --bind ADDR       listen address only (default 127.0.0.1; the UI has no auth)
  --port N          listen port only (default 8996)
  --interval SECS   poll interval (default 2)
  --demo            synthetic data, no hardware needed
  --any-driver      include non-mt7996 wifi phys
  --iw PATH         path to the iw binary (default: iw)
  --debugfs PATH    debugfs ieee80211 root (default: /sys/kernel/debug/ieee80211)
  --once            sample twice, print a text summary and exit
  --json            with --once: print JSON instead
  --no-netlink      do not read per-link statistics from nl80211 (iw only)
  --no-kmsg         do not follow /dev/kmsg for DFS/firmware events
  --history-file P  keep the traffic history (24 h at 1 min, 30 d at 10 min, 1 year at 1 h) in this
                    JSON file: loaded at start, saved periodically and on SIGTERM/SIGINT.
                    Off by default; a restart then starts with an empty history
  --history-save SECS  how often to save it (default 900; use a tmpfs or disk, not a small flash)
  --hostapd-cli P   hostapd_cli binary (default: hostapd_cli); used for DFS state
  --hostapd-ctrl D  hostapd control socket directory (hostapd_cli -p D)

CONTROL (off by default; changes radio / client state - see README):
  --allow-control          enable POST /api/control and the auto modes
  --control-token-file F   file holding the shared token (>= 8 chars);
                           or set CORVANE_TOKEN. Required with --allow-control
  --control-dry-run        log the commands instead of running them
  --airtime-auto           lower the airtime weight of clients hogging airtime
  --steer-auto             send BSS transition requests to single-link clients
  -h, --help / -V, --version

ENVIRONMENT (overridden by command-line options):
  CORVANE_LISTEN=ADDR:PORT   same as --listen
  CORVANE_BIND=ADDR          same as --bind
  CORVANE_PORT=N             same as --port
)";

// The canonical text of an IPv6 address: lower-case hex groups, the longest
// run of two or more zero groups (the first on a tie) as "::", and the
// IPv4-mapped range with a dotted tail.
std::string ipv6_text(const unsigned char b[16]) {
  // The address is in network byte order, high byte first: bytes 0x20 0x01 give the group 0x2001.
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  char buf[64];
  if (mapped) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return buf;
  }
  // Finds the longest run of zero groups; best is its first index, or -1 for none. In
  // 2001:db8:0:0:1:0:0:1 there are runs of two at 2 and at 5, and the first is kept, giving
  // 2001:db8::1:0:0:1.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly greater, so that on a tie the earlier run stays.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    // j is past the whole run, so no part of it is measured again as a shorter run.
    i = j;
  }
  // A single zero group is written as "0", not shortened.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Together with the loop's own step this skips the whole run. For ::1 the run starts at 0
      // with length 7: i becomes 6, then 7, and only the last group is printed.
      i += best_len - 1;
      continue;
    }
    // The "::" already ends in a colon, so the group after it gets no other separator.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

// A value that is not valid UTF-8 counts as unset and so leaves the earlier setting in place,
// whereas such an argument is an error. A variable that is set but empty still counts as set.
std::optional<std::string> env_utf8(const EnvLookup& env, const char* name) {
  std::optional<std::string> v = env(name);
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// The order matters: takes_value compares positions. A new option with a value belongs before
// control_token_file, a new flag after it; in the wrong group it would swallow the next argument
// or never receive its value.
enum class Opt {
  listen, bind, port, interval, iw, debugfs, history_file, history_save, hostapd_cli, hostapd_ctrl,
  control_token_file,  // the options above take a value
  demo, any_driver, once, json, no_netlink, no_kmsg, allow_control, control_dry_run, airtime_auto, steer_auto,
  help, version,
};

struct OptName {
  std::string_view name;
  Opt opt;
};

// Several spellings may share one Opt, as -h and --help do.
constexpr OptName kOptions[] = {
    {"--listen", Opt::listen},
    {"--bind", Opt::bind},
    {"--port", Opt::port},
    {"--interval", Opt::interval},
    {"--iw", Opt::iw},
    {"--debugfs", Opt::debugfs},
    {"--history-file", Opt::history_file},
    {"--history-save", Opt::history_save},
    {"--hostapd-cli", Opt::hostapd_cli},
    {"--hostapd-ctrl", Opt::hostapd_ctrl},
    {"--control-token-file", Opt::control_token_file},
    {"--demo", Opt::demo},
    {"--any-driver", Opt::any_driver},
    {"--once", Opt::once},
    {"--json", Opt::json},
    {"--no-netlink", Opt::no_netlink},
    {"--no-kmsg", Opt::no_kmsg},
    {"--allow-control", Opt::allow_control},
    {"--control-dry-run", Opt::control_dry_run},
    {"--airtime-auto", Opt::airtime_auto},
    {"--steer-auto", Opt::steer_auto},
    {"-h", Opt::help},
    {"--help", Opt::help},
    {"-V", Opt::version},
    {"--version", Opt::version},
};

bool takes_value(Opt o) { return o <= Opt::control_token_file; }

// Only a whole, exact name matches: "--port=80" or a shortened "--hist" is not found and becomes
// an unknown option.
std::optional<Opt> find_option(std::string_view arg) {
  for (const auto& o : kOptions) {
    if (o.name == arg) return o.opt;
  }
  return std::nullopt;
}

// The argument is repaired before it is quoted, so the message itself is valid UTF-8.
std::string not_utf8_message(std::string_view arg) {
  return "argument is not valid UTF-8: " + make_valid_utf8(arg);
}

// Applies one value-taking option. The error is the start-up message.
std::expected<void, std::string> apply_value(Config& c, Opt opt, const std::string& v) {
  switch (opt) {
    case Opt::listen:
      return parse_listen(c, v);
    case Opt::bind:
      c.bind = v;
      break;
    case Opt::port: {
      auto p = parse_whole<uint16_t>(v);
      if (!p) return std::unexpected("bad --port");
      c.port = *p;
      break;
    }
    case Opt::interval: {
      auto d = parse_decimal(v);
      if (!d) return std::unexpected("bad --interval");
      // Written so that NaN fails too.
      if (!(*d >= 0.2)) return std::unexpected("--interval must be >= 0.2");
      // Stored only after both checks, so a refused value never reaches the Config.
      c.interval = *d;
      break;
    }
    case Opt::iw:
      c.iw = v;
      break;
    case Opt::debugfs:
      c.debugfs = v;
      break;
    case Opt::history_file:
      c.history_file = v;
      break;
    case Opt::history_save: {
      auto d = parse_decimal(v);
      if (!d) return std::unexpected("bad --history-save");
      // Negated like the interval check, for the same reason: a comparison with NaN is false.
      if (!(*d >= 10.0)) return std::unexpected("--history-save must be >= 10");
      c.history_save = *d;
      break;
    }
    case Opt::hostapd_cli:
      c.hostapd_cli = v;
      break;
    case Opt::hostapd_ctrl:
      c.hostapd_ctrl = v;
      break;
    case Opt::control_token_file:
      c.control_token_file = v;
      break;
    // Flags do not get here, since parse_config asks takes_value first.
    default:
      break;
  }
  return {};
}

// Each flag sets a fixed value, so repeating one changes nothing. The two "no" options clear
// fields that start as true.
void apply_flag(Config& c, Opt opt) {
  switch (opt) {
    case Opt::demo: c.demo = true; break;
    case Opt::any_driver: c.any_driver = true; break;
    case Opt::once: c.once = true; break;
    case Opt::json: c.json = true; break;
    case Opt::no_netlink: c.netlink = false; break;
    case Opt::no_kmsg: c.kmsg = false; break;
    case Opt::allow_control: c.allow_control = true; break;
    case Opt::control_dry_run: c.control_dry_run = true; break;
    case Opt::airtime_auto: c.airtime_auto = true; break;
    case Opt::steer_auto: c.steer_auto = true; break;
    default: break;
  }
}

}  // namespace

std::string_view usage_text() { return USAGE_TEXT; }

// The value is copied out at once, because getenv returns a pointer into the environment, which
// take_control_token later changes with unsetenv.
EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// Tries the unix form, then bracketed IPv6, then the general host and port. Each branch writes to
// cfg only once its whole text has been accepted, which is what keeps cfg unchanged on error.
std::expected<void, std::string> parse_listen(Config& cfg, std::string_view s) {
  if (s.size() >= 5 && s.substr(0, 5) == "unix:") {
    if (s.size() == 5) return std::unexpected("unix: needs a socket path");
    // bind and port keep their values beside the path. A later listen text with a port clears the
    // path again, so the last listen text decides between socket and address.
    cfg.unix_path = std::string(s.substr(5));
    return {};
  }
  // A bracketed IPv6 address with its port; stored without the brackets in
  // its canonical form.
  if (!s.empty() && s.front() == '[') {
    // For "[::1]:8996" close is 4: the address is the 3 characters from index 1, and the port text
    // starts at index 6.
    size_t close = s.find("]:");
    if (close != std::string_view::npos) {
      std::string addr(s.substr(1, close - 1));
      unsigned char raw[16];
      auto port = parse_digits<uint16_t>(s.substr(close + 2));
      // inet_pton needs a terminated string, hence the copy in addr. It also yields the raw bytes
      // from which the canonical text is built.
      if (port && inet_pton(AF_INET6, addr.c_str(), raw) == 1) {
        cfg.bind = ipv6_text(raw);
        cfg.port = *port;
        cfg.unix_path.reset();
        return {};
      }
    }
  }
  // IPv4 addresses in dotted form are already canonical, so they take the
  // general path: host text unchanged, port by the port rule.
  std::string_view host, port_text = s;
  // The last colon separates the port. Without a colon the whole text is the port and host stays
  // empty, so "8080" and ":8080" mean the same.
  size_t colon = s.rfind(':');
  if (colon != std::string_view::npos) {
    host = s.substr(0, colon);
    port_text = s.substr(colon + 1);
  }
  auto port = parse_whole<uint16_t>(port_text);
  if (!port) {
    return std::unexpected("bad listen address '" + std::string(s) +
                           "' (expected ADDR:PORT, [IPV6]:PORT or :PORT)");
  }
  if (!host.empty()) cfg.bind = std::string(host);
  cfg.port = *port;
  cfg.unix_path.reset();
  return {};
}

std::expected<ParsedArgs, std::string> parse_config(const std::vector<std::string>& args, const EnvLookup& env) {
  ParsedArgs out;
  Config& c = out.config;

  // Read before the two narrower variables, so that CORVANE_BIND and CORVANE_PORT can each replace
  // their part of it.
  if (auto v = env_utf8(env, "CORVANE_LISTEN")) {
    if (auto r = parse_listen(c, *v); !r) return std::unexpected(r.error());
  }
  if (auto v = env_utf8(env, "CORVANE_BIND")) c.bind = *v;
  if (auto v = env_utf8(env, "CORVANE_PORT")) {
    auto p = parse_whole<uint16_t>(*v);
    if (!p) return std::unexpected("bad CORVANE_PORT");
    c.port = *p;
  }

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Checked before the lookup, because the unknown-option message quotes the argument as it is.
    if (!is_valid_utf8(arg)) return std::unexpected(not_utf8_message(arg));
    std::optional<Opt> opt = find_option(arg);
    if (!opt) return std::unexpected("unknown option " + arg + " (see --help)");
    // Returns at once, so later arguments and the control check are not looked at: "--help
    // --bogus" shows the help. Anything wrong earlier, also in the environment, still fails first.
    if (*opt == Opt::help) {
      out.action = StartAction::help;
      return out;
    }
    if (*opt == Opt::version) {
      out.action = StartAction::version;
      return out;
    }
    if (!takes_value(*opt)) {
      apply_flag(c, *opt);
      continue;
    }
    if (i + 1 >= args.size()) return std::unexpected(arg + " needs a value");
    // The next argument is the value whatever it looks like: "--bind --demo" sets the address to
    // "--demo" and leaves demo off. The increment keeps the loop from reading it as an option.
    const std::string& value = args[++i];
    if (!is_valid_utf8(value)) return std::unexpected(not_utf8_message(value));
    if (auto r = apply_value(c, *opt, value); !r) return std::unexpected(r.error());
  }

  // Done after the loop, so --allow-control may stand before or after the switches that need it.
  if ((c.airtime_auto || c.steer_auto || c.control_dry_run) && !c.allow_control) {
    return std::unexpected("--airtime-auto, --steer-auto and --control-dry-run need --allow-control");
  }
  return out;
}

std::expected<std::string, std::string> load_control_token(const std::optional<std::string>& token_file,
                                                           const EnvLookup& env) {
  std::string raw;
  if (token_file) {
    // Only a regular file, opened without waiting for a writer and read
    // up to a bound: a FIFO or a device named by mistake must fail the
    // start, not hold it or exhaust memory.
    auto text = read_utf8_file(*token_file, FileReadLimits{TOKEN_FILE_MAX_BYTES, true});
    if (!text) return std::unexpected("cannot read token file " + *token_file + ": " + text.error().text);
    raw = std::move(*text);
  } else {
    auto v = env_utf8(env, "CORVANE_TOKEN");
    // A variable that is not valid UTF-8 ends here too, with the same message as an unset one.
    if (!v) return std::unexpected("--allow-control needs --control-token-file FILE or CORVANE_TOKEN");
    raw = std::move(*v);
  }
  // A view into raw, which therefore has to outlive it; the return makes a copy of its own.
  std::string_view token = trim_ws(raw);
  // Measured after trimming, so white space cannot fill up a short token: "abcdefg" with a newline
  // is 8 bytes in the file but 7 here, and is refused.
  if (token.size() < 8) return std::unexpected("the control token must be at least 8 characters");
  return std::string(token);
}

}  // namespace corvane
