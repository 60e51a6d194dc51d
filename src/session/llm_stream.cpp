// Streaming one model response into turn events.
#include "session/llm_stream.hpp"

#include <fmt/format.h>

#include "ai/provider.hpp"
#include "context/compaction/assemble.hpp"
#include "core/shared_constants.hpp"
#include "log/log.hpp"
#include "session/turn_publish.hpp"

namespace quorvane::session {

namespace {

// Runs one model request from the provider call to a single outcome. Each round of the loop takes
// one stream event, publishes it live, and gathers its content in the streaming text, the thinking
// string or the list of calls. Neighbouring deltas of one kind are merged first, and the event
// that ends such a run is kept for the next round. Stop, an error event, a crossed limit,
// cancellation or a closed stream ends the loop through `finish`, which also hands back the text
// gathered so far.
constexpr const char* kLlmStreamTarget = "quorvane_session::llm_stream";

using ai::LlmEvent;

// Used for ends before any event was read, so the outcome has an empty message id, no text and
// `started` false.
ResponseOutcome failed(TurnError error) {
  ResponseOutcome out;
  out.value = std::move(error);
  return out;
}

}  // namespace

// Callers pass the size a call would have after the change and check before storing it: 4194304
// bytes pass, 4194305 give the error.
std::optional<TurnError> check_argument_size(std::size_t bytes) {
  if (bytes <= kMaxToolArgumentBytes) return std::nullopt;
  return TurnError::llm(
      core::LlmError::stream_parse(fmt::format("tool call arguments exceed limit ({} bytes)", kMaxToolArgumentBytes)));
}

support::Awaitable<ResponseOutcome> stream_model_response(std::shared_ptr<ai::LlmProvider> provider,
                                                          std::vector<core::llm::LlmMessage> messages,
                                                          std::shared_ptr<const std::vector<core::ToolDefinition>> tools,
                                                          support::CancellationToken cancel,
                                                          std::shared_ptr<TurnPublisher> publisher) {
  if (cancel.is_cancelled()) co_return failed(TurnError::aborted());
  auto started_stream = provider->stream_shared(std::move(messages), std::move(tools));
  if (!started_stream) {
    auto error = std::move(started_stream.error());
    // A prompt that is too long is not published here; the caller learns of it only from the
    // returned error.
    if (error.kind != core::LlmError::Kind::PromptTooLong) {
      publisher->publish_error(error.to_string(), core::kInternalErrorCode, false);
    }
    co_return failed(TurnError::llm(std::move(error)));
  }
  auto receiver = std::move(*started_stream);

  ResponseOutcome response;
  // Chosen before the first event, so that the message start and all text and thinking deltas
  // carry the same id.
  response.message_id = core::new_uuid_v4();
  // The answer's text is kept once, in the session's streaming text, which the server's live
  // record reads as well.
  std::shared_ptr<StreamingText> text;
  if (const auto& session = publisher->session(); session && session->live()) text = session->live()->streaming_text;
  if (!text) text = std::make_shared<StreamingText>();
  text->start(response.message_id);
  std::size_t text_bytes = 0;
  std::vector<ToolCallEntry> calls;
  // An event of another kind that a merging loop below took off the queue. It is handled before
  // anything new is received, which keeps the stream's order.
  std::optional<LlmEvent> held;

  // Moves `response` out, so each use must be followed by returning. Failures pass through here
  // too and keep partial text; without text bytes `response.text` stays none.
  auto finish = [&](auto value) {
    response.value = std::move(value);
    if (text_bytes > 0) response.text = text->finish();
    return std::move(response);
  };

  while (true) {
    LlmEvent event;
    if (held) {
      event = std::move(*held);
      held.reset();
    } else {
      auto wait = receiver.recv();
      auto next_delta_wait = support::with_cancellation(cancel, std::move(wait));
      auto next = co_await std::move(next_delta_wait);
      // The outer empty result means cancellation, the inner one a stream that closed without a
      // stop or error event.
      if (!next) co_return finish(TurnError::aborted());
      if (!*next) co_return finish(TurnError::stream_ended_unexpectedly());
      event = std::move(**next);
    }

    if (auto* delta = std::get_if<LlmEvent::TextDelta>(&event.value)) {
      // Only text and thinking open the message; an answer made of tool calls alone leaves
      // `started` false.
      auto message_start = ensure_message_started(publisher, response.message_id, &response.started);
      auto opened = co_await std::move(message_start);
      if (!opened) co_return finish(TurnError::session(std::move(opened.error())));
      std::string piece = std::move(delta->text);
      // Merges only what is already queued and never waits for more. With "He", "llo" and a
      // tool-call start queued, one delta "Hello" goes out and the start is held. The size is
      // tested before each take, so 200 KiB followed by a 100 KiB delta gives one piece of 300
      // KiB.
      while (piece.size() < kMaxCoalescedDeltaBytes) {
        auto more = receiver.try_recv();
        if (!more) break;
        if (auto* next_delta = std::get_if<LlmEvent::TextDelta>(&more->value)) {
          piece += next_delta->text;
        } else {
          held = std::move(*more);
          break;
        }
      }
      // The append and the byte count must come before publishing, which moves `piece` away.
      text->append(piece);
      text_bytes += piece.size();
      publisher->publish_live(core::payload::AssistantTextDelta{response.message_id, std::move(piece)});
      continue;
    }
    if (auto* delta = std::get_if<LlmEvent::ThinkingDelta>(&event.value)) {
      auto message_start = ensure_message_started(publisher, response.message_id, &response.started);
      auto opened = co_await std::move(message_start);
      if (!opened) co_return finish(TurnError::session(std::move(opened.error())));
      std::string piece = std::move(delta->text);
      while (piece.size() < kMaxCoalescedDeltaBytes) {
        auto more = receiver.try_recv();
        if (!more) break;
        if (auto* next_delta = std::get_if<LlmEvent::ThinkingDelta>(&more->value)) {
          piece += next_delta->text;
        } else {
          held = std::move(*more);
          break;
        }
      }
      response.thinking += piece;
      publisher->publish_live(core::payload::ThinkingDelta{response.message_id, std::move(piece)});
      continue;
    }
    if (auto* start = std::get_if<LlmEvent::ToolCallStart>(&event.value)) {
      auto existing = std::find_if(calls.begin(), calls.end(),
                                   [&](const ToolCallEntry& c) { return c.call_id == start->call_id; });
      // A repeated id overwrites its entry in place: the call keeps its position, no second start
      // is published, and the limit on calls is not consulted, since the list does not grow.
      if (existing != calls.end()) {
        log::warn(kLlmStreamTarget, "duplicate ToolCallStart with same call_id, replacing previous entry",
                  {{"call_id", start->call_id}, {"name", start->name}});
        if (auto too_big = check_argument_size(start->arguments.size())) co_return finish(std::move(*too_big));
        existing->tool_name = std::move(start->name);
        existing->arguments = std::move(start->arguments);
        continue;
      }
      // With 64 calls gathered, a further new id ends the response with an error, and the gathered
      // calls are not returned.
      if (calls.size() >= kMaxToolCallsPerResponse) {
        co_return finish(TurnError::llm(core::LlmError::stream_parse(
            fmt::format("tool call count exceeds limit ({})", kMaxToolCallsPerResponse))));
      }
      if (auto too_big = check_argument_size(start->arguments.size())) co_return finish(std::move(*too_big));
      publisher->publish_live(core::payload::ToolCallStarted{start->call_id, start->name});
      // Arguments that arrive with the start are published as a delta, so a subscriber joining
      // deltas gets the full text.
      if (!start->arguments.empty()) {
        publisher->publish_live(core::payload::ToolCallArgumentsDelta{start->call_id, start->arguments});
      }
      calls.push_back(ToolCallEntry{std::move(start->call_id), std::move(start->name), std::move(start->arguments)});
      continue;
    }
    if (auto* delta = std::get_if<LlmEvent::ToolCallDelta>(&event.value)) {
      auto entry = std::find_if(calls.begin(), calls.end(),
                                [&](const ToolCallEntry& c) { return c.call_id == delta->call_id; });
      if (entry != calls.end()) {
        // Tested on the sum before appending: 4194300 bytes held plus 10 new ones make 4194310 and
        // end the response.
        if (auto too_big = check_argument_size(entry->arguments.size() + delta->arguments_delta.size())) {
          co_return finish(std::move(*too_big));
        }
        entry->arguments += delta->arguments_delta;
      }
      // Comes last because it moves the delta's strings, which the look-up and the append above
      // still read.
      publisher->publish_live(
          core::payload::ToolCallArgumentsDelta{std::move(delta->call_id), std::move(delta->arguments_delta)});
      continue;
    }
    if (auto* stop = std::get_if<LlmEvent::Stop>(&event.value)) {
      // Gathered calls take precedence over the stop reason, which is then dropped.
      if (!calls.empty()) co_return finish(ResponseOutcome::ToolCalls{std::move(calls)});
      co_return finish(ResponseOutcome::Stop{std::move(stop->reason)});
    }
    // The five other kinds were handled above; a new kind without its own branch would make
    // `std::get` throw here.
    auto& error = std::get<LlmEvent::Error>(event.value);
    // Overflow reported in mid-stream is recognised by its message and returned as the same error
    // kind that a refused start gives.
    if (context::compaction::is_context_overflow_error(error.message)) {
      publisher->publish_error(error.message, core::kInternalErrorCode, true);
      co_return finish(TurnError::llm(core::LlmError::prompt_too_long(std::move(error.message))));
    }
    auto error_publish = publisher->publish_durable(core::payload::ErrorOccurred{core::kInternalErrorCode, error.message, false});
    auto stored = co_await std::move(error_publish);
    // If the error event cannot be stored, the session error is returned in place of the stream's
    // own.
    if (!stored) co_return finish(TurnError::session(std::move(stored.error())));
    co_return finish(TurnError::llm(core::LlmError::stream_parse(std::move(error.message))));
  }
}

}  // namespace quorvane::session
