// The vocabulary of the local HTTP API, free of the HTTP library: the state every route
// handler receives (`HttpState`), the request a handler reads (`Request`), the reply it
// returns (`Response`), the stream a long-lived route writes to (`ResponseStream`), and one
// line of the route table (`Route`). The server (server.hpp) turns wire requests into
// `Request`s, runs them through CORS, the token check and the router, and writes the
// `Response` back; handlers never see the socket.
//
//   Route{"POST", "/api/sessions/{id}/abort", [](HttpState state, Request request) -> Awaitable<Response> {
//     auto id = session_id_param(request);               // body.hpp: checked storage id
//     if (!id) co_return std::move(id.error());
//     auto aborting = state.actor.abort_turn(*id);
//     auto aborted = co_await std::move(aborting);
//     if (!aborted) co_return map_session_error(aborted.error(), "abort_failed");
//     co_return no_content();
//   }}
#pragma once

#include "server/api/actor_handle.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/api/client_fanout.hpp"
#include "support/async/cancel.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::http {

/// What every route handler receives; one copy per request (copies share everything).
struct HttpState {
  /// The command actor's handle: its operations and the core's services beside its loop.
  server::handler::ActorHandle actor;
  /// The actor's shared context as front ends see it: the client fan-out of server
  /// messages the actor publishes to (the stream route subscribes here).
  std::shared_ptr<server::ClientFanout> context;
};

/// One header as received or sent (names compare without regard to case).
using Header = std::pair<std::string, std::string>;

/// A request as a handler sees it.
struct Request {
  /// "GET", "POST", "DELETE", "OPTIONS", ...
  std::string method;
  /// The path without the query, exactly as sent (not percent-decoded; a trailing "/" stays).
  std::string path;
  /// The route pattern's parameters by name ("id", "call_id"), percent-decoded.
  std::map<std::string, std::string> params;
  /// The query string as sent (without "?"), empty when there is none.
  std::string query;
  /// Every header in arrival order.
  std::vector<Header> headers;
  /// The whole body (empty when `body_too_large`).
  std::string body;
  /// The body passed the size limit and was not kept; body readers answer 413.
  bool body_too_large = false;

  /// The first value of the header `name` (case-insensitive), none when absent.
  std::optional<std::string_view> header(std::string_view name) const;
  /// The path parameter `name` (empty when the route has none of that name).
  const std::string& param(std::string_view name) const;
};

/// A reply as a handler returns it.
struct Response {
  unsigned status = 200;
  /// The Content-Type header; none: no such header (empty bodies).
  std::optional<std::string> content_type;
  std::string body;
  /// Further headers, written after the content type.
  std::vector<Header> headers;
  /// A body held elsewhere and shared rather than copied (a kept reply, which may be many
  /// megabytes); when set it is sent instead of `body`, which stays empty.
  std::shared_ptr<const std::string> shared_body;

  /// The body as sent: the shared one when set, else `body`.
  const std::string& body_text() const { return shared_body ? *shared_body : body; }
};

/// 200 with the compact JSON text `json` and content type application/json.
Response json_text_response(std::string json, unsigned status = 200);
/// 200 with the compact JSON text `json`, shared with its holder rather than copied.
Response shared_json_response(std::shared_ptr<const std::string> json);
/// 204 with an empty body.
Response no_content();
/// `status` with an empty body and no content type (404 and 405 of the router).
Response empty_response(unsigned status);
/// `status` with a text/plain; charset=utf-8 body (the body readers' refusals).
Response plain_text_response(unsigned status, std::string text);

/// The head of a streamed reply (status 200 unless a handler says otherwise).
struct StreamHead {
  unsigned status = 200;
  std::string content_type = "text/event-stream";
  std::vector<Header> headers;
};

/// The writing end of a streamed reply (chunked), handed to a streaming route. Use it from
/// the handler's own coroutine only.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  /// Writes the status line and headers (CORS headers are added); false when the client is
  /// gone. Call once, before the first `send`.
  virtual support::Awaitable<bool> open(StreamHead head) = 0;
  /// Writes one chunk; false when the client is gone (the handler should return then).
  virtual support::Awaitable<bool> send(std::string data) = 0;
  /// Cancelled once the client has closed its side or a write failed.
  virtual support::CancellationToken client_gone() const = 0;
  /// Cancelled when the server shuts down: the handler ends its stream and returns, so an
  /// open client never holds up the exit.
  virtual support::CancellationToken shutting_down() const = 0;
};

/// A plain route handler.
using Handler = std::function<support::Awaitable<Response>(HttpState, Request)>;
/// A streaming route handler: returns a reply when it answers without opening the stream
/// (an error such as 404), none once it has opened and written the stream.
using StreamHandler =
    std::function<support::Awaitable<std::optional<Response>>(HttpState, Request, std::shared_ptr<ResponseStream>)>;

/// One line of the route table: method, path pattern ("/api/sessions/{id}/stream"; a
/// "{name}" segment matches one non-empty path segment) and exactly one of the handlers.
struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  StreamHandler stream;
};

}  // namespace quorvane::http
