// The JSON-RPC 2.0 side of the agent: newline-delimited messages on a line source and a line
// sink. Exactly one writer task owns the sink; everything the agent says (replies and
// notifications) goes through the `Outbox` queue that this writer drains in order, so lines
// never interleave and a reply always follows the notifications sent before it.
//
// The agent asks the editor too (a tool call's approval): such a request goes out through the
// outbox under an id of the agent's own, and the editor's response is handed to the one
// waiting for it (`ClientRequests`); a response nobody waits for is dropped.
//
// The outbox counts the bytes it holds until the writer has written them. Sending never waits
// (a reply must not be lost), but once the editor has left `kMaxQueuedOutputBytes` unread the
// agent takes no further request from its input until the writer has caught up (`room`), so
// an editor that stops reading holds the agent's memory to about that much.
//
// The line seams keep the wire apart from the agent: the stdio pair reads and writes file
// descriptors through Asio stream descriptors on the runtime; tests can supply their own.
#pragma once

#include "support/async/budget.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "acp/limits.hpp"
#include "core/json/nlohmann.hpp"
#include "core/shared_constants.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/queue.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::acp {

/// The notification the agent streams a prompt's progress with.
inline constexpr std::string_view kSessionUpdateMethod = "session/update";
/// The request the agent asks the editor's user to approve a tool call with.
inline constexpr std::string_view kRequestPermissionMethod = "session/request_permission";

/// JSON-RPC error codes and texts the agent answers with.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = core::kInternalErrorCode;

/// One error reply: code, message and the optional `data` text.
struct RpcError {
  std::int32_t code = kInternalError;
  std::string message;
  std::optional<std::string> data;

  static RpcError parse_error() { return {kParseError, "Parse error", std::nullopt}; }
  static RpcError invalid_request(std::optional<std::string> data = std::nullopt) {
    return {kInvalidRequest, "Invalid Request", std::move(data)};
  }
  static RpcError method_not_found() { return {kMethodNotFound, "Method not found", std::nullopt}; }
  static RpcError invalid_params(std::string data) { return {kInvalidParams, "Invalid params", std::move(data)}; }
  static RpcError internal(std::string data) { return {kInternalError, "Internal error", std::move(data)}; }

  /// The JSON-RPC error object.
  nlohmann::json to_json() const;
  bool operator==(const RpcError&) const = default;
};

/// The queue in front of the one writer. Copies share it; after `close` every send is dropped.
class Outbox {
 public:
  Outbox() = default;
  /// An outbox over `lines` that reports itself full from `limit` queued bytes on.
  explicit Outbox(support::UnboundedSender<std::string> lines, std::size_t limit = kMaxQueuedOutputBytes);

  /// Queues one message as a compact JSON line; false when the writer is gone or closed.
  bool send(const nlohmann::json& message) const;
  /// A notification `method` with `params`.
  bool notify(std::string_view method, nlohmann::json params) const;
  /// The success reply to the request `id`.
  bool reply(const nlohmann::json& id, nlohmann::json result) const;
  /// The error reply to the request `id` (null when the request's id could not be read).
  bool reply_error(const nlohmann::json& id, const RpcError& error) const;
  /// The agent's own request `method` with `params` under `id`.
  bool request(const nlohmann::json& id, std::string_view method, nlohmann::json params) const;
  /// Lets the writer finish once what is queued is written.
  void close() const;

  /// The writer has written `bytes` of what was queued.
  void written(std::size_t bytes) const;
  /// Bytes queued and not yet written.
  std::size_t queued_bytes() const;
  /// Completes once less than the limit is queued (at once when it already is) or the outbox
  /// is closed.
  support::Awaitable<void> room() const;

 private:
  struct Shared {
    explicit Shared(std::size_t limit) : queued(limit) {}
    std::mutex mutex;
    std::optional<support::UnboundedSender<std::string>> lines;
    // The bytes queued and not yet written.
    support::ByteBudget queued;
  };
  std::shared_ptr<Shared> shared_;
};

/// One line read from the editor: its text without the line end, or, for a line longer
/// than the limit, nothing but that fact (its bytes were skipped up to its line end).
struct InputLine {
  std::string text;
  bool too_long = false;
};

/// What one line from the editor holds, by JSON-RPC's rules alone (before the method table).
struct IncomingMessage {
  enum class Kind {
    Nothing,       ///< a blank line, a notification whose method is not a text
    Reply,         ///< answered at once with `error` under `id` (null when it could not be read)
    Request,       ///< `method` with `params` under `id` (a text, an integer or null)
    Notification,  ///< `method` with `params`, never answered
    Response,      ///< the editor's answer under `id` to a request of the agent: the whole message
  };
  Kind kind = Kind::Nothing;
  nlohmann::json id;
  RpcError error;
  std::string method;
  /// As sent; an absent or null `params` is an empty object. For a response, the message.
  nlohmann::json params;
};

/// Reads one line from the editor.
IncomingMessage read_incoming_message(std::string_view line);

/// The agent's requests to the editor that wait for its answer, by id. Each is open until its
/// answer comes or its asker stops waiting (`forget`); `close` ends every wait, as when the
/// editor is gone, and refuses new requests.
class ClientRequests {
 public:
  /// A sent request: its id and where its answer (the editor's whole response message) comes.
  struct Open {
    nlohmann::json id;
    support::OneshotReceiver<nlohmann::json> answer;
  };

  /// Sends `method` with `params` through `outbox` under a new id; none once closed or when
  /// the outbox is gone.
  std::optional<Open> send(const Outbox& outbox, std::string_view method, nlohmann::json params);
  /// Hands `response` to the request open under `id`; false when none is (unknown, answered,
  /// or forgotten: the answer is then dropped).
  bool answer(const nlohmann::json& id, nlohmann::json response);
  /// Stops waiting for the answer under `id`.
  void forget(const nlohmann::json& id);
  /// Ends every open wait without an answer and refuses later requests.
  void close();
  /// The number of open requests.
  std::size_t open() const;

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::int64_t next_id_ = 0;
  std::map<std::int64_t, support::OneshotSender<nlohmann::json>> waiting_;
};

/// Where the agent's requests come from.
class LineSource {
 public:
  virtual ~LineSource() = default;
  /// The next line; none at the end of the input; an error text when the input cannot be read.
  virtual support::Awaitable<std::expected<std::optional<InputLine>, std::string>> next_line() = 0;
};

/// Where the agent's messages go.
class LineSink {
 public:
  virtual ~LineSink() = default;
  /// Writes `text` completely, or returns why it could not.
  virtual support::Awaitable<std::expected<void, std::string>> write(std::string text) = 0;
};

/// Reads lines from a file descriptor through an Asio stream descriptor.
std::unique_ptr<LineSource> fd_line_source(support::Executor executor, int fd,
                                           std::size_t max_line = kMaxLineBytes);
/// Writes to a file descriptor through an Asio stream descriptor.
std::unique_ptr<LineSink> fd_line_sink(support::Executor executor, int fd);

/// The writer: writes each queued line and its line end to `sink` until the queue ends,
/// telling `outbox` what it has written; returns the first write failure (later lines are
/// then dropped).
support::Awaitable<std::expected<void, std::string>> run_writer(support::Receiver<std::string> lines,
                                                                std::shared_ptr<LineSink> sink, Outbox outbox);

}  // namespace quorvane::acp
