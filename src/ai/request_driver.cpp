// Sending, retrying and streaming of one provider request, and the request thread around it.
#include "ai/request_driver.hpp"

#include <sys/random.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "log/log.hpp"

namespace quorvane::ai {

namespace {

constexpr std::string_view kTarget = "quorvane_ai::common";

std::mutex g_tasks_mutex;
std::condition_variable g_tasks_done;
std::size_t g_tasks = 0;

/// Waits `ms` milliseconds in short slices; false when the receiver went away meanwhile.
bool wait_unless_gone(std::uint64_t ms, const EventSink& sink) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (sink.receiver_gone()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
}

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

bool EventSink::emit(LlmEvent event) {
  bool is_stop = event.is<LlmEvent::Stop>();
  bool is_error = event.is<LlmEvent::Error>();
  if (!sender_ || !sender_->send(std::move(event))) {
    log::debug(kTarget, "LLM event receiver dropped, stopping stream processing");
    return false;
  }
  ++emitted_;
  if (is_stop) stop_sent_ = true;
  if (is_stop || is_error) ended_ = true;
  return true;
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
  auto cut = utf8_prefix(body, kErrorBodyPreviewLimit);
  return fmt::format("{}… (error body cut at {} bytes)", cut, cut.size());
}

std::optional<std::string> normalize_text_delta(std::string& accumulated, std::string_view incoming) {
  if (incoming.empty()) return std::nullopt;
  if (accumulated.empty()) {
    accumulated.assign(incoming);
    return std::string(incoming);
  }
  // Only a longer text that repeats everything so far is a snapshot; anything else,
  // however short or similar, is a genuine delta.
  if (incoming.size() > accumulated.size() && incoming.starts_with(accumulated)) {
    std::string tail(incoming.substr(accumulated.size()));
    accumulated.assign(incoming);
    return tail;
  }
  accumulated.append(incoming);
  return std::string(incoming);
}

std::expected<void, LlmError> stream_with_retry(const LlmHttpRequest& request, EventSink& sink,
                                                const ReplyReaderFactory& make_reader) {
  HttpRequest http{request.url, request.headers,
                   request.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  const std::string endpoint = redact_endpoint(request.url);
  std::uint32_t attempt = 0;
  for (;;) {
    ++attempt;
    const std::uint64_t emitted_before = sink.emitted();
    std::optional<HttpResponseHead> head;
    std::unique_ptr<ReplyReader> reader;
    bool release_for_retry = false;
    std::string error_body;
    std::uint64_t error_body_total = 0;

    HttpCallbacks callbacks;
    callbacks.on_head = [&](const HttpResponseHead& h) {
      head = h;
      if (h.status >= 200 && h.status <= 299) {
        ResponseHead rh{h.status, h.effective_url, printable_header_value(h.header("content-type")),
                        printable_header_value(h.header("content-encoding"))};
        reader = make_reader(rh, sink);
        return true;
      }
      if (is_retryable_status(h.status) && attempt <= request.retry.max_status_retries) {
        release_for_retry = true;
        return false;  // released unread
      }
      return true;
    };
    callbacks.on_body = [&](std::string_view chunk) {
      if (reader) return reader->on_chunk(chunk);
      error_body_total += chunk.size();
      std::size_t room = kErrorBodyPreviewLimit + 4 - std::min(error_body.size(), kErrorBodyPreviewLimit + 4);
      error_body.append(chunk.substr(0, room));
      // Enough is kept to explain the failure; the rest of a large body is not read.
      return error_body.size() <= kErrorBodyPreviewLimit;
    };
    callbacks.should_stop = [&] { return sink.receiver_gone(); };

    auto result = request.client ? request.client->post(http, callbacks)
                                 : std::expected<HttpOutcome, HttpFailure>(
                                       std::unexpected(HttpFailure{false, "no HTTP client", {}}));

    if (!result && !result.error().after_head) {
      const auto& failure = result.error();
      LlmError error = LlmError::transport(
          fmt::format("send request failed for {}: {}{}", endpoint, failure.message, error_chain_text(failure.causes)));
      if (attempt > request.retry.max_transport_retries) return std::unexpected(error);
      if (sink.receiver_gone()) return {};
      auto delay = retry_delay_ms(request.retry, attempt);
      log::warn(kTarget, fmt::format("LLM request failed with transport error (attempt {}/{}), retrying after {}ms: {}",
                                     attempt, request.retry.max_transport_retries, delay, error.to_string()));
      if (!wait_unless_gone(delay, sink)) return {};
      continue;
    }

    if (reader) {
      if (!result) {
        const auto& failure = result.error();
        LlmError error = reader->read_failure(failure.message, error_chain_text(failure.causes));
        // Events of this attempt have reached the consumer: a retry would repeat them.
        if (attempt > request.retry.max_transport_retries || sink.emitted() > emitted_before) return std::unexpected(error);
        if (sink.receiver_gone()) return {};
        auto delay = retry_delay_ms(request.retry, attempt);
        const auto& text = error.message;
        log::warn(kTarget, fmt::format("LLM stream read failed with transport error (attempt {}/{}), retrying after {}ms: {}",
                                       attempt, request.retry.max_transport_retries, delay, text));
        if (!wait_unless_gone(delay, sink)) return {};
        continue;
      }
      if (sink.receiver_gone()) return {};
      return reader->finish();
    }

    if (!head) return {};  // stopped before any answer: the consumer is gone

    if (release_for_retry) {
      if (sink.receiver_gone()) return {};
      auto delay = retry_delay_ms(request.retry, attempt);
      log::warn(kTarget, fmt::format("LLM request failed with {}, retrying (attempt {}/{}) after {}ms",
                                     status_with_reason(head->status), attempt, request.retry.max_status_retries, delay));
      if (!wait_unless_gone(delay, sink)) return {};
      continue;
    }

    std::string body_text;
    if (!result) {
      log::warn(kTarget, "failed to read LLM error response body",
                {{"endpoint", endpoint}, {"error", result.error().message}});
    } else {
      body_text = error_body_preview(utf8_lossy(error_body), error_body_total);
    }
    return std::unexpected(llm_http_error(head->status, std::move(body_text)));
  }
}

void run_request_task(const LlmHttpRequest& request, EventSink& sink, const ReplyReaderFactory& make_reader) {
  auto result = stream_with_retry(request, sink, make_reader);
  if (result) {
    if (!sink.ended() && !sink.receiver_gone()) sink.emit(LlmEvent{LlmEvent::Stop{"stop"}});
  } else {
    emit_stream_error(result, sink);
  }
  sink.release();
}

void spawn_request_task(LlmHttpRequest request, LlmEventSender sender, ReplyReaderFactory make_reader) {
  {
    std::lock_guard lock(g_tasks_mutex);
    ++g_tasks;
  }
  std::thread([request = std::move(request), sender = std::move(sender), make_reader = std::move(make_reader)]() mutable {
    {
      EventSink sink(std::move(sender));
      try {
        run_request_task(request, sink, make_reader);
      } catch (const std::exception& e) {
        log::error(kTarget, "background task panicked", {{"task", "llm_request"}, {"error", e.what()}});
        sink.emit(LlmEvent{LlmEvent::Error{LlmError::transport(e.what()).to_string()}});
      }
    }
    // Everything the request held goes before the thread counts as done.
    request = LlmHttpRequest{};
    make_reader = nullptr;
    std::lock_guard lock(g_tasks_mutex);
    if (--g_tasks == 0) g_tasks_done.notify_all();
  }).detach();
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
