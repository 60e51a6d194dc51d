// The request driver every adapter sends through: it posts the adapter's request, retries
// the failures worth retrying with exponential back-off and jitter, turns an error reply
// into an `LlmError`, streams a success reply through the adapter's reader, and ends every
// request with one `Stop` or one `Error` event. Each request is a named task of the async
// runtime; the curl transfer runs on the blocking pool and hands the response head and body
// chunks to the task through a queue, and the retry waits are the runtime's timers, raced
// against the consumer going away.
#pragma once

#include "ai/stream_decoder.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/event_sink.hpp"
#include "ai/http_client.hpp"
#include "ai/provider.hpp"
#include "core/json/nlohmann.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::ai {

/// The retry settings of one request.
struct RetryPolicy {
  std::uint64_t base_delay_ms = 250;
  std::uint64_t max_delay_ms = 30000;
  std::uint32_t max_status_retries = 2;
  std::uint32_t max_transport_retries = 2;
};

/// What an adapter hands to the driver.
struct LlmHttpRequest {
  std::string url;
  /// Sent in this order after the JSON content type.
  std::vector<std::pair<std::string, std::string>> headers;
  nlohmann::json body;
  std::shared_ptr<HttpClient> client;
  RetryPolicy retry;
  /// The body already serialised; when present it is sent instead of `body`.
  std::optional<std::string> body_text;
};

/// Emits the `Error` event of a failed driver result; nothing for success.
void emit_stream_error(const std::expected<void, LlmError>& result, EventSink& sink);

/// The adapter's decoder of a success reply, fed chunk by chunk.
class ReplyReader {
 public:
  virtual ~ReplyReader() = default;
  /// One body chunk; false stops reading.
  virtual bool on_chunk(std::string_view chunk) = 0;
  /// The body ended (or reading stopped): the reading step's result.
  virtual std::expected<void, LlmError> finish() = 0;
  /// The `Transport` error for a body read that failed.
  virtual LlmError read_failure(std::string_view client_error, std::string_view cause_chain) const = 0;
};

/// Makes the reader of one success reply.
using ReplyReaderFactory = std::function<std::unique_ptr<ReplyReader>(const ResponseHead& head, EventSink& sink)>;

/// The usual reader: the stream decoder with a handler kept across attempts.
ReplyReaderFactory sse_reply_reader(SseEventHandler handler, bool track_event_names);

/// Sends, retries and streams one request; success or the final `LlmError`. `sink` must
/// outlive the await.
support::Awaitable<std::expected<void, LlmError>> stream_with_retry(LlmHttpRequest request, EventSink* sink,
                                                                    ReplyReaderFactory make_reader);

/// The `Transport` text of a reply whose body ended before the provider's own end of reply
/// (a finish reason, "[DONE]", `message_stop`, `response.completed`): retried while nothing
/// of it was shown, never taken for a finished answer.
inline constexpr std::string_view kIncompleteReplyText = "stream ended before the reply was complete";

/// The whole request task: the driver, then the `Error` of a failure (unless the stream
/// already ended); then the queue's end. A reply ends with the provider's own `Stop`.
support::Awaitable<void> run_request_task(LlmHttpRequest request, LlmEventSender sender, ReplyReaderFactory make_reader);

/// Starts `run_request_task` as a task of the ambient runtime and returns at once (with no
/// runtime, the stream gets one `Error`).
void spawn_request_task(LlmHttpRequest request, LlmEventSender sender, ReplyReaderFactory make_reader);

/// The number of request tasks still running (tests wait for it to reach 0).
std::size_t active_request_tasks();

/// Waits until no request task is running, at most `timeout`; whether that happened.
bool wait_for_request_tasks(std::chrono::milliseconds timeout);

/// The delay before the retry that follows failed attempt `attempt` (1-based), jitter included.
std::uint64_t retry_delay_ms(const RetryPolicy& policy, std::uint32_t attempt);

/// The delay without jitter: `base * 2^(attempt-1)`, at most `max_delay_ms`.
std::uint64_t base_retry_delay_ms(const RetryPolicy& policy, std::uint32_t attempt);

/// Whether an HTTP status is retried (408, 429, 500, 502, 503, 504).
bool is_retryable_status(std::uint16_t status);

/// The status with its standard reason phrase ("503 Service Unavailable").
std::string status_with_reason(std::uint16_t status);

/// The most bytes of an error body kept in an error text or log line.
inline constexpr std::size_t kErrorBodyPreviewLimit = 4096;

/// `body` cut to a bounded preview, ending on a character boundary, with a note of the
/// bytes left out.
std::string error_body_preview(std::string_view body, std::uint64_t total_bytes);

}  // namespace quorvane::ai
