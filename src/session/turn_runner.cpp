// The step loop and the turn task.
#include "session/turn_runner.hpp"

#include "core/shared_constants.hpp"
#include "session/turn_inbox.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ai/provider.hpp"
#include "context/compaction/assemble.hpp"
#include "log/log.hpp"
#include "session/compaction_coordinator.hpp"
#include "session/interrupted_calls.hpp"
#include "session/llm_stream.hpp"
#include "session/pipeline/failure_hint.hpp"
#include "session/step_request.hpp"
#include "session/tool_batch.hpp"
#include "session/turn_publish.hpp"
#include "session/turn_tool_state.hpp"
#include "support/heap.hpp"

namespace quorvane::session {

namespace {

// Log lines here go out under four targets by subject, so a failed StepEnd hook shows under the
// turn_context target and a panicked ingress worker under turn_publish.
constexpr const char* kRunnerTarget = "quorvane_session::turn_runner";
constexpr const char* kContextTarget = "quorvane_session::turn_context";
constexpr const char* kSessionTarget = "quorvane_session::session";
constexpr const char* kPublishTarget = "quorvane_session::turn_publish";

using Result = std::expected<TurnSummary, TurnError>;

// Takes the hooks and the context by value, so the coroutine's frame keeps both alive until the
// hook is done. That lets the caller build two of these and await them together.
support::Awaitable<std::expected<void, core::ExtensionError>> dispatch(std::shared_ptr<ExtensionHooks> hooks,
                                                                       HookEvent hook, HookContext context) {
  auto lifecycle_hooks = hooks->dispatch_lifecycle(hook, std::move(context));
  auto outcome = co_await std::move(lifecycle_hooks);
  co_return outcome;
}

// A failed StepEnd hook is logged and dropped, so the step loop goes on. A failed StepStart or
// AfterProviderResponse hook ends the loop with an error instead.
support::Awaitable<void> dispatch_step_end(std::shared_ptr<ExtensionHooks> hooks, HookContext context) {
  auto step_end_hooks = hooks->dispatch_lifecycle(HookEvent::StepEnd, std::move(context));
  auto outcome = co_await std::move(step_end_hooks);
  if (!outcome) {
    log::warn(kContextTarget, "StepEnd lifecycle hook failed (best-effort)", {{"error", outcome.error().to_string()}});
  }
}

// The stored end of the response's assistant message. Its texts are moved in, not copied
// (a reply may be as large as the reply limit); the stored event shares them on.
core::payload::AssistantMessageCompleted completed_message(ResponseOutcome& response) {
  core::payload::AssistantMessageCompleted completed;
  completed.message_id = response.message_id;
  if (response.text) completed.text = std::move(*response.text);
  // A moved-from optional still counts as set, so it is cleared here. After this call the caller
  // must take the text from the stored event, as `response` no longer has it.
  response.text.reset();
  if (!response.thinking.empty()) completed.reasoning_content = std::move(response.thinking);
  return completed;
}

// The text of a stored assistant message, shared with the event.
core::SharedText stored_text(const core::Event& stored) {
  // Any other payload kind gives an empty text, which `add_to_output` then skips.
  const auto* completed = std::get_if<core::payload::AssistantMessageCompleted>(&stored.payload);
  return completed ? completed->text : core::SharedText();
}

// Adds a step's text to the turn's output: shared when it is the whole output so far.
void add_to_output(core::SharedText& output, const core::SharedText& step_text) {
  // Skipping an empty step keeps the output shared with the one text it holds, instead of building
  // a joined copy.
  if (step_text.empty()) return;
  if (output.empty()) {
    output = step_text;
    return;
  }
  // Joins without a separator: "Looking." followed by "Done." becomes "Looking.Done.".
  output = output + step_text.view();
}

// The count of user messages, reading the turn's model; none when it cannot be loaded.
support::Awaitable<std::expected<std::uint64_t, SessionError>> current_user_count(
    std::shared_ptr<TurnPublisher> publisher, bool refresh) {
  // With `refresh` the publisher must check storage again, which is how messages stored since the
  // last look are seen. Without it, the model the publisher already holds is good enough.
  if (refresh) co_await publisher->invalidate_cached_read_model();
  auto model = co_await publisher->cached_read_model();
  if (!model) co_return std::unexpected(std::move(model.error()));
  co_return count_user_messages(**model);
}

}  // namespace

// Compaction messages can carry the user role but are not user input, so they are left out. A
// model with three user-role messages, one of them from a compaction, counts as 2. The step loop
// compares these counts to notice input that arrived during the turn.
std::uint64_t count_user_messages(const storage::SessionReadModel& model) {
  std::uint64_t count = 0;
  for (const auto& m : model.messages) {
    if (m.message.role == core::llm::LlmRole::User && !context::compaction::is_compaction_message(m.message)) ++count;
  }
  return count;
}

// Each pass of the loop makes one model request. Tool calls lead to another pass, a stop ends the
// turn unless a hook or new user input asks for more, and a prompt that is too long is compacted
// and tried again. `context` and `notes` are plain pointers and must outlive the coroutine;
// `notes` tells the caller whether TurnEnd was already dispatched, even when an error is returned.
support::Awaitable<std::expected<TurnSummary, TurnError>> run_agent_steps(std::string input, TurnContext* context,
                                                                          std::string turn_id,
                                                                          std::shared_ptr<TurnPublisher> publisher,
                                                                          StepLoopNotes* notes) {
  // A. Turn start.
  std::vector<ToolCatalogEntry> catalog;
  // The catalog is filled once, before the first step, and handed to the turn's tool state. Later
  // steps take their tool definitions from that state, not from `context->tools`.
  catalog.reserve(context->tools->size());
  for (const auto& [name, entry] : context->tools->entries()) {
    catalog.push_back(ToolCatalogEntry{entry.definition, entry.capabilities});
  }
  auto hooks = context->hooks;
  // Built once and copied for the two start hooks and each StepStart. The later hooks get a
  // context built afresh at the time they run.
  const HookContext base = hook_context(*context);
  {
    using boost::asio::experimental::awaitable_operators::operator&&;
    // The two hooks run side by side, so neither may count on the other having finished. Both
    // results are in before either is checked, and when both failed the TurnStart error is the one
    // returned.
    auto started = dispatch(hooks, HookEvent::TurnStart, base);
    auto submitted = dispatch(hooks, HookEvent::UserPromptSubmit, base);
    auto both = std::move(started) && std::move(submitted);
    auto [turn_start, prompt_submit] = co_await std::move(both);
    if (!turn_start) co_return std::unexpected(TurnError::extension(std::move(turn_start.error())));
    if (!prompt_submit) co_return std::unexpected(TurnError::extension(std::move(prompt_submit.error())));
  }
  TurnToolState state(std::move(catalog));
  {
    // Sets the baseline for spotting new user messages. A failure here is tolerated and leaves the
    // state's initial count, while the same read at the start of a step ends the turn if it fails.
    auto initial_user_count = current_user_count(publisher, false);
    auto initial = co_await std::move(initial_user_count);
    if (initial) state.user_message_count = *initial;
  }

  while (true) {
    // B. One step.
    if (context->cancel.is_cancelled()) co_return std::unexpected(TurnError::aborted());
    // Cleared per step, so what one step recorded for deduplication does not affect the next.
    state.dedup.clear();

    // Refreshed on each pass because user messages can be stored while the turn runs.
    auto user_count = current_user_count(publisher, true);
    auto counted = co_await std::move(user_count);
    if (!counted) co_return std::unexpected(TurnError::session(std::move(counted.error())));
    const std::uint64_t previous = state.user_message_count;
    const std::uint64_t current = *counted;
    // Only growth counts: from 3 to 5 gives 2. A count that fell from 5 to 2 gives 0, where a
    // plain unsigned subtraction would wrap round to a huge number.
    const auto synced = static_cast<std::uint32_t>(current > previous ? current - previous : 0);
    if (synced > 0) {
      log::debug(kRunnerTarget, "mid-turn user messages synced into context for next step",
                 {{"synced", std::to_string(synced)},
                  {"previous", std::to_string(previous)},
                  {"current", std::to_string(current)}});
    }
    // Taken over even when the count fell. The check before the inbox closes compares against this
    // value, so a message stored after this point is seen there as not yet answered.
    state.user_message_count = current;

    {
      HookContext step_context = base;
      step_context.event_sender = turn_event_sender(*context);
      // Carries the number of user messages that are new since the last count, not the total.
      step_context.message_count = synced;
      auto step_start_hooks = hooks->dispatch_lifecycle(HookEvent::StepStart, std::move(step_context));
      auto step_started = co_await std::move(step_start_hooks);
      if (!step_started) co_return std::unexpected(TurnError::extension(std::move(step_started.error())));
    }

    auto step_request = build_step_request(context, &state, turn_id, publisher);
    auto request = co_await std::move(step_request);
    if (!request) co_return std::unexpected(std::move(request.error()));
    // The provider reads the shared definitions as they are (no copy per step).
    auto definitions = state.shared_exposed_definitions();
    // The messages are moved into the call, so `request` must not be read for them afterwards. The
    // response holds one of three things, handled in turn below: tool calls, a stop or a
    // `TurnError`.
    auto model_stream = stream_model_response(request->provider, std::move(request->messages), std::move(definitions),
                                                   context->cancel, publisher);
    auto response = co_await std::move(model_stream);

    if (auto* calls = std::get_if<ResponseOutcome::ToolCalls>(&response.value)) {
      // C. Tool calls.
      auto message_start = ensure_message_started(publisher, response.message_id, &response.started);
      auto opened = co_await std::move(message_start);
      if (!opened) co_return std::unexpected(TurnError::session(std::move(opened.error())));
      // Stored before the tools run, so the message that asked for the calls precedes their
      // results in the session.
      auto message_store = publisher->publish_durable(completed_message(response));
      auto stored = co_await std::move(message_store);
      if (!stored) co_return std::unexpected(TurnError::session(std::move(stored.error())));
      add_to_output(state.assistant_text, stored_text(*stored));

      auto after_response_hooks = hooks->dispatch_lifecycle(HookEvent::AfterProviderResponse, hook_context(*context));
      auto after = co_await std::move(after_response_hooks);
      if (!after) co_return std::unexpected(TurnError::extension(std::move(after.error())));

      // Checked only when the model asks for tools, so a turn without a pipeline can still finish
      // with a plain answer.
      if (!context->tool_pipeline) {
        co_return std::unexpected(TurnError::tool(core::ToolError::execution("no tool pipeline for this turn")));
      }
      // The step carries raw pointers to the context and to `state` in this frame. That holds
      // because the pipeline is awaited right here, and nothing may keep them beyond that call.
      StepToolCalls step;
      step.context = context;
      step.state = &state;
      step.publisher = publisher;
      step.calls = std::move(calls->calls);
      step.exposed = state.shared_exposed_definitions();
      auto tool_calls = context->tool_pipeline->run_step_tool_calls(std::move(step));
      auto deferred = co_await std::move(tool_calls);
      if (!deferred) co_return std::unexpected(std::move(deferred.error()));
      // Done after the whole batch, as the calls of this step were given the definitions exposed
      // before it. The next pass reads the definitions from `state` again and so can offer the
      // newly activated tools.
      state.activate_deferred_tools(*deferred);
      state.track_repetition();
      auto step_end_hooks = dispatch_step_end(hooks, hook_context(*context));
      co_await std::move(step_end_hooks);
      continue;
    }

    if (auto* stop = std::get_if<ResponseOutcome::Stop>(&response.value)) {
      // D. The model stopped. The step's text joins the turn's output after it is stored,
      // shared with the stored event when it is the whole output so far: a reply is held
      // once by the turn.
      core::SharedText step_text;
      // A stop with neither text nor reasoning stores no message. Text of a message that was never
      // started is not stored here either, but still joins the turn's output below.
      if (response.started && (response.text || !response.thinking.empty())) {
        auto message_store = publisher->publish_durable(completed_message(response));
        auto stored = co_await std::move(message_store);
        if (!stored) co_return std::unexpected(TurnError::session(std::move(stored.error())));
        step_text = stored_text(*stored);
      } else if (response.text) {
        step_text = std::move(*response.text);
        response.text.reset();
      }
      add_to_output(state.assistant_text, step_text);
      auto step_end_hooks = dispatch_step_end(hooks, hook_context(*context));
      co_await std::move(step_end_hooks);

      // The budget is spent only when the hook says yes. With 1 left, a yes runs one more step and
      // leaves 0, and at the next stop the hook is not asked at all.
      if (state.continue_budget > 0) {
        ContinueAfterStopInput ask;
        ask.context = hook_context(*context);
        ask.context.event_sender.reset();
        ask.assistant_text = step_text;
        ask.finish_reason = stop->finish_reason;
        auto continue_hooks = hooks->dispatch_continue_after_stop(std::move(ask));
        auto more = co_await std::move(continue_hooks);
        if (!more) co_return std::unexpected(TurnError::extension(std::move(more.error())));
        if (*more) {
          --state.continue_budget;
          log::debug(kRunnerTarget, "ContinueAfterStop: running one more agent step");
          continue;
        }
      }

      // The last look for injected input: under the inbox's lock, so an inject either lands
      // before it (one more step answers it) or finds the inbox closed (the next turn does).
      auto inbox = turn_inbox(turn_id);
      auto locking_inbox = inbox->lock();
      auto inbox_guard = co_await std::move(locking_inbox);
      auto counting_pending = current_user_count(publisher, true);
      auto pending = co_await std::move(counting_pending);
      if (!pending) co_return std::unexpected(TurnError::session(std::move(pending.error())));
      // For example, a step began with 2 user messages and one was injected while the model
      // answered: 3 is more than 2, so another pass runs. `continue` releases the guard and leaves
      // the inbox open for further input.
      if (*pending > state.user_message_count) {
        log::debug(kRunnerTarget, "pending mid-turn user messages; running one more agent step");
        continue;
      }
      // Closed while the lock is still held. Unlocking first would let a message in after the
      // count, and no step of this turn would answer it.
      inbox->close();
      // Released before the closing hooks, so that an inject need not wait for them to learn that
      // the inbox is closed.
      inbox_guard.unlock();

      auto after_response_hooks = hooks->dispatch_lifecycle(HookEvent::AfterProviderResponse, hook_context(*context));
      auto after = co_await std::move(after_response_hooks);
      if (!after) co_return std::unexpected(TurnError::extension(std::move(after.error())));
      // Set before the dispatch, so a TurnEnd hook that fails is not run again by `run_turn_task`.
      // If the AfterProviderResponse hook above fails, the flag is still false and `run_turn_task`
      // dispatches TurnEnd itself.
      notes->turn_end_dispatched = true;
      auto turn_end_hooks = hooks->dispatch_lifecycle(HookEvent::TurnEnd,
                                                      hook_context_for_turn(*context, input, state.assistant_text));
      auto ended = co_await std::move(turn_end_hooks);
      if (!ended) co_return std::unexpected(TurnError::extension(std::move(ended.error())));
      co_return TurnSummary{std::move(state.assistant_text), std::move(state.tool_results),
                            std::move(stop->finish_reason)};
    }

    // E. The response failed.
    auto error = std::move(std::get<TurnError>(response.value));
    if (!error.is_prompt_too_long()) co_return std::unexpected(std::move(error));
    // Once a reactive compaction has been tried, a further refusal for length ends the turn, so
    // the loop cannot go on compacting and retrying without end.
    if (state.reactive_compaction_attempted) co_return std::unexpected(TurnError::compact_exhausted());
    state.reactive_compaction_attempted = true;

    namespace coord = compaction_coordinator;
    // Rewrites `context->system_prompt` in place, before the context goes into the compaction
    // request.
    auto prompt_refresh = coord::refresh_system_prompt(context->session, context->session_id,
                                                           &context->system_prompt);
    auto refreshed = co_await std::move(prompt_refresh);
    if (!refreshed) co_return std::unexpected(TurnError::storage(std::move(refreshed.error())));
    auto model = co_await publisher->cached_read_model();
    if (!model) co_return std::unexpected(TurnError::session(std::move(model.error())));
    auto seq_read = coord::current_seq(context->session);
    auto seq = co_await std::move(seq_read);
    if (!seq) co_return std::unexpected(TurnError::session(std::move(seq.error())));
    StepRequestContext step = step_conversation(**model);
    // Gives up this frame's hold on the read model, so it is not kept in memory through the
    // compaction. `model` must not be dereferenced after this.
    model->reset();
    StepToolContext tools = compaction_tools(state);
    coord::AutoCompactRequest compact_request;
    compact_request.session = context->session;
    compact_request.turn_id = turn_id;
    compact_request.turn_context = context;
    // `step` and `tools` are locals passed by pointer, which is sound only because the compaction
    // is awaited within this pass.
    compact_request.request_context = &step;
    compact_request.tool_context = &tools;
    compact_request.publisher = publisher;
    compact_request.base_event_seq = *seq;
    compact_request.enabled = true;
    // The provider has already refused the prompt as too long, so compaction is demanded here, not
    // merely allowed.
    compact_request.force = true;
    compact_request.trigger = CompactTrigger::ReactivePromptTooLong;
    auto auto_compaction = coord::auto_compact(std::move(compact_request));
    auto compacted = co_await std::move(auto_compaction);
    if (!compacted) co_return std::unexpected(TurnError::storage(std::move(compacted.error())));
    // Without a compaction the next request would run into the same limit, so the turn ends. After
    // a successful one the loop starts over, with a new cancel check and a refreshed model.
    if (!compacted->compacted) co_return std::unexpected(TurnError::compact_exhausted());
  }
}

// Takes the model by value, so the appends below do not change the list being walked. It stops at
// the first failed append and keeps what was stored: with three open calls and a failure on the
// second, one result is stored and the caller gets the error, not the count.
support::Awaitable<std::expected<std::size_t, core::StorageError>> settle_interrupted_tool_calls(
    std::shared_ptr<Session> session, storage::SessionReadModel model, std::optional<std::string> turn_id) {
  std::size_t settled = 0;
  for (auto& [call_id, tool_name] : model.unresolved_tool_calls()) {
    auto result = pipeline::failure_hint(call_id, tool_name, core::ToolError::execution(std::string(pipeline::kInterruptedText)),
                                         std::chrono::nanoseconds(0));
    core::payload::ToolCallCompleted completed{call_id, tool_name, std::move(result), std::string(), std::nullopt};
    auto appending = session->append_payload(std::move(completed), turn_id);
    auto stored = co_await std::move(appending);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    ++settled;
  }
  co_return settled;
}

namespace {

// After an abort: one interrupted result per call left without one, then the note.
support::Awaitable<void> settle_aborted_turn(std::shared_ptr<Session> session, std::string turn_id) {
  // Read straight from the session, as the publisher is already released. The ingress worker has
  // ended too, so tool results it stored from the queue count as settled.
  auto model = co_await session->read_model();
  if (!model) {
    log::warn(kSessionTarget, "failed to read session state after abort",
              {{"session_id", session->id()}, {"turn_id", turn_id}, {"error", model.error().to_string()}});
  } else {
    auto interrupted_settle = settle_interrupted_tool_calls(session, std::move(*model), turn_id);
    auto settled = co_await std::move(interrupted_settle);
    if (!settled) {
      log::warn(kSessionTarget, "failed to settle pending tool calls after abort",
                {{"session_id", session->id()}, {"turn_id", turn_id}, {"error", settled.error().to_string()}});
    }
  }
  // Written even when the read or the settling above failed, and after the results, so the note
  // follows the calls it refers to.
  auto abort_note = session->append_payload(core::payload::TurnAbortedContext{}, turn_id);
  auto noted = co_await std::move(abort_note);
  if (!noted) {
    log::warn(kSessionTarget, "failed to write turn-aborted provider context",
              {{"session_id", session->id()}, {"turn_id", turn_id}, {"error", noted.error().to_string()}});
  }
}

}  // namespace

// Runs the turn from start to finish and owns its context. The order matters: the worker starts
// before the loop and is joined before the closing events are stored, and the completion is sent
// only after that, so whoever waits on the handle finds the end of the turn already written unless
// its append failed.
support::Awaitable<void> run_turn_task(TurnContext context, std::string input, std::string turn_id,
                                       support::CancellationToken cancel,
                                       support::OneshotSender<TurnCompletion> completion) {
  auto session = context.session;
  auto publisher = std::make_shared<TurnPublisher>(session, turn_id);
  auto queue = make_turn_event_queue();
  auto sender = std::move(queue.sender);
  auto worker = support::spawn_named("turn_event_ingress",
                                     run_ingress_worker(std::move(queue.receiver), std::move(queue.board), publisher));
  // Set before the loop starts, because the StepStart contexts take the sender from here.
  context.event_sender->set(sender);

  StepLoopNotes notes;
  auto inbox = turn_inbox(turn_id);
  // The loop gets pointers to `context` and `notes`, both in this frame, which stays alive while
  // the loop is awaited.
  auto agent_steps = run_agent_steps(input, &context, turn_id, publisher, &notes);
  auto result = co_await std::move(agent_steps);
  {
    // However the loop ended, it reads no more input: what arrives now waits for the next turn.
    auto locking_inbox = inbox->lock();
    auto inbox_guard = co_await std::move(locking_inbox);
    inbox->close();
  }

  if (!result && !notes.turn_end_dispatched) {
    // The loop failed before its own `turn_end`: the turn still gets exactly one.
    auto turn_end_hooks = context.hooks->dispatch_lifecycle(HookEvent::TurnEnd, hook_context(context));
    auto ended = co_await std::move(turn_end_hooks);
    if (!ended) {
      log::warn(kRunnerTarget, "TurnEnd lifecycle hook failed after turn error", {{"error", ended.error().to_string()}});
    }
  }

  // Taken out of the context before the queue is ended, so nobody picks up a sender that would
  // refuse their events.
  context.event_sender->set(nullptr);
  // The turn's end is stored now, not when the last copy of the sender goes: a background
  // hook of the turn may hold one for as long as it runs.
  sender->finish();
  sender.reset();
  // Waits until the worker has handled what was queued before the end marker. Without this, queued
  // events could land after TurnCompleted, and the flags read next could miss an error still in
  // the queue.
  auto joined = co_await worker.join();
  if (!joined) log::error(kPublishTarget, "turn event ingress worker panicked", {{"panic", joined.error().message()}});

  const bool error_reported = publisher->error_reported();
  const bool error_stored = publisher->error_stored();
  publisher.reset();

  std::string finish_reason;
  if (result) {
    // Copied, not moved, because `result` goes whole into the completion at the end.
    finish_reason = result->finish_reason;
  } else if (result.error().is_aborted()) {
    finish_reason = "aborted";
  } else {
    finish_reason = "error";
  }

  // An abort is not stored as an error: its open tool calls are settled and the abort note is
  // written instead.
  if (!result && result.error().is_aborted()) {
    auto abort_settle = settle_aborted_turn(session, turn_id);
    co_await std::move(abort_settle);
  } else if (!result && !error_stored) {
    // Stored even when only a live notice went out earlier, so a replayed session shows why
    // the turn failed; a failure already stored (a model's error event) is not stored twice.
    core::payload::ErrorOccurred error{core::kInternalErrorCode, result.error().to_string(), false};
    auto error_store = session->append_payload(std::move(error), turn_id);
    auto stored = co_await std::move(error_store);
    if (!stored) {
      log::error(kSessionTarget, "CRITICAL: failed to persist ErrorOccurred; session may need stale repair on restart",
                 {{"session_id", session->id()}, {"turn_id", turn_id}, {"error", stored.error().to_string()}});
    }
  }

  // Appended for each outcome, after the error or abort events, so it closes the turn. If the
  // append fails, the failure is logged and the live notice and the completion still go out.
  auto completion_store = session->append_payload(core::payload::TurnCompleted{finish_reason}, turn_id);
  auto closed = co_await std::move(completion_store);
  if (!closed) {
    log::error(kSessionTarget, "CRITICAL: failed to persist TurnCompleted; session may need stale repair on restart",
               {{"session_id", session->id()}, {"turn_id", turn_id}, {"error", closed.error().to_string()}});
  }
  session->publish_transient(core::payload::AgentRunCompleted{finish_reason}, turn_id);
  // The stored events and the read models share the answer's text from here on.
  if (session->live()) session->live()->streaming_text->clear();
  // The token is shared with the turn's context, so work of the turn that still listens to it is
  // told to stop. The result and finish reason are settled by now, so this cannot turn a finished
  // turn into an aborted one.
  cancel.cancel();
  (void)completion.send(TurnCompletion{std::move(result), error_reported});
  // What the turn used on the way (the pieces of its streamed answer, its requests) is free
  // now: the heap hands those pages back.
  support::release_free_heap();
}

TurnHandle spawn_turn(TurnContext context, std::string input, std::string turn_id) {
  // Copied before the context is moved into the task; the task and the handle then share one
  // token.
  auto cancel = context.cancel;
  auto [tx, rx] = support::oneshot<TurnCompletion>();
  // The turn id is copied here because the handle takes the original below. The task holds the
  // sending end of the completion and the handle the receiving end.
  auto task = support::spawn_named("turn", run_turn_task(std::move(context), std::move(input), turn_id, cancel,
                                                         std::move(tx)));
  auto abort = task.abort_handle();
  return TurnHandle{std::move(turn_id), std::move(task), std::move(cancel), std::move(abort), std::move(rx)};
}

// Takes the handle by value, so the coroutine owns the receiver for as long as it waits. If the
// task goes away without sending, for instance after a hard abort, the receive fails and the
// caller gets `TurnDropped`.
support::Awaitable<std::expected<TurnCompletion, TurnDropped>> TurnHandle::wait(TurnHandle handle) {
  auto completion_wait = handle.completion.recv();
  auto received = co_await std::move(completion_wait);
  if (!received) co_return std::unexpected(TurnDropped{});
  co_return std::move(*received);
}

}  // namespace quorvane::session
