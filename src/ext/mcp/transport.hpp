// The connections to MCP servers: the pool keyed by each configuration's fingerprint, the
// stdio side (a child process speaking one JSON text per line on its standard streams) and
// the HTTP side (one POST per message, JSON or server-sent-event replies), and `McpError`,
// the error both report.
//
// A server is an outside peer: every line, reply, body and queue of unread replies is bounded
// by a named constant, every request is bounded by the request time-out from the moment it
// is sent (messages without an id do not extend it), and a server that stops reading or
// dies is treated as gone: its requests fail, and the next connect replaces it. Only
// responses to our ids wait to be read; a request of the server is answered at once on the
// same transport (so the call it interrupts goes on), its notifications are dropped, and
// a line that is no JSON-RPC message is logged (cut) and dropped. A stdio server that exits
// is reaped and logged when it exits. Stopping a stdio server closes its input, waits up to
// 500 ms, then kills it, and always reaps it.
#pragma once

#include "ext/mcp/protocol.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/nlohmann.hpp"
#include "ext/mcp/config.hpp"
#include "support/async/queue.hpp"
#include "support/async/runtime.hpp"
#include "support/async/sync.hpp"
#include "support/async/task.hpp"

namespace quorvane::ext::mcp {

/// Log records of this extension carry this target.
inline constexpr std::string_view kLogTarget = "quorvane_extension_mcp";

/// The time-out of one request, from its send to its response.
inline constexpr std::chrono::seconds kRequestTimeout{20};
/// How long a stopped stdio server may take to exit after its input closed before SIGKILL.
inline constexpr std::chrono::milliseconds kStopGrace{500};
/// The standard-error tail kept per stdio server.
inline constexpr std::size_t kStderrTailBytes = 8192;
/// The longest line a stdio server may write; tool results with images run to a few MiB.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;
/// The replies of one stdio server that may wait unread, in bytes (every byte a queued item
/// holds counts); more means the server floods us, and it is treated as gone.
inline constexpr std::size_t kMaxQueuedReplyBytes = std::size_t{32} << 20;
/// How much of a dropped line (one that is no JSON-RPC message) a log record shows.
inline constexpr std::size_t kMaxLoggedLineBytes = 200;
/// The dropped lines of one stdio server process that get a log record of their own; after
/// them one record says that the rest go unrecorded, so a server that prints its log to
/// standard output cannot fill ours.
inline constexpr std::size_t kMaxLoggedDroppedLines = 20;
/// The largest HTTP response body read; beyond it the request fails.
inline constexpr std::size_t kMaxHttpBodyBytes = std::size_t{16} << 20;
/// How much of a body an HTTP error text shows.
inline constexpr std::size_t kMaxErrorBodyBytes = 2048;
/// The pages of one tools/list that are followed (a server that keeps announcing more is
/// cut off there, and the catalogue says so).
inline constexpr std::size_t kMaxToolListPages = 100;

/// The error of both transports; `text()` is what callers show.
struct McpError {
  enum class Kind : std::uint8_t {
    Spawn,
    MissingPipe,
    Write,
    ReadStdout,
    ParseResponse,
    Timeout,
    StdoutClosed,
    IdMismatch,
    JsonRpc,
    ParseResult,
    HttpFailed,
    HttpTimeout,
    NotInPool,
    ProcessGone,
  };
  Kind kind = Kind::HttpFailed;
  std::string message;

  const std::string& text() const { return message; }

  static McpError spawn(const std::string& server, const std::string& os_error);
  static McpError write(const std::string& os_error);
  static McpError read_stdout(const std::string& os_error);
  static McpError parse_response(const std::string& error, const std::string& line);
  static McpError timeout(std::uint64_t id, std::uint64_t millis, const std::string& tail);
  static McpError stdout_closed(std::uint64_t id, const std::string& tail);
  static McpError id_mismatch(std::uint64_t expected, std::optional<std::uint64_t> got, const std::string& tail);
  static McpError json_rpc(std::int64_t code, const std::string& message, const std::string& tail);
  static McpError parse_result(const std::string& error);
  static McpError http_failed(const std::string& detail);
  static McpError http_timeout(const std::string& url);
  static McpError not_in_pool(const std::string& server);
  static McpError process_gone();
};

template <class T>
using McpResult = std::expected<T, McpError>;

/// The tools of one server, and whether the list was cut at kMaxToolListPages pages.
struct McpToolListing {
  std::vector<McpTool> tools;
  bool cut = false;
};

/// A stdio server: the process, its pipes, its reader tasks and reply queue.
class McpStdioServer {
 public:
  ~McpStdioServer();

  /// Starts `config`'s program with three pipes and its reader tasks (no handshake).
  static McpResult<std::shared_ptr<McpStdioServer>> start(const McpServerConfig& config,
                                                          std::chrono::milliseconds request_timeout);

  /// Held by a caller for one whole request and response.
  support::AsyncMutex request_lock;
  /// The next request id (the initialize request uses 1).
  std::atomic<std::uint64_t> next_id{2};

  /// Sends `message` (whose id is `id`) and waits for its response; must hold `request_lock`
  /// (or be the only user, as in the handshake).
  support::Awaitable<McpResult<nlohmann::json>> request(nlohmann::json message, std::uint64_t id);
  /// Writes one message without waiting for anything.
  support::Awaitable<McpResult<void>> notify(nlohmann::json message);
  /// initialize, then the initialized notification.
  support::Awaitable<McpResult<void>> handshake();

  /// Whether the process still runs and its pipes still work.
  bool is_running();
  /// The standard-error tail as text (invalid UTF-8 replaced, trimmed).
  std::string stderr_tail_text() const;
  /// Closes standard input, waits up to kStopGrace, then SIGKILL; reaps. Idempotent.
  support::Awaitable<void> stop();
  /// The process id while it is held (tests).
  std::optional<int> pid() const;
  /// Changes the time-out of later requests (tests shorten it after a slow start).
  void set_request_timeout(std::chrono::milliseconds timeout);

  struct State;

 private:
  McpStdioServer() = default;
  std::shared_ptr<State> state_;
  support::TaskHandle<void> stdout_task_;
  support::TaskHandle<void> stderr_task_;
  support::TaskHandle<void> exit_task_;
  std::chrono::milliseconds request_timeout_{kRequestTimeout};
};

/// An HTTP server connection: fixed at its handshake.
class McpHttpServer {
 public:
  /// Posts the handshake to `config`'s url.
  static support::Awaitable<McpResult<std::shared_ptr<McpHttpServer>>> connect(McpServerConfig config,
                                                                               std::chrono::milliseconds timeout);

  /// Held by a caller for one whole request and response.
  support::AsyncMutex request_lock;
  /// The next request id: ids are never reused within a session (the initialize request
  /// uses 1).
  std::atomic<std::uint64_t> next_id{2};

  /// Posts one request expecting `id`; renews the session once on a 404 to a request that
  /// carried a session id. The caller holds `request_lock`.
  support::Awaitable<McpResult<nlohmann::json>> request(nlohmann::json message, std::uint64_t id);
  /// tools/list (every page), under `request_lock`.
  support::Awaitable<McpResult<McpToolListing>> list_tools();

  const std::string& url() const { return url_; }
  std::string protocol_version() const;
  std::optional<std::string> session_id() const;

 private:
  support::Awaitable<McpResult<void>> initialize();

  std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::chrono::milliseconds timeout_{kRequestTimeout};
  mutable std::mutex mutex_;
  std::string protocol_version_{kMcpProtocolVersion};
  std::optional<std::string> session_id_;
};

/// What one HTTP post carries (see `mcp_http_post`).
struct McpHttpPost {
  bool notification = false;
  std::uint64_t expected_id = 0;
  std::chrono::milliseconds timeout{kRequestTimeout};
  nlohmann::json message;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> protocol_version;
  std::optional<std::string> session_id;
};

/// A post's outcome: the result (none for a notification without a reply), the usable
/// session id the response carried, and whether it failed with a 404.
struct McpHttpOutcome {
  std::optional<nlohmann::json> result;
  std::optional<std::string> session_id;
};

/// One POST and its response, on the blocking pool. `status_404` is set when the failure was
/// a 404 (the session renewal looks at it).
support::Awaitable<McpResult<McpHttpOutcome>> mcp_http_post(McpHttpPost post, bool* status_404 = nullptr);

/// Reads a server-sent-event body for the response to `expected_id`.
McpResult<McpHttpOutcome> parse_sse_body(const std::string& body, std::uint64_t expected_id, bool notification,
                                         const std::string& url);
/// A response's result, or its error, or an id mismatch.
McpResult<nlohmann::json> response_to_result(const JsonRpcResponse& response, std::uint64_t expected_id,
                                             bool notification);
/// `url` without user info and query (for error texts).
std::string redact_url(const std::string& url);
/// "404 Not Found"; "<unknown status code>" after the number without a known phrase.
std::string status_text(long status);

/// One pooled connection.
using McpConnection = std::variant<std::shared_ptr<McpStdioServer>, std::shared_ptr<McpHttpServer>>;

/// The live connections, at most one per fingerprint.
class McpServerPool {
 public:
  explicit McpServerPool(std::chrono::milliseconds request_timeout = kRequestTimeout)
      : request_timeout_(request_timeout) {}

  /// Makes sure a live connection for `config` is pooled (reusing, replacing a dead stdio
  /// server, or connecting anew).
  support::Awaitable<McpResult<void>> connect(McpServerConfig config);
  /// The pooled connection of `config`, if any.
  support::Awaitable<std::optional<McpConnection>> lookup(McpServerConfig config);
  /// Every pooled connection.
  support::Awaitable<std::vector<McpConnection>> all();
  /// Empties the pool and stops every stdio server.
  support::Awaitable<void> shutdown();

  std::chrono::milliseconds request_timeout() const { return request_timeout_; }

 private:
  support::AsyncMutex lock_;
  std::map<std::string, McpConnection> connections_;
  std::chrono::milliseconds request_timeout_;
};

/// Asks for one page of tools/list: the request for `cursor` (none for the first page).
using ToolListPageRequest = std::function<support::Awaitable<McpResult<nlohmann::json>>(std::optional<std::string>)>;

/// Every page of tools/list, following `nextCursor` up to kMaxToolListPages pages.
support::Awaitable<McpResult<McpToolListing>> collect_tool_pages(ToolListPageRequest request_page);

/// tools/list on a stdio server (every page), under its request lock.
support::Awaitable<McpResult<McpToolListing>> stdio_list_tools(std::shared_ptr<McpStdioServer> server);

}  // namespace quorvane::ext::mcp
