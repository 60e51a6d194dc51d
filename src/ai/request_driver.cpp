// Sending, retrying and streaming of one provider request, and the request task around it.
#include "ai/request_driver.hpp"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <type_traits>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "log/log.hpp"
#include "support/async/exception_text.hpp"
#include "support/async.hpp"

namespace quorvane::ai {

namespace {

constexpr std::string_view kDriverTarget = "quorvane_ai::common";

std::mutex g_tasks_mutex;
std::condition_variable g_tasks_done;
std::size_t g_tasks = 0;

class SseReplyReader final : public ReplyReader {
 public:
  SseReplyReader(const ResponseHead& head, EventSink& sink, std::shared_ptr<SseEventHandler> handler, bool track)
      : reader_(head, sink, [handler](std::string_view name, const nlohmann::json& data, EventSink& s) {
          return (*handler)(name, data, s);
        }, track) {}
  bool on_chunk(std::string_view chunk) override { return reader_.on_chunk(chunk); }
  std::expected<void, LlmError> finish() override { return reader_.finish(); }
  LlmError read_failure(std::string_view client_error, std::string_view cause_chain) const override {
    return reader_.read_failure(client_error, cause_chain);
  }

 private:
  SseStreamReader reader_;
};

}  // namespace

std::string reply_too_large_text() {
  return fmt::format("model reply exceeds the size limit ({} bytes of text, reasoning and tool calls)",
                     kMaxReplyBytes);
}

std::string too_many_tool_calls_text() {
  return fmt::format("model reply exceeds the tool call limit ({} calls)", kMaxToolCallsPerReply);
}

namespace {

// The bytes of answer an event adds to its reply.
std::size_t reply_bytes_of(const LlmEvent& event) {
  return std::visit(
      [](const auto& e) -> std::size_t {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, LlmEvent::TextDelta> || std::is_same_v<E, LlmEvent::ThinkingDelta>) {
          return e.text.size();
        } else if constexpr (std::is_same_v<E, LlmEvent::ToolCallStart>) {
          // The call's name and id stay with it, in the turn and the stored message.
          return e.call_id.size() + e.name.size() + e.arguments.size();
        } else if constexpr (std::is_same_v<E, LlmEvent::ToolCallDelta>) {
          return e.arguments_delta.size();
        } else {
          return 0;
        }
      },
      event.value);
}

// The text of a text, reasoning or argument piece, which a batch may join with the next of
// its kind.
std::string* piece_text(LlmEvent& event) {
  if (auto* text = std::get_if<LlmEvent::TextDelta>(&event.value)) return &text->text;
  if (auto* thinking = std::get_if<LlmEvent::ThinkingDelta>(&event.value)) return &thinking->text;
  if (auto* arguments = std::get_if<LlmEvent::ToolCallDelta>(&event.value)) return &arguments->arguments_delta;
  return nullptr;
}

// Whether `next` joins the piece `held`: text and reasoning join the piece of their kind;
// argument pieces stay as they came, but an empty one joins its neighbour of the same call
// (it adds nothing, and a flood of them would be a flood of events).
bool continues(const LlmEvent& held, const LlmEvent& next) {
  if (held.value.index() != next.value.index()) return false;
  const auto* held_arguments = std::get_if<LlmEvent::ToolCallDelta>(&held.value);
  if (!held_arguments) return true;
  const auto& next_arguments = std::get<LlmEvent::ToolCallDelta>(next.value);
  return held_arguments->call_id == next_arguments.call_id &&
         (held_arguments->arguments_delta.empty() || next_arguments.arguments_delta.empty());
}

}  // namespace

bool EventSink::emit(LlmEvent event) {
  // Nothing follows a limit's error: the reply is over.
  if (over_limit_) return false;
  if (auto* error = std::get_if<LlmEvent::Error>(&event.value); error && !secrets_.empty())
    error->message = redact_secrets(std::move(error->message), secrets_);
  const std::size_t adds = reply_bytes_of(event);
  if (adds > kMaxReplyBytes - reply_bytes_ - held_bytes_) {
    log::warn(kDriverTarget, "LLM reply exceeds the size limit, ending the stream", {{"limit", std::to_string(kMaxReplyBytes)}});
    refuse(reply_too_large_text());
    return false;
  }
  if (event.is<LlmEvent::ToolCallStart>() && ++tool_calls_ > kMaxToolCallsPerReply) {
    log::warn(kDriverTarget, "LLM reply exceeds the tool call limit, ending the stream",
              {{"limit", std::to_string(kMaxToolCallsPerReply)}});
    refuse(too_many_tool_calls_text());
    return false;
  }
  reply_bytes_ += adds;
  if (batching_ > 0) {
    if (std::string* piece = piece_text(event)) {
      if (held_ && continues(*held_, event)) {
        std::string& held = *piece_text(*held_);
        if (held.size() + piece->size() <= kMaxJoinedPieceBytes) {
          held += *piece;
          return !receiver_gone();
        }
      }
      if (!flush_held()) return false;
      held_ = std::move(event);
      return !receiver_gone();
    }
  }
  if (!flush_held()) return false;
  return send_now(std::move(event));
}

bool EventSink::hold(std::size_t bytes) {
  if (over_limit_) return false;
  if (bytes > kMaxReplyBytes - reply_bytes_ - held_bytes_) {
    log::warn(kDriverTarget, "LLM reply exceeds the size limit, ending the stream", {{"limit", std::to_string(kMaxReplyBytes)}});
    refuse(reply_too_large_text());
    return false;
  }
  held_bytes_ += bytes;
  return true;
}

void EventSink::unhold(std::size_t bytes) { held_bytes_ -= std::min(bytes, held_bytes_); }

bool EventSink::may_gather_tool_call(std::size_t gathered) {
  if (over_limit_) return false;
  if (gathered < kMaxToolCallsPerReply) return true;
  log::warn(kDriverTarget, "LLM reply exceeds the tool call limit, ending the stream",
            {{"limit", std::to_string(kMaxToolCallsPerReply)}});
  refuse(too_many_tool_calls_text());
  return false;
}

void EventSink::refuse(std::string message) {
  over_limit_ = true;
  if (!flush_held()) return;
  send_now(LlmEvent{LlmEvent::Error{std::move(message)}});
}

bool EventSink::flush_held() {
  if (!held_) return true;
  LlmEvent event = std::move(*held_);
  held_.reset();
  return send_now(std::move(event));
}

bool EventSink::send_now(LlmEvent event) {
  bool is_stop = event.is<LlmEvent::Stop>();
  bool is_error = event.is<LlmEvent::Error>();
  if (!sender_ || !sender_->send(std::move(event))) {
    log::debug(kDriverTarget, "LLM event receiver dropped, stopping stream processing");
    return false;
  }
  ++emitted_;
  if (is_stop) stop_sent_ = true;
  if (is_stop || is_error) ended_ = true;
  return true;
}

support::Awaitable<void> EventSink::closed() const {
  if (!sender_) return []() -> support::Awaitable<void> { co_return; }();
  return sender_->closed();
}

bool emit_llm_event(EventSink& sink, LlmEvent event) { return sink.emit(std::move(event)); }

void emit_stream_error(const std::expected<void, LlmError>& result, EventSink& sink) {
  if (!result) sink.emit(LlmEvent{LlmEvent::Error{result.error().to_string()}});
}

ReplyReaderFactory sse_reply_reader(SseEventHandler handler, bool track_event_names) {
  auto shared = std::make_shared<SseEventHandler>(std::move(handler));
  return [shared, track_event_names](const ResponseHead& head, EventSink& sink) -> std::unique_ptr<ReplyReader> {
    return std::make_unique<SseReplyReader>(head, sink, shared, track_event_names);
  };
}

bool is_retryable_status(std::uint16_t status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::string status_with_reason(std::uint16_t status) {
  std::string_view reason;
  switch (status) {
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 413: reason = "Payload Too Large"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  if (reason.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, reason);
}

std::uint64_t base_retry_delay_ms(const RetryPolicy& policy, std::uint32_t attempt) {
  std::uint32_t exponent = attempt == 0 ? 0 : attempt - 1;
  std::uint64_t d = policy.base_delay_ms;
  for (std::uint32_t i = 0; i < exponent; ++i) {
    if (d > policy.max_delay_ms / 2 + 1 || d > std::numeric_limits<std::uint64_t>::max() / 2) {
      d = policy.max_delay_ms;
      break;
    }
    d *= 2;
  }
  return std::min(d, policy.max_delay_ms);
}

std::uint64_t retry_delay_ms(const RetryPolicy& policy, std::uint32_t attempt) {
  std::uint64_t d = base_retry_delay_ms(policy, attempt);
  std::uint64_t j = d / 4;
  if (j == 0) return d;
  std::uint64_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return d;
  return d - j + (r % (2 * j + 1));
}

std::string error_body_preview(std::string_view body, std::uint64_t total_bytes) {
  if (body.size() <= kErrorBodyPreviewLimit && total_bytes <= body.size()) return std::string(body);
  auto cut = base::utf8_prefix(body, kErrorBodyPreviewLimit);
  return fmt::format("{}… (error body cut at {} bytes)", cut, cut.size());
}

namespace {

/// The most body bytes the transfer may have handed over that the request task has not taken
/// yet. A provider that sends faster than the reply is decoded waits (its connection's flow
/// control holds it) instead of filling memory.
constexpr std::size_t kMaxBufferedBodyBytes = 4u * 1024u * 1024u;

/// The body bytes between the transfer's thread and the request task: the transfer waits
/// while kMaxBufferedBodyBytes are queued, until the task takes some or lets go.
class TransferFlow {
 public:
  /// Counts `n` queued bytes; first waits (on the transfer's thread) while the queue is full.
  /// False once the task has let go.
  bool add(std::size_t n) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return closed_ || queued_ < kMaxBufferedBodyBytes; });
    if (closed_) return false;
    queued_ += n;
    return true;
  }
  /// The task took `n` bytes.
  void take(std::size_t n) {
    {
      std::lock_guard lock(mutex_);
      queued_ -= std::min(n, queued_);
    }
    room_.notify_all();
  }
  /// The task reads no more: a waiting transfer goes on (and stops at its next send).
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::size_t queued_ = 0;
  bool closed_ = false;
};

/// What the transfer on the blocking pool hands to the request task, in order.
using TransferItem = std::variant<HttpResponseHead, std::string>;
using TransferResult = std::expected<HttpOutcome, HttpFailure>;

/// Runs one POST on the blocking pool. The head and each body chunk go to `out`; the
/// transfer stops once the receiving end is closed (the task stopped reading) and releases
/// a retryable error reply unread when `release_retryable` holds.
support::Awaitable<std::expected<TransferResult, support::TaskError>> run_transfer(
    std::shared_ptr<HttpClient> client, std::shared_ptr<const HttpRequest> http,
    support::UnboundedSender<TransferItem> out, bool release_retryable, std::shared_ptr<HttpStop> stop,
    std::shared_ptr<TransferFlow> flow) {
  auto job = [client = std::move(client), http = std::move(http), out = std::move(out), release_retryable,
              stop = std::move(stop), flow = std::move(flow)]() mutable -> TransferResult {
    HttpCallbacks callbacks;
    callbacks.on_head = [&](const HttpResponseHead& h) {
      bool success = h.status >= 200 && h.status <= 299;
      if (!out.send(h)) return false;
      return success || !(release_retryable && is_retryable_status(h.status));
    };
    callbacks.on_body = [&](std::string_view chunk) {
      return flow->add(chunk.size()) && out.send(std::string(chunk)).has_value();
    };
    callbacks.stop = stop;
    TransferResult result = client ? client->post(*http, callbacks)
                                   : TransferResult(std::unexpected(HttpFailure{false, "no HTTP client", {}}));
    // The task reads until the queue ends: end it now, not when the pool drops this job.
    out = support::UnboundedSender<TransferItem>();
    return result;
  };
  auto outcome = co_await support::run_blocking(std::move(job));
  co_return std::move(outcome);
}

/// Waits `ms` milliseconds; false when the receiver went away first.
support::Awaitable<bool> wait_unless_gone(std::uint64_t ms, EventSink* sink) {
  if (sink->receiver_gone()) co_return false;
  auto timer = support::sleep_for(std::chrono::milliseconds(ms));
  auto gone = sink->closed();
  auto raced = co_await support::select(std::move(timer), std::move(gone));
  co_return raced.index() == 0;
}

/// How many queued items are taken in a row without a wait: a transfer faster than its
/// decoder still lets the task's worker run other work (and the runtime stop) in between.
constexpr std::size_t kMaxReadyItemsInARow = 64;

/// The shortest time between two wake-ups of the task for chunks that have not come yet,
/// once a run of quick wake-ups (below) is under way. A transfer that hands over one small
/// chunk at a time (a fast local peer) is then read in runs: one wake-up, and one joined
/// piece for the turn, per run instead of per chunk. A piece waits at most this long.
constexpr auto kMinWakeInterval = std::chrono::milliseconds(2);

/// How many wake-ups in a row, each less than kMinWakeInterval after the one before, are
/// taken as their chunks come before the pauses begin. A reply of a few pieces (the head,
/// a tool call, a short answer, its end) reaches the turn without waiting: each pause there
/// only delayed the step, by up to kMinWakeInterval per reply. A long run of small chunks
/// still goes over to reading in runs after its first few.
constexpr std::size_t kQuickWakesBeforePause = 8;

/// When the task last woke for a chunk, and how many wake-ups in a row came quickly.
struct WakePace {
  std::chrono::steady_clock::time_point last_wake{};
  std::size_t quick_wakes = 0;

  /// A wake-up for a chunk that came: quick when it came soon after the last one.
  void woke() {
    const auto now = std::chrono::steady_clock::now();
    quick_wakes = now - last_wake < kMinWakeInterval ? quick_wakes + 1 : 0;
    last_wake = now;
  }
  /// The end of a pause, which keeps the run of quick wake-ups going.
  void paused() { last_wake = std::chrono::steady_clock::now(); }
};

/// The next item of the transfer; nullopt at its end, or when the receiver went away
/// (then `gone` is set). `ready_streak` counts the items taken without a wait; `batch`,
/// which joins the pieces of the chunks read in a row, is closed before any wait; `pace`
/// follows the task's wake-ups for chunks.
support::Awaitable<std::optional<TransferItem>> next_item(support::Receiver<TransferItem>* items, EventSink* sink,
                                                          bool* gone, std::size_t* ready_streak,
                                                          std::optional<EventSink::Batch>* batch, WakePace* pace) {
  if (++*ready_streak < kMaxReadyItemsInARow) {
    if (auto ready = items->try_recv()) co_return std::move(*ready);
    const auto since = std::chrono::steady_clock::now() - pace->last_wake;
    if (since < kMinWakeInterval && pace->quick_wakes >= kQuickWakesBeforePause) {
      // What the queued chunks gave is delivered before the pause.
      batch->reset();
      auto pausing = support::sleep_for(kMinWakeInterval - since);
      co_await std::move(pausing);
      pace->paused();
      *ready_streak = 0;
      if (auto ready = items->try_recv()) co_return std::move(*ready);
    }
  }
  *ready_streak = 0;
  // What the queued chunks gave is delivered before the wait, however long it lasts.
  batch->reset();
  auto receive = items->recv();
  auto closed = sink->closed();
  auto raced = co_await support::select(std::move(receive), std::move(closed));
  pace->woke();
  if (raced.index() == 1) {
    *gone = true;
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(raced));
}

}  // namespace

support::Awaitable<std::expected<void, LlmError>> stream_with_retry(LlmHttpRequest request, EventSink* sink,
                                                                    ReplyReaderFactory make_reader) {
  auto http = std::make_shared<const HttpRequest>(HttpRequest{
      request.url, request.headers,
      request.body_text ? std::move(*request.body_text)
                        : request.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  const std::string endpoint = redact_endpoint(request.url);
  std::uint32_t attempt = 0;
  for (;;) {
    ++attempt;
    const std::uint64_t emitted_before = sink->emitted();
    std::optional<HttpResponseHead> head;
    std::unique_ptr<ReplyReader> reader;
    bool release_for_retry = false;
    std::string error_body;
    std::uint64_t error_body_total = 0;
    bool gone = false;

    auto [items_tx, items] = support::unbounded_queue<TransferItem>();
    const bool release_retryable = attempt <= request.retry.max_status_retries;
    // The transfer ends as soon as this task stops reading, however it leaves (also when
    // its frame is destroyed mid-wait).
    auto stop = std::make_shared<HttpStop>();
    auto flow = std::make_shared<TransferFlow>();
    struct StopOnExit {
      std::shared_ptr<HttpStop> stop;
      std::shared_ptr<TransferFlow> flow;
      ~StopOnExit() {
        stop->request();
        flow->close();
      }
    } stop_on_exit{stop, flow};
    auto transfer = support::spawn_named(
        "llm transfer", run_transfer(request.client, http, std::move(items_tx), release_retryable, stop, flow));
    std::size_t ready_streak = 0;
    // Open while queued chunks are read in a row: a decoder behind its transfer hands their
    // pieces on joined, one event per run of text instead of one per piece.
    std::optional<EventSink::Batch> batch;
    WakePace pace;
    for (;;) {
      std::optional<TransferItem> item = co_await next_item(&items, sink, &gone, &ready_streak, &batch, &pace);
      if (!item) break;
      if (auto* h = std::get_if<HttpResponseHead>(&*item)) {
        head = std::move(*h);
        if (head->status >= 200 && head->status <= 299) {
          ResponseHead rh{head->status, head->effective_url, printable_header_value(head->header("content-type")),
                          printable_header_value(head->header("content-encoding")), head->close_delimited};
          reader = make_reader(rh, *sink);
        } else if (release_retryable && is_retryable_status(head->status)) {
          release_for_retry = true;
        }
        continue;
      }
      const std::string& chunk = std::get<std::string>(*item);
      flow->take(chunk.size());
      bool more = true;
      if (reader) {
        if (!batch) batch.emplace(*sink);
        more = reader->on_chunk(chunk);
      } else {
        error_body_total += chunk.size();
        std::size_t room = kErrorBodyPreviewLimit + 4 - std::min(error_body.size(), kErrorBodyPreviewLimit + 4);
        error_body.append(chunk.substr(0, room));
        // Enough is kept to explain the failure; the rest of a large body is not read.
        more = error_body.size() <= kErrorBodyPreviewLimit;
      }
      if (!more) break;
    }
    batch.reset();
    // Closing the queue stops the transfer at its next callback; the stop wakes its wait.
    items.close();
    stop->request();
    flow->close();
    if (gone) co_return std::expected<void, LlmError>{};
    auto joined = co_await transfer.join();
    if (!joined) co_return std::unexpected(LlmError::transport(joined.error().message()));
    if (!*joined) co_return std::unexpected(LlmError::transport((*joined).error().message()));
    const TransferResult& result = **joined;

    if (!result && !result.error().after_head) {
      const auto& failure = result.error();
      LlmError error = LlmError::transport(
          fmt::format("send request failed for {}: {}{}", endpoint, failure.message, error_chain_text(failure.causes)));
      if (attempt > request.retry.max_transport_retries) co_return std::unexpected(error);
      if (sink->receiver_gone()) co_return std::expected<void, LlmError>{};
      auto delay = retry_delay_ms(request.retry, attempt);
      log::warn(kDriverTarget, fmt::format("LLM request failed with transport error (attempt {}/{}), retrying after {}ms: {}",
                                     attempt, request.retry.max_transport_retries, delay, error.to_string()));
      bool waited = co_await wait_unless_gone(delay, sink);
      if (!waited) co_return std::expected<void, LlmError>{};
      continue;
    }

    if (reader) {
      // The stream already ended with the provider's own stop (or an error): a cut
      // connection after it changes nothing.
      if (sink->ended() || sink->receiver_gone()) co_return std::expected<void, LlmError>{};
      std::optional<LlmError> read_error;
      if (!result) {
        const auto& failure = result.error();
        read_error = reader->read_failure(failure.message, error_chain_text(failure.causes));
      } else {
        std::expected<void, LlmError> finished;
        {
          EventSink::Batch batch(*sink);
          finished = reader->finish();
        }
        if (!finished) co_return finished;
        if (sink->ended() || sink->receiver_gone()) co_return std::expected<void, LlmError>{};
        // The body ended without the provider's own end of reply: what arrived is not the
        // whole answer, so it is a failure of the transfer, never a finished answer.
        read_error = LlmError::transport(std::string(kIncompleteReplyText));
      }
      const LlmError& error = *read_error;
      // Events of this attempt have reached the consumer: a retry would repeat them.
      if (attempt > request.retry.max_transport_retries || sink->emitted() > emitted_before)
        co_return std::unexpected(error);
      auto delay = retry_delay_ms(request.retry, attempt);
      const auto& text = error.message;
      log::warn(kDriverTarget, fmt::format("LLM stream read failed with transport error (attempt {}/{}), retrying after {}ms: {}",
                                     attempt, request.retry.max_transport_retries, delay, text));
      bool waited = co_await wait_unless_gone(delay, sink);
      if (!waited) co_return std::expected<void, LlmError>{};
      continue;
    }

    if (!head) co_return std::expected<void, LlmError>{};  // stopped before any answer: the consumer is gone

    if (release_for_retry) {
      if (sink->receiver_gone()) co_return std::expected<void, LlmError>{};
      auto delay = retry_delay_ms(request.retry, attempt);
      log::warn(kDriverTarget, fmt::format("LLM request failed with {}, retrying (attempt {}/{}) after {}ms",
                                     status_with_reason(head->status), attempt, request.retry.max_status_retries, delay));
      bool waited = co_await wait_unless_gone(delay, sink);
      if (!waited) co_return std::expected<void, LlmError>{};
      continue;
    }

    std::string body_text;
    if (!result) {
      log::warn(kDriverTarget, "failed to read LLM error response body",
                {{"endpoint", endpoint}, {"error", result.error().message}});
    } else {
      body_text = error_body_preview(base::utf8_lossy(error_body), error_body_total);
    }
    co_return std::unexpected(llm_http_error(head->status, std::move(body_text)));
  }
}

namespace {

/// Counts a request task from its start to the end of its frame.
struct RequestTaskCount {
  RequestTaskCount() {
    std::lock_guard lock(g_tasks_mutex);
    ++g_tasks;
  }
  RequestTaskCount(const RequestTaskCount&) = delete;
  RequestTaskCount& operator=(const RequestTaskCount&) = delete;
  ~RequestTaskCount() {
    std::lock_guard lock(g_tasks_mutex);
    if (--g_tasks == 0) g_tasks_done.notify_all();
  }
};

support::Awaitable<void> counted_request_task(std::shared_ptr<RequestTaskCount> count, LlmHttpRequest request,
                                              LlmEventSender sender, ReplyReaderFactory make_reader) {
  co_await run_request_task(std::move(request), std::move(sender), std::move(make_reader));
}

}  // namespace

support::Awaitable<void> run_request_task(LlmHttpRequest request, LlmEventSender sender, ReplyReaderFactory make_reader) {
  EventSink sink(std::move(sender));
  sink.set_secrets(request_secrets(request.url, request.headers));
  std::optional<std::string> panic;
  try {
    auto result = co_await stream_with_retry(std::move(request), &sink, std::move(make_reader));
    // A successful driver run has seen the provider's own end (or lost its receiver); a
    // failure that the stream has not reported yet is reported now.
    if (!result && !sink.ended()) emit_stream_error(result, sink);
  } catch (const boost::system::system_error& e) {
    // An abort (the runtime is stopping) ends the task as cancelled.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    panic = support::exception_text(e);
  } catch (const std::exception& e) {
    panic = support::exception_text(e);
  }
  if (panic) {
    log::error(kDriverTarget, "background task panicked", {{"task", "llm_request"}, {"error", *panic}});
    if (!sink.ended()) sink.emit(LlmEvent{LlmEvent::Error{LlmError::transport(*panic).to_string()}});
  }
  sink.release();
}

void spawn_request_task(LlmHttpRequest request, LlmEventSender sender, ReplyReaderFactory make_reader) {
  support::Runtime* runtime = support::Runtime::ambient();
  if (!runtime) {
    EventSink sink(std::move(sender));
    sink.emit(LlmEvent{LlmEvent::Error{LlmError::transport("no async runtime is running").to_string()}});
    return;
  }
  auto count = std::make_shared<RequestTaskCount>();
  auto task = support::spawn_named(runtime->executor(), "llm_request",
                                   counted_request_task(std::move(count), std::move(request), std::move(sender),
                                                        std::move(make_reader)));
  (void)task;  // detached: dropping the receiver is what stops it
}

std::size_t active_request_tasks() {
  std::lock_guard lock(g_tasks_mutex);
  return g_tasks;
}

bool wait_for_request_tasks(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_tasks_mutex);
  return g_tasks_done.wait_for(lock, timeout, [] { return g_tasks == 0; });
}

}  // namespace quorvane::ai
