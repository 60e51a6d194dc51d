// The conversation stream route, GET /api/sessions/{id}/stream: checks the session id and
// the `cursor` query, opens the session's conversation stream (404 when the session cannot
// be read) and sends it as server-sent events until the client leaves or the server shuts
// down.
#include <charconv>
#include <cstdlib>

#include "http/conversation/stream.hpp"
#include "http/body.hpp"
#include "http/errors.hpp"
#include "http/routes/routes.hpp"

namespace quorvane::http::routes {

namespace {

// Tests of the built program shorten the keep-alive with this variable (milliseconds);
// without it the stream keeps its standard interval.
conversation::StreamOptions stream_options() {
  conversation::StreamOptions options;
  const char* value = std::getenv("QUORVANE_TEST_SSE_KEEPALIVE_MS");
  if (value == nullptr) return options;
  std::string_view text(value);
  unsigned long long millis = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), millis);
  if (ec == std::errc{} && end == text.data() + text.size() && millis > 0) {
    options.keep_alive = std::chrono::milliseconds(millis);
  }
  return options;
}

support::Awaitable<std::optional<Response>> stream_session_events(HttpState state, Request request,
                                                                  std::shared_ptr<ResponseStream> stream) {
  auto id = session_id_param(request);
  if (!id) co_return std::move(id.error());
  auto cursor = query_value(request, "cursor");
  if (!cursor) co_return std::move(cursor.error());
  // Nothing more is read from the request: a stream does not hold it for its whole life.
  request = Request{};

  auto opening = conversation::open_conversation_stream(conversation::stream_sources(state.actor.sessions(), state.context),
                                                        *id, std::move(*cursor), stream_options());
  auto opened = co_await std::move(opening);
  if (!opened) co_return error_response(404, "session_not_found", "Session not found");

  StreamHead head;
  head.headers.emplace_back("cache-control", "no-cache");
  auto starting = stream->open(std::move(head));
  bool started = co_await std::move(starting);
  if (!started) co_return std::nullopt;

  conversation::ConversationStream::Sink sink = [stream](std::string chunk) { return stream->send(std::move(chunk)); };
  auto running = (*opened)->run(std::move(sink), stream->shutting_down(), stream->client_gone());
  co_await std::move(running);
  co_return std::nullopt;
}

}  // namespace

std::vector<Route> stream_routes() {
  return {Route{"GET", "/api/sessions/{id}/stream", {}, stream_session_events}};
}

}  // namespace quorvane::http::routes
