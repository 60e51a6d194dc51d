// Recognising identical tool calls within one step, and the limit on a call's argument text.
// Every prepared call gets a call key: the tool name, a colon and its arguments as compact
// JSON with the members of every object in byte order. A later call of the step with a key
// already registered becomes a duplicate: it does not run, and receives a copy of the first
// call's final result (under its own call id) through a one-value result cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "support/async/awaitable.hpp"

namespace quorvane::core {
struct ToolResult;  // core/tool_result.hpp
}

namespace quorvane::session::pipeline {

/// The largest argument text a tool call may have, in bytes (4 MiB).
inline constexpr std::size_t kToolArgumentLimitBytes = 4'194'304;

/// Nothing when `length` bytes are within the limit; otherwise the stream-parse error
/// "tool call arguments exceed limit (4194304 bytes)".
std::expected<void, core::LlmError> check_argument_size(std::size_t length);

/// A deep copy of `arguments` whose objects hold their members in byte order of the keys.
nlohmann::json canonicalize_arguments(const nlohmann::json& arguments);

/// The call key: "{tool}:{canonical arguments as compact JSON}".
std::string call_key(std::string_view tool_name, const nlohmann::json& arguments);

namespace detail {
struct ResultCellState;
}

/// The writing end of a result cell; dropping it without a value closes the cell.
class ResultSender {
 public:
  ResultSender() = default;
  explicit ResultSender(std::shared_ptr<detail::ResultCellState> state) : state_(std::move(state)) {}
  ResultSender(ResultSender&&) noexcept = default;
  ResultSender& operator=(ResultSender&& other) noexcept;
  ResultSender(const ResultSender&) = delete;
  ResultSender& operator=(const ResultSender&) = delete;
  ~ResultSender();

  /// Stores `result` (replacing an earlier value) and wakes every subscription; false when
  /// the cell has no subscription (nothing is stored then).
  bool store(const core::ToolResult& result);

 private:
  void close();
  std::shared_ptr<detail::ResultCellState> state_;
};

/// One reading end of a result cell.
class ResultSubscription {
 public:
  ResultSubscription() = default;
  explicit ResultSubscription(std::shared_ptr<detail::ResultCellState> state);
  ResultSubscription(ResultSubscription&& other) noexcept : state_(std::move(other.state_)) {}
  ResultSubscription& operator=(ResultSubscription&& other) noexcept;
  ResultSubscription(const ResultSubscription&) = delete;
  ResultSubscription& operator=(const ResultSubscription&) = delete;
  ~ResultSubscription();

  /// Another subscription to the same cell.
  ResultSubscription clone() const { return ResultSubscription(state_); }

  /// The stored value at once when there is one, else waits for it; none when the sender
  /// was dropped without storing.
  support::Awaitable<std::optional<core::ToolResult>> wait();

 private:
  std::shared_ptr<detail::ResultCellState> state_;
};

/// A new, empty result cell: its sender and one subscription.
std::pair<ResultSender, ResultSubscription> result_cell();

/// The duplicate detection state of one step (owned by the turn's tool state, emptied at the
/// start of every step). Used on the turn task only; only the result cells cross tasks.
class ToolDeduplicator {
 public:
  /// Call keys of the step's finished calls, in finishing order (read by the repetition
  /// tracker).
  std::vector<std::string> step_call_signatures;

  /// Empties the signatures and both maps.
  void clear();

  /// Registers a call; true when an earlier call of the step has the same key (the call is a
  /// duplicate). A repeated call id replaces its earlier key mapping.
  bool register_call(const std::string& call_id, std::string_view tool_name, const nlohmann::json& arguments);

  /// A new subscription to the result cell of the call that `call_id` duplicates; the error
  /// names the broken invariant when the call was never registered as a duplicate.
  std::expected<ResultSubscription, std::string> subscribe(const std::string& call_id);

  /// Hands the final result of a non-duplicate call to its waiting duplicates and appends its
  /// key to `step_call_signatures`; does nothing for an unregistered call.
  void publish_result(const std::string& call_id, const core::ToolResult& result);

 private:
  struct InFlight {
    std::string owner_call_id;
    ResultSender sender;
    ResultSubscription keep_alive;
  };
  std::unordered_map<std::string, InFlight> in_flight_;
  std::unordered_map<std::string, std::string> call_keys_;
};

}  // namespace quorvane::session::pipeline
