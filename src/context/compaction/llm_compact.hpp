// The model-backed compaction run: decides whether to compact, asks the model for the
// nine-section summary with a bounded number of attempts, drops the oldest message groups
// when the model reports the request too long, quotes contract violations back, and falls
// back to the deterministic summary when the model cannot deliver.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "context/compaction/assemble.hpp"
#include "context/compaction/compact_error.hpp"

namespace quorvane::ai {
class LlmProvider;
}

namespace quorvane::context::compaction {

/// How compaction reaches the model: one complete reply text per call.
class CompactLlmClient {
 public:
  virtual ~CompactLlmClient() = default;
  /// Sends the request messages (no tools) and yields the whole reply text.
  virtual boost::asio::awaitable<std::expected<std::string, CompactError>> complete(
      std::vector<LlmMessage> messages) = 0;
};

/// A client over a provider: concatenates text deltas until the stop event or stream end.
std::unique_ptr<CompactLlmClient> provider_compact_client(std::shared_ptr<ai::LlmProvider> provider);

/// The settings compaction reads.
struct CompactSettings {
  std::uint64_t keep_recent_turns = 1;
  std::uint64_t max_output_tokens = 20000;
  std::uint8_t max_retry_attempts = 3;
};

/// The inputs of one compaction run.
struct CompactRequest {
  std::optional<std::uint64_t> keep_recent_turns;
  bool enabled = true;
  bool use_llm = true;
  std::vector<LlmMessage> messages;
  CompactExtras extras;
  CompactSettings settings;
  std::vector<std::string> custom_instructions;
  std::unique_ptr<CompactLlmClient> model;
  std::optional<std::string> system_prompt;
};

/// The outcome of a compaction run.
struct CompactOutcome {
  struct Compacted {
    std::vector<LlmMessage> messages;
    CompactResult result;
    bool model_unavailable = false;
  };
  struct NotApplied {
    std::vector<LlmMessage> messages;
  };
  struct Skipped {
    std::vector<LlmMessage> messages;
  };
  std::variant<Compacted, NotApplied, Skipped> value;
};

/// (start, end) index pairs of the message groups: each starts at index 0 or a user message.
std::vector<std::pair<std::size_t, std::size_t>> turn_groups(const std::vector<LlmMessage>& messages);

/// The compaction prompt with its placeholders filled.
std::string fill_compact_template(const std::optional<std::string>& previous_summary,
                                  const std::vector<std::string>& custom_instructions,
                                  const std::optional<std::string>& contract_repair, std::uint64_t output_token_cap);

/// Runs one compaction; never fails (model trouble ends in the deterministic fallback).
boost::asio::awaitable<CompactOutcome> llm_compact(CompactRequest request);

}  // namespace quorvane::context::compaction
