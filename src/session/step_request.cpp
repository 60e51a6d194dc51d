// Assembling one step's model request.
#include "session/step_request.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ai/provider.hpp"
#include "context/compaction/assemble.hpp"
#include "context/prompt_engine/prompt_engine.hpp"
#include "context/text.hpp"
#include "core/llm/prepare.hpp"
#include "log/log.hpp"
#include "session/compact.hpp"
#include "session/compaction_coordinator.hpp"
#include "session/turn_context.hpp"
#include "session/turn_publish.hpp"
#include "session/turn_tool_state.hpp"

namespace quorvane::session {

namespace {

// Builds the message list for one model call. The system prompt is refreshed, the conversation is
// copied from the read model, and a token estimate decides whether compaction is requested. The
// compaction step then returns the messages to send, which are joined behind the system prompt and
// normalized, followed by a reminder when a tool call keeps repeating. Provider request hooks come
// last and may block the call or replace the whole list. Token sums saturate instead of wrapping,
// so a huge conversation cannot look small.
constexpr const char* kStepRequestTarget = "quorvane_session::turn_runner";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// A finite double to an unsigned number: negative gives 0, too large the largest value.
std::uint64_t to_u64(double value) {
  // Written as a negated comparison so that NaN also gives 0.
  if (!(value > 0)) return 0;
  // The literal rounds to 2^64 as a double. Converting a value that large to an unsigned 64-bit
  // integer is undefined, so it has to be caught before the cast.
  if (value >= 18446744073709551615.0) return kMax;
  return static_cast<std::uint64_t>(value);
}

std::uint64_t message_tokens(const core::llm::LlmMessage& m) { return context::estimate_message_tokens(m.content); }

// The token sizes of the conversation's exchanges, each beginning with a user message.
std::vector<std::uint64_t> exchange_segments(const std::vector<core::llm::LlmMessage>& conversation) {
  std::vector<std::uint64_t> segments;
  std::uint64_t running = 0;
  for (const auto& m : conversation) {
    // A user message closes the running exchange only if it has tokens, so no empty segment is
    // stored. Sizes 10 (user), 20 (assistant) and 5 (user) give segments 30 and 5. Messages ahead
    // of the first user message form a segment of their own.
    if (m.role == core::llm::LlmRole::User && running > 0) {
      segments.push_back(running);
      running = 0;
    }
    running = saturating_add(running, message_tokens(m));
  }
  if (running > 0) segments.push_back(running);
  return segments;
}

}  // namespace

StepRequestContext step_conversation(const storage::SessionReadModel& model) {
  StepRequestContext step;
  step.context_messages.reserve(model.context_messages.size());
  for (const auto& m : model.context_messages) step.context_messages.push_back(m.message);
  step.messages.reserve(model.messages.size());
  for (const auto& m : model.messages) step.messages.push_back(m.message);
  return step;
}

StepToolContext compaction_tools(const TurnToolState& state) {
  StepToolContext tools;
  for (const auto& entry : state.catalog()) {
    ToolEntry tool{entry.definition.name, std::nullopt};
    // The extension part is set when either group is present; a tool with neither keeps an empty
    // one, even if it has other capabilities.
    if (entry.capabilities && (entry.capabilities->deferred_group || entry.capabilities->discovery_group)) {
      tool.extension = ToolExtensionPart{entry.capabilities->deferred_group, entry.capabilities->discovery_group};
    }
    tools.tools.push_back(std::move(tool));
  }
  tools.loaded_deferred = state.activated_tools();
  return tools;
}

CompactionEstimate compaction_wanted(std::uint64_t system_prompt_chars,
                                     const std::vector<core::llm::LlmMessage>& conversation,
                                     const core::config::RuntimeConfig& settings, std::uint64_t context_limit,
                                     std::uint64_t output_reserve) {
  CompactionEstimate out;
  // Four characters count as one token, rounded up, so 10 characters give 3. An empty prompt still
  // counts as 1.
  std::uint64_t system_tokens = (system_prompt_chars / 4) + (system_prompt_chars % 4 != 0 ? 1 : 0);
  if (system_tokens == 0) system_tokens = 1;
  std::uint64_t sum = system_tokens;
  for (const auto& m : conversation) sum = saturating_add(sum, message_tokens(m));
  // Adds a margin of one third, rounded up: a sum of 100 becomes 400, then 134. From 2^62 on,
  // multiplying by 4 would wrap, so the largest value is used.
  const std::uint64_t quadrupled = sum >= (std::uint64_t{1} << 62) ? kMax : sum * 4;
  out.estimate = quadrupled / 3 + (quadrupled % 3 != 0 ? 1 : 0);

  double share = settings.compact_threshold_percent;
  // A percentage that is NaN or infinite is read as 100 before clamping, because NaN would pass
  // through the clamp. With 80 percent and a limit of 200000 the threshold is 160000.
  if (!std::isfinite(share)) share = 100.0;
  share = std::clamp(share, 0.0, 100.0);
  out.threshold = to_u64(std::floor(share * static_cast<double>(context_limit) / 100.0));

  // Reaching the threshold is enough by itself, and growth is then left uncomputed. A threshold of
  // 0 makes every conversation qualify.
  if (out.estimate >= out.threshold) {
    out.wanted = true;
    return out;
  }
  if (!settings.predictive_compact_enabled) return out;
  const std::uint64_t baseline = settings.predictive_compact_baseline_growth_tokens;
  auto segments = exchange_segments(conversation);
  if (segments.empty()) {
    out.growth = baseline;
  } else {
    double average = static_cast<double>(segments.front());
    // Later exchanges weigh more: segments 100, 200 and 300 give 140, then 204. The growth is the
    // largest of this average, the last segment and the baseline, here 300 if the baseline is
    // lower.
    for (std::size_t i = 1; i < segments.size(); ++i) average = 0.6 * average + 0.4 * static_cast<double>(segments[i]);
    if (segments.size() >= 2) average = std::round(average);
    out.growth = std::max(baseline, std::max(segments.back(), to_u64(average)));
  }
  // The reserve can exceed the limit, and the unsigned subtraction would then wrap, so the room is
  // 0 in that case.
  const std::uint64_t room = output_reserve >= context_limit ? 0 : context_limit - output_reserve;
  // Asks whether the next exchange would cross the nearer bound. With room 136000 and threshold
  // 160000, an estimate of 130000 and growth of 8000 reach 138000, so compaction is wanted early.
  out.wanted = saturating_add(out.estimate, out.growth) >= std::min(room, out.threshold);
  return out;
}

std::optional<std::string> repetition_reminder(std::uint32_t repeat_count, const std::optional<std::string>& signature) {
  // Only these exact counts give a reminder, in rising severity; counts between them and above 8
  // give none.
  if (repeat_count != 3 && repeat_count != 5 && repeat_count != 8) return std::nullopt;
  if (repeat_count == 3) {
    return std::string(
        "<system-reminder>You appear to be repeating the same tool call across multiple steps. Consider trying a "
        "different approach.</system-reminder>");
  }
  const std::string text = signature.value_or("");
  // Splits at the first colon only, since the arguments may contain more of them. Without a colon
  // the whole text is the tool name and the arguments read as "{}".
  const auto colon = text.find(':');
  const std::string tool = colon == std::string::npos ? text : text.substr(0, colon);
  const std::string arguments = colon == std::string::npos ? "{}" : text.substr(colon + 1);
  if (repeat_count == 5) {
    return fmt::format(
        "<system-reminder>Warning: you have called `{}` with identical arguments {} times in recent steps. Vary your "
        "strategy.</system-reminder>",
        tool, repeat_count);
  }
  return fmt::format(
      "<system-reminder>Critical: `{}` has been invoked {} consecutive times with the same arguments: {}. Stop "
      "repeating this call and change your approach.</system-reminder>",
      tool, repeat_count, arguments);
}

support::Awaitable<std::expected<StepRequest, TurnError>> build_step_request(TurnContext* context,
                                                                             TurnToolState* state,
                                                                             std::string turn_id,
                                                                             std::shared_ptr<TurnPublisher> publisher) {
  auto session = context->session;
  namespace coord = compaction_coordinator;

  // Runs first because it is given the context's prompt by pointer, and that prompt is both
  // measured for the estimate and sent below.
  auto prompt_refresh = coord::refresh_system_prompt(session, context->session_id, &context->system_prompt);
  auto refreshed = co_await std::move(prompt_refresh);
  if (!refreshed) co_return std::unexpected(TurnError::storage(std::move(refreshed.error())));

  auto model = co_await publisher->cached_read_model();
  if (!model) co_return std::unexpected(TurnError::session(std::move(model.error())));

  StepRequestContext step = step_conversation(**model);
  // The conversation is copied out; the shared model is not held across the appends below.
  auto read_model = std::move(*model);

  {
    auto contribution_gather = coord::gather_compact_contributions(
        session, step.context_messages.size() + step.messages.size(), CompactTrigger::AutoThreshold);
    auto contributions = co_await std::move(contribution_gather);
    (void)contributions;
  }

  auto conversation = compact::collect_conversation_messages(step);
  const auto& settings = context->settings ? *context->settings : *session->settings();
  bool wanted = false;
  bool allowed = false;
  if (settings.compact_auto_enabled) {
    const auto limits = context->provider->model();
    const auto estimate = compaction_wanted(context::char_count(context->system_prompt), conversation, settings,
                                            limits.context_limit, limits.max_tokens);
    wanted = estimate.wanted;
    // The breaker is consulted only when compaction is wanted, and it can still refuse it.
    if (wanted) allowed = session->with_breaker([](CompactCircuitBreaker& b) { return b.allow_compaction(); });
  }
  // Drops the copied messages, which served only the estimate, before the awaits that follow.
  conversation.clear();

  std::uint64_t cursor = 0;
  // The sequence number is read only when compaction is wanted; otherwise the base stays 0 and the
  // request below is disabled.
  if (wanted) {
    auto seq_read = coord::current_seq(session);
    auto seq = co_await std::move(seq_read);
    if (!seq) co_return std::unexpected(TurnError::session(std::move(seq.error())));
    cursor = *seq;
  }

  auto tools = compaction_tools(*state);
  coord::AutoCompactRequest compact_request;
  compact_request.session = session;
  compact_request.turn_id = turn_id;
  compact_request.turn_context = context;
  // The request points at locals of this coroutine, so they have to stay alive until the
  // compaction has been awaited.
  compact_request.request_context = &step;
  compact_request.tool_context = &tools;
  compact_request.publisher = publisher;
  compact_request.base_event_seq = cursor;
  // The call is made even when disabled, because its result supplies the conversation messages in
  // either case.
  compact_request.enabled = wanted && allowed;
  compact_request.trigger = CompactTrigger::AutoThreshold;
  read_model.reset();
  auto auto_compaction = coord::auto_compact(std::move(compact_request));
  auto compacted = co_await std::move(auto_compaction);
  if (!compacted) co_return std::unexpected(TurnError::storage(std::move(compacted.error())));

  auto messages = context::prompt_engine::split_system_prompt(context->system_prompt);
  messages.reserve(messages.size() + compacted->messages.size() + 1);
  for (auto& m : compacted->messages) messages.push_back(std::move(m));
  messages = core::llm::normalize_messages(std::move(messages));

  // Added after normalization, so it stays a separate last message. It goes only into this
  // request's list and is not appended to the session.
  if (auto reminder = repetition_reminder(state->repeat_count, state->last_call_signature)) {
    log::debug(kStepRequestTarget, "injecting tool deduplication system-reminder");
    messages.push_back(core::llm::LlmMessage::text(core::llm::LlmRole::User, std::move(*reminder)));
  }

  if (!context->hooks->has_provider_request_handlers()) co_return StepRequest{std::move(messages), context->provider};

  ProviderHookInput hook_input;
  hook_input.context = hook_context(*context);
  hook_input.context.session_store_dir = context->storage_dir;
  // Copied, because the list is still sent as it is when the hooks neither block nor replace it.
  hook_input.messages = messages;
  auto before_request_hooks = context->hooks->dispatch_before_provider_request(std::move(hook_input));
  auto hooked = co_await std::move(before_request_hooks);
  if (!hooked) co_return std::unexpected(TurnError::extension(std::move(hooked.error())));
  if (auto* block = std::get_if<ProviderHookOutcome::Block>(&hooked->value)) {
    co_return std::unexpected(TurnError::provider_blocked(std::move(block->reason)));
  }
  if (auto* replace = std::get_if<ProviderHookOutcome::ReplaceMessages>(&hooked->value)) {
    log::debug(kStepRequestTarget, "BeforeProviderRequest ReplaceMessages applies only to this LLM request (not durable)",
               {{"message_count", std::to_string(replace->messages.size())}});
    // The replacement takes the place of the whole list, system prompt and reminder included, so
    // it is normalized again.
    messages = core::llm::normalize_messages(std::move(replace->messages));
  }

  co_return StepRequest{std::move(messages), context->provider};
}

}  // namespace quorvane::session
