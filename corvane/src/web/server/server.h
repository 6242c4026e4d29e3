// The web interface of the daemon: where it listens, the route table of the
// JSON API and the page, the fixed reply headers and the control endpoint.
// It keeps nothing of its own but rendered answers while they are fresh,
// and never renders the state document for a request: "/api/state" sends
// the text the collector published.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "answers.h"
#include "events.h"
#include "http.h"
#include "state.h"

namespace corvane {

// Listens on bind:port, or on the Unix socket when unix_path is set, and
// serves for the life of the process. Returns the error text when it
// cannot listen ("cannot listen on ...") or when accepting connections
// fails for good ("cannot accept connections on ...").
std::expected<void, std::string> serve(SharedHandle shared, EventLogHandle events, const std::string& bind,
                                       uint16_t port, const std::optional<std::string>& unix_path, bool demo);

// Descriptors kept free of client connections: the listener, the event
// loops' own, the history saver's file and directory, the collector's
// child programs and their pipes, the kmsg reader, the netlink socket,
// and the commands of control requests.
inline constexpr size_t DESCRIPTOR_RESERVE = 128;
// What serving asks of the process's descriptor limit: the most
// connections it holds and the reserve.
inline constexpr size_t SERVE_DESCRIPTORS = HTTP_MAX_CONNECTIONS + DESCRIPTOR_RESERVE;

// The connections held at once under a soft descriptor limit: the limit
// less the reserve, at most HTTP_MAX_CONNECTIONS; under a limit too small
// for the reserve, half of it.
size_t connection_cap(uint64_t descriptor_limit);

// The start banner for a TCP listener (host in brackets when it holds a
// ':') with the port it is bound to, or for a Unix socket, and the control
// line, or "" without control.
std::string listen_banner(const std::string& bind, uint16_t port, const std::optional<std::string>& unix_path,
                          bool demo);
std::string control_banner(const ControlContext& control);

// What the routes answer from, one per listener: the shared block, the
// event log, and the rendered answers shared between requests.
struct Site {
  Site(SharedHandle shared, EventLogHandle events, AnswerLimits limits = {});
  SharedHandle shared;
  EventLogHandle events;
  // Failures of the answers and of the HTTP layer serving them.
  HttpReport report;
  Answers answers;
};

// Logs what failed (a render, or what escaped a handler or an event loop)
// as an error event of kind "system": at most one for each kind of failure
// (its text before the first ": ") in ten seconds, which tells how many it
// held back.
HttpReport error_event_report(EventLogHandle events);

// Routes one request and sends exactly one reply. Runs on an I/O thread:
// the page, the state document and the refusals are answered there, the
// routes that render or wait hand the request on (the answers' workers, a
// timer, a thread of its own) and return at once.
void handle_request(HttpRequest req, Site& site);

// Every reply of the program goes through here: the body unchanged, then
// Content-Type, Cache-Control, Content-Security-Policy and
// X-Content-Type-Options in that order, then `extra`.
void respond(HttpRequest req, unsigned status, std::shared_ptr<const std::string> body,
             std::string_view content_type, std::span<const HttpHeader> extra = {});
void respond(HttpRequest req, unsigned status, std::string body, std::string_view content_type,
             std::span<const HttpHeader> extra = {});

// A flat JSON object; std::map keeps its keys in ascending byte order, the
// order every control reply is written in.
using ReplyValue = std::variant<bool, std::string>;
using ReplyObject = std::map<std::string, ReplyValue>;
void reply_json(HttpRequest req, unsigned status, const ReplyObject& object);
std::string render_reply(const ReplyObject& object);

// The number in the first "name=" item of the target's query: an optional
// '+' and decimal digits that fit 64 bits; 0 when absent or unusable.
uint64_t query_u64(std::string_view target, std::string_view name);

// The value of the first query item that begins with "tier=".
std::optional<std::string_view> tier_param(std::string_view query);

// The key selectors (KeyFilter) of the first query item that begins with
// "keys=": its value with %XX escapes decoded, split at commas, empty ones
// dropped (so "keys=" is an empty list). Nothing without such an item.
std::optional<std::vector<std::string>> keys_param(std::string_view query);

// The point choices of a history query: the first "since=" item's decimal
// time (ignored when it is not a finite number), and the seconds of each
// tier point when the first "cover=" item is "cover=1".
PointSelection points_param(std::string_view query);

// POST "/api/control": control switch, token, body, action, executor. The
// pause after a wrong token is a timer and the command runs on a thread of
// its own (CONTROL_THREAD), so neither holds an I/O thread.
void handle_control(HttpRequest req, Shared& shared);

// The name of the thread each control action runs on.
inline constexpr const char* CONTROL_THREAD = "control";

// True when `presented` equals the configured token, which must not be
// empty. Its time depends only on the presented length, never on where
// or whether the two differ, or on the configured length.
bool token_matches(std::string_view presented, std::string_view configured);

inline constexpr size_t CONTROL_BODY_LIMIT_BYTES = 4096;

}  // namespace corvane
