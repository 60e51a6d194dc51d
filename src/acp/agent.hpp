// The Agent Client Protocol agent: an editor drives it with JSON-RPC 2.0 requests, one per
// line, and it answers through the command actor. Four methods are served (`initialize`,
// `session/new`, `session/prompt` and the notification `session/cancel`); every other request
// is answered "Method not found". Each message is served by a task of its own, so a cancel is
// served while a prompt is still running, and the agent keeps no sessions of its own. While a
// prompt's turn waits for a tool call's approval, the agent asks the editor with a
// `session/request_permission` request (acp/permission.hpp).
//
//   auto ended = co_await acp::serve(actor, client_fanout, *source, sink, acp::AgentOptions{});
//
// When the input ends, prompts still running are cancelled, the requests in flight get their
// replies (within `input_end_grace`), the writer writes out what is queued, and `serve`
// returns: nothing, or the text of the input or output failure that ended the connection.
#pragma once

#include "acp/limits.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/api/client_fanout.hpp"
#include "support/async/awaitable.hpp"

namespace quorvane::server {
struct HandlerError;
}  // namespace quorvane::server
namespace quorvane::server::handler {
class ActorHandle;
}

namespace quorvane::acp {

class LineSink;
class LineSource;
struct RpcError;

/// The agent's waits; tests shorten them.
struct AgentOptions {
  /// How long a prompt whose turn has ended waits for the turn's own last events.
  std::chrono::milliseconds turn_end_grace{5000};
  /// How long, after the input ended, the requests in flight may still take.
  std::chrono::milliseconds input_end_grace{10000};
  /// How long the writer may take to write out what is queued when the connection ends.
  std::chrono::milliseconds flush_limit{5000};
  /// Queued output from which no further request is read (see `kMaxQueuedOutputBytes`).
  std::size_t max_queued_output = kMaxQueuedOutputBytes;
  /// The longest request line, named in the parse error of a longer one; the line source
  /// enforces it (`fd_line_source`).
  std::size_t max_line = kMaxLineBytes;
};

/// The `initialize` reply: protocol version 1, default capabilities, no authentication.
nlohmann::json initialize_result();

/// The error reply for a failed turn start of `session_id`, by handler error; a missing
/// session is "Session not found: {id}".
RpcError prompt_start_error(const server::HandlerError& error, const std::string& session_id);

/// Serves the connection until the input ends or the input or output fails.
support::Awaitable<std::expected<void, std::string>> serve(server::handler::ActorHandle actor,
                                                           std::shared_ptr<server::ClientFanout> client_fanout,
                                                           std::shared_ptr<LineSource> source,
                                                           std::shared_ptr<LineSink> sink, AgentOptions options);

}  // namespace quorvane::acp
