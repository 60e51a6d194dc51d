// The compaction attempt loop and its fallback.
#include "context/compaction/llm_compact.hpp"

#include <fmt/format.h>

#include "ai/provider.hpp"
#include "context/compaction/parse.hpp"
#include "context/compaction/texts.hpp"
#include "context/text.hpp"
#include "core/tool_result.hpp"
#include "log/log.hpp"
#include "support/async.hpp"

namespace quorvane::context::compaction {
namespace {

using core::llm::LlmRole;

// The search resumes behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. The placeholder must not be empty, or the loop would never end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// An overflow is recognised either by the typed error kind or, for errors that carry it only in
// their wording, by the phrases in the error text.
bool is_overflow(const CompactError& error) {
  if (const auto* llm = std::get_if<CompactError::Llm>(&error.value)) {
    if (llm->error.kind == core::LlmError::Kind::PromptTooLong) return true;
  }
  return is_context_overflow_error(error.to_string());
}

// Collects a provider's event stream into one string, so that the attempt loop deals with whole
// replies only.
class ProviderCompactClient final : public CompactLlmClient {
 public:
  explicit ProviderCompactClient(std::shared_ptr<ai::LlmProvider> provider) : provider_(std::move(provider)) {}

  boost::asio::awaitable<std::expected<std::string, CompactError>> complete(std::vector<LlmMessage> messages) override {
    auto started = provider_->stream(std::move(messages), {});
    if (!started) co_return std::unexpected(CompactError{CompactError::Llm{started.error()}});
    auto receiver = std::move(*started);
    std::string text;
    while (true) {
      auto next = receiver.recv();
      auto event = co_await std::move(next);
      // A stream that ends without a stop event still counts as a reply with the text received so
      // far. An error event, by contrast, discards the partial text.
      if (!event) break;
      if (const auto* delta = event->get_if<ai::LlmEvent::TextDelta>()) {
        text.append(delta->text);
      } else if (event->is<ai::LlmEvent::Stop>()) {
        break;
      } else if (const auto* error = event->get_if<ai::LlmEvent::Error>()) {
        co_return std::unexpected(CompactError{CompactError::Llm{core::LlmError::stream_parse(error->message)}});
      }
    }
    co_return text;
  }

 private:
  std::shared_ptr<ai::LlmProvider> provider_;
};

// The instructions go last, as a user message after the history, with the optional system prompt
// in front. Each attempt rebuilds the list, since the history and the repair note can change
// between attempts.
std::vector<LlmMessage> build_request(const CompactRequest& req, const std::vector<LlmMessage>& messages,
                                      const std::optional<std::string>& previous_summary,
                                      const std::optional<std::string>& contract_repair) {
  std::vector<LlmMessage> out;
  if (req.system_prompt && !is_blank(*req.system_prompt))
    out.push_back(LlmMessage::text(LlmRole::System, *req.system_prompt));
  out.insert(out.end(), messages.begin(), messages.end());
  auto filled = fill_compact_template(previous_summary, req.custom_instructions, contract_repair,
                                      req.settings.max_output_tokens);
  out.push_back(LlmMessage::text(LlmRole::User, request_wrapper(filled)));
  return out;
}

// Prepares again from the untouched req.messages, so callers must not have moved them out. When
// there is nothing to compact, the caller gets the original conversation back as skipped.
CompactOutcome fallback(const CompactRequest& req, std::uint64_t keep, bool model_unavailable) {
  auto result = deterministic_compact_summary(req.messages, req.system_prompt, req.extras, keep);
  if (!result) return CompactOutcome{CompactOutcome::Skipped{req.messages}};
  std::vector<LlmMessage> messages = result->summary_messages;
  messages.insert(messages.end(), result->kept_messages.begin(), result->kept_messages.end());
  return CompactOutcome{CompactOutcome::Compacted{std::move(messages), std::move(*result), model_unavailable}};
}

}  // namespace

std::string CompactError::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Llm>) return "compact llm error: " + v.error.to_string();
        else if constexpr (std::is_same_v<T, Skipped>)
          return fmt::format("compact skipped: {}", skip_reason_name(v.reason));
        else return "compact parse error: " + v.message;
      },
      value);
}

std::unique_ptr<CompactLlmClient> provider_compact_client(std::shared_ptr<ai::LlmProvider> provider) {
  return std::make_unique<ProviderCompactClient>(std::move(provider));
}

// Splits the messages into half-open index ranges, each starting at a user message, with index 0
// always starting one. The end is provisionally the list's size until the next group corrects it:
// user, assistant, user, user gives {0,2}, {2,3} and {3,4}.
std::vector<std::pair<std::size_t, std::size_t>> turn_groups(const std::vector<LlmMessage>& messages) {
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i == 0 || messages[i].role == LlmRole::User) {
      if (!groups.empty()) groups.back().second = i;
      groups.emplace_back(i, messages.size());
    }
  }
  return groups;
}

// Each optional block becomes an empty string when it has no content, so its placeholder does not
// stay in the prompt.
std::string fill_compact_template(const std::optional<std::string>& previous_summary,
                                  const std::vector<std::string>& custom_instructions,
                                  const std::optional<std::string>& contract_repair, std::uint64_t output_token_cap) {
  std::string t(kCompactPromptTemplate);
  std::string incremental;
  if (previous_summary) {
    incremental = std::string(kIncrementalModeBlock);
    replace_all(incremental, "{{PREVIOUS_SUMMARY}}", trim(*previous_summary));
  }
  replace_all(t, "{{INCREMENTAL_MODE}}", trim(incremental));
  std::vector<std::string> kept;
  // Blank instructions are filtered out first, so a list of only blanks produces no instruction
  // block at all.
  for (const auto& i : custom_instructions)
    if (!is_blank(i)) kept.emplace_back(trim(i));
  replace_all(t, "{{CUSTOM_INSTRUCTIONS}}", kept.empty() ? std::string() : std::string(trim(custom_instructions_block(kept))));
  std::string repair;
  if (contract_repair && !is_blank(*contract_repair)) repair = std::string(trim(contract_repair_block(*contract_repair)));
  replace_all(t, "{{CONTRACT_REPAIR}}", repair);
  // A cap of 0 is written as 1, so the prompt does not ask for zero tokens.
  replace_all(t, "{{COMPACT_OUTPUT_TOKEN_CAP}}", std::to_string(output_token_cap == 0 ? 1 : output_token_cap));
  replace_all(t, "{{RUNTIME_CONTEXT}}", "");
  return t;
}

// Tries the model first and falls back to the deterministic summary when the attempts fail. The
// request is taken by value, so its data lives in the coroutine across suspensions. With both
// enabled and use_llm set, model must be non-null.
boost::asio::awaitable<CompactOutcome> llm_compact(CompactRequest req) {
  if (!req.enabled) {
    req.model.reset();
    co_return CompactOutcome{CompactOutcome::NotApplied{std::move(req.messages)}};
  }
  // The value in the request overrides the one in the settings.
  std::uint64_t keep = req.keep_recent_turns.value_or(req.settings.keep_recent_turns);
  if (!req.use_llm) co_return fallback(req, keep, true);

  auto prepared = prepare_compaction(req.messages, req.system_prompt, keep);
  if (!prepared) co_return CompactOutcome{CompactOutcome::Skipped{std::move(req.messages)}};

  std::uint8_t attempts = 0;
  // A setting of 0 still allows one attempt.
  std::uint8_t max_attempts = req.settings.max_retry_attempts == 0 ? 1 : req.settings.max_retry_attempts;
  std::size_t dropped_groups = 0;
  std::optional<std::string> contract_repair;
  std::optional<CompactError> last_error;
  auto groups = turn_groups(prepared->request_messages);

  // Only received replies count as attempts; overflow retries are bounded separately by the number
  // of dropped groups. With two attempts allowed, the model is called at most five times: two
  // replies plus three overflows.
  while (attempts < max_attempts) {
    std::vector<LlmMessage> messages;
    if (dropped_groups == 0) {
      messages = prepared->request_messages;
    } else {
      if (dropped_groups >= groups.size()) break;
      // Drops the oldest groups from the request copy only; the kept messages and the removed
      // count stay as prepared. With groups starting at 0, 2 and 3, two dropped groups leave the
      // messages from index 3 on.
      messages.assign(prepared->request_messages.begin() + static_cast<std::ptrdiff_t>(groups[dropped_groups].first),
                      prepared->request_messages.end());
    }
    auto request = build_request(req, messages, prepared->previous_summary, contract_repair);
    auto pending = req.model->complete(std::move(request));
    auto reply = co_await std::move(pending);
    if (reply) {
      ++attempts;
      auto validated = validate_summary_sections(*reply);
      if (!validated) {
        // The reason for the rejection goes into the next prompt as a repair note, and stays there
        // if that request then overflows.
        contract_repair = validated.error();
        last_error = CompactError{CompactError::Parse{validated.error()}};
        continue;
      }
      auto result = parse_compact_response(redact_runtime_ids(*validated), prepared->kept_messages,
                                           prepared->pre_tokens, prepared->messages_removed, req.system_prompt,
                                           req.extras);
      std::vector<LlmMessage> compacted = result.summary_messages;
      compacted.insert(compacted.end(), result.kept_messages.begin(), result.kept_messages.end());
      co_return CompactOutcome{CompactOutcome::Compacted{std::move(compacted), std::move(result), false}};
    }
    auto error = std::move(reply.error());
    if (is_overflow(error)) {
      auto n = dropped_groups + 1;
      // At most three groups are dropped, and at least one must remain: with three groups the
      // limit is two.
      if (n <= 3 && n < groups.size()) {
        dropped_groups = n;
        last_error = std::move(error);
        continue;
      }
    }
    // Any other model error, or an overflow with nothing left to drop, ends the loop without using
    // the remaining attempts.
    last_error = std::move(error);
    break;
  }

  if (!last_error) last_error = CompactError{CompactError::Parse{"compact response did not contain a summary"}};
  log::warn("quorvane_context::compaction", "LLM compact failed, falling back to deterministic",
            {{"error", last_error->to_string()}});
  // The last error decides: a model error marks the model as unavailable, while a reply with
  // invalid sections shows that it did answer.
  bool unavailable = std::holds_alternative<CompactError::Llm>(last_error->value);
  co_return fallback(req, keep, unavailable);
}

}  // namespace quorvane::context::compaction
