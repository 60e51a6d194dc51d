// The per-turn tool state: the turn's snapshot of the session's tools and which of them the
// model sees in each step (a deferred tool stays hidden until a tool result names it), the
// per-step duplicate-detection tables, the repetition tracker that feeds the step request's
// reminders, and the running text, results and counters of the step loop. The step loop
// creates it at turn start and lends it to one operation at a time.
#pragma once

#include "session/pipeline/deduplicator.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/tool_records.hpp"
#include "core/shared_text.hpp"
#include "core/tool_result.hpp"

namespace quorvane::session {

/// One tool of the turn's registry snapshot.
struct ToolCatalogEntry {
  core::ToolDefinition definition;
  std::optional<core::ToolCapabilities> capabilities;

  /// Whether the tool may be deferred (its capability record carries a deferral group).
  bool deferrable() const { return capabilities && capabilities->deferred_group.has_value(); }
  /// Whether the tool discovers deferred tools (always exposed).
  bool discovers() const { return capabilities && capabilities->discovery_group.has_value(); }
};

/// The per-step tables of the duplicate detection (the tool pipeline's record), emptied at
/// every step start.
using pipeline::ToolDeduplicator;

/// The state of one turn's tools and counters.
class TurnToolState {
 public:
  /// The continue-after-stop requests a turn honours.
  static constexpr std::uint8_t kContinueBudget = 3;

  /// A state over the registry snapshot; computes the tools exposed at turn start.
  explicit TurnToolState(std::vector<ToolCatalogEntry> catalog);

  /// The assistant text of every response of the turn, joined without separator.
  core::SharedText assistant_text;
  /// Every tool result of the turn.
  std::vector<core::ToolResult> tool_results;
  /// The duplicate detection of the current step.
  ToolDeduplicator dedup;
  /// The signature last seen by the repetition tracker.
  std::optional<std::string> last_call_signature;
  /// How many consecutive times `last_call_signature` has been seen.
  std::uint32_t repeat_count = 0;
  /// User messages of the read model that are not compaction messages, as last counted.
  std::uint64_t user_message_count = 0;
  /// Set once the loop compacted because the prompt was too long.
  bool reactive_compaction_attempted = false;
  /// How many more continue-after-stop requests the turn honours.
  std::uint8_t continue_budget = kContinueBudget;

  /// The registry snapshot, in the map's order.
  const std::vector<ToolCatalogEntry>& catalog() const { return catalog_; }
  /// The entries the model sees, in catalogue order.
  const std::vector<ToolCatalogEntry>& exposed() const { return exposed_; }
  /// Names of deferred tools the turn has activated.
  const std::set<std::string>& activated_tools() const { return activated_; }

  /// Copies of the definitions of every exposed entry, in order.
  std::vector<core::ToolDefinition> exposed_definitions() const;
  /// The same definitions, made once for as long as the exposed set stays the same and
  /// shared by everything of a step that lists them (the calls, their hooks and tools).
  const std::shared_ptr<const std::vector<core::ToolDefinition>>& shared_exposed_definitions() const { return exposed_definitions_; }
  /// Activates the deferrable tools among `names`; the next step's request carries them.
  void activate_deferred_tools(const std::vector<std::string>& names);
  /// Folds the step's call signatures into the repetition tracker and empties them.
  void track_repetition();

 private:
  void recompute_exposed();

  std::vector<ToolCatalogEntry> catalog_;
  std::vector<ToolCatalogEntry> exposed_;
  std::shared_ptr<const std::vector<core::ToolDefinition>> exposed_definitions_;
  std::set<std::string> activated_;
};

}  // namespace quorvane::session
