// The turn's tool exposure and repetition tracking.
#include "session/turn_tool_state.hpp"

#include <utility>

#include "tools/tool.hpp"

namespace quorvane::session {

TurnToolState::TurnToolState(std::vector<ToolCatalogEntry> catalog) : catalog_(std::move(catalog)) {
  recompute_exposed();
}

// Rebuilds the list from the whole catalogue, so a newly activated tool takes its catalogue
// position instead of going to the end.
void TurnToolState::recompute_exposed() {
  exposed_.clear();
  for (const auto& entry : catalog_) {
    // Hidden only while deferrable, not a discovery tool, and not yet activated.
    if (!entry.deferrable() || entry.discovers() || activated_.contains(entry.definition.name)) {
      exposed_.push_back(entry);
    }
  }
  // Must follow the loop, as it copies from `exposed_`. A fresh vector leaves earlier holders of
  // the pointer with their list unchanged.
  exposed_definitions_ = std::make_shared<const std::vector<core::ToolDefinition>>(exposed_definitions());
}

std::vector<core::ToolDefinition> TurnToolState::exposed_definitions() const {
  std::vector<core::ToolDefinition> out;
  out.reserve(exposed_.size());
  for (const auto& entry : exposed_) out.push_back(entry.definition);
  return out;
}

void TurnToolState::activate_deferred_tools(const std::vector<std::string>& names) {
  bool added = false;
  for (const auto& name : names) {
    if (activated_.contains(name)) continue;
    for (const auto& entry : catalog_) {
      // Names that are unknown or not deferrable are ignored.
      if (entry.definition.name == name && entry.deferrable()) {
        activated_.insert(name);
        added = true;
        break;
      }
    }
  }
  if (added) recompute_exposed();
}

// The count carries over between steps: A, A, B in one step, then B in the next, ends with B at 2.
// A step without calls changes nothing.
void TurnToolState::track_repetition() {
  auto signatures = std::move(dedup.step_call_signatures);
  // A moved-from container need not be empty; leftovers would be counted again.
  dedup.step_call_signatures.clear();
  for (auto& signature : signatures) {
    if (last_call_signature && *last_call_signature == signature) {
      ++repeat_count;
    } else {
      last_call_signature = std::move(signature);
      repeat_count = 1;
    }
  }
}

}  // namespace quorvane::session
