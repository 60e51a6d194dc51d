// The HTTP client of the providers, on libcurl: TLS verified against the system's CA store,
// proxies from the environment (http_proxy, https_proxy, no_proxy), a connect time-out, a
// read time-out that bounds every wait for data (no total time-out), streamed response
// bodies, and one connection pool per client shared by all its requests. A request runs on
// the calling thread; it is meant for the request threads of the providers, never for the
// async workers.
#pragma once

#include "ai/llm_error.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::ai {

/// The status line and headers of a response.
struct HttpResponseHead {
  std::uint16_t status = 0;
  /// The URL the response came from.
  std::string effective_url;
  /// Header names in lower case; a repeated header keeps its first value.
  std::map<std::string, std::string> headers;
  /// Whether the body ends only where the connection closes (HTTP/1 without a length or
  /// chunking): then a cut connection looks like a normal end.
  bool close_delimited = false;

  /// The value of header `name` (lower case), if present.
  std::optional<std::string_view> header(std::string_view name) const;
};

/// One POST request.
struct HttpRequest {
  std::string url;
  /// Sent in this order, each added (never replacing one of the same name).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

/// Ends a running transfer from another thread (the consumer of the response went away):
/// the transfer's wait for data wakes at once, with no periodic check. Requesting before
/// the transfer starts, or more than once, is fine.
class HttpStop {
 public:
  HttpStop() = default;
  HttpStop(const HttpStop&) = delete;
  HttpStop& operator=(const HttpStop&) = delete;

  void request();
  bool requested() const { return requested_.load(std::memory_order_acquire); }

 private:
  friend class HttpClient;
  /// The transfer's wait handle while it runs (null otherwise); false when a stop was
  /// already requested.
  bool attach(void* multi);
  void detach();

  std::mutex mutex_;
  void* multi_ = nullptr;
  std::atomic<bool> requested_{false};
};

/// What the caller does with a response as it arrives; each returns false to end the
/// transfer early (which is no failure).
struct HttpCallbacks {
  /// The head of the final response.
  std::function<bool(const HttpResponseHead&)> on_head;
  /// One chunk of the body.
  std::function<bool(std::string_view)> on_body;
  /// Ends the transfer when requested (the consumer is gone); optional.
  std::shared_ptr<HttpStop> stop;
};

/// A transfer that failed.
struct HttpFailure {
  /// Whether the response head had arrived (the failure is a body read).
  bool after_head = false;
  /// The client's error text.
  std::string message;
  /// Underlying causes, nearest first.
  std::vector<std::string> causes;
};

/// How a transfer ended without failure.
enum class HttpOutcome { completed, stopped };

/// A client with its own connection pool; shared by every request of one provider.
class HttpClient {
 public:
  /// The longest time-out the client uses, in seconds (a day); longer ones are cut to it.
  static constexpr std::uint64_t kMaxTimeoutSecs = 86400;
  /// The time-out a setting of 0 stands for: the default of that setting.
  static constexpr std::uint64_t kDefaultConnectTimeoutSecs = 10;
  static constexpr std::uint64_t kDefaultReadTimeoutSecs = 90;

  /// A client with the given time-outs in seconds, or "failed to create HTTP client: {}".
  /// A time-out of 0 means the setting's default; one above `kMaxTimeoutSecs` is cut to it.
  static std::expected<std::shared_ptr<HttpClient>, LlmError> create(std::uint64_t connect_timeout_secs,
                                                                      std::uint64_t read_timeout_secs);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends `request` and streams the response through `callbacks`, on the calling thread.
  std::expected<HttpOutcome, HttpFailure> post(const HttpRequest& request, const HttpCallbacks& callbacks);

  /// The time-outs in effect, in seconds.
  std::uint64_t connect_timeout_secs() const { return connect_timeout_secs_; }
  std::uint64_t read_timeout_secs() const { return read_timeout_secs_; }

  /// Overrides the read time-out in milliseconds (tests use sub-second values).
  void set_read_timeout_ms(std::uint64_t ms) { read_timeout_ms_ = ms; }

  /// Number of connections this client has opened so far (shows connection reuse).
  std::uint64_t connections_opened() const;

  struct Shared;

 private:
  HttpClient(std::uint64_t connect_timeout_secs, std::uint64_t read_timeout_secs, std::unique_ptr<Shared> shared);
  std::uint64_t connect_timeout_secs_;
  std::uint64_t read_timeout_secs_;
  std::uint64_t read_timeout_ms_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace quorvane::ai
