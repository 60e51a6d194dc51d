// Text forms of the extension vocabularies.
#include "core/extension/vocabulary.hpp"

namespace quorvane::core::extension {

// Indexes without a bounds check, so the table must keep the enum's code order.
std::string_view capability_name(ExtensionCapability capability) {
  return kCapabilityNames[static_cast<std::size_t>(capability)];
}

// The matching index is itself the code: "small_model" at index 3 gives SmallModel.
std::optional<ExtensionCapability> parse_capability(std::string_view name) {
  for (std::size_t i = 0; i < kCapabilityNames.size(); ++i) {
    if (kCapabilityNames[i] == name) return static_cast<ExtensionCapability>(i);
  }
  return std::nullopt;
}

std::string_view hook_event_name(HookEvent event) { return kHookEventNames[static_cast<std::size_t>(event)]; }

// Inverse of hook_event_name over the same table; an unknown or empty name gives nullopt.
std::optional<HookEvent> parse_hook_event(std::string_view name) {
  for (std::size_t i = 0; i < kHookEventNames.size(); ++i) {
    if (kHookEventNames[i] == name) return static_cast<HookEvent>(i);
  }
  return std::nullopt;
}

}  // namespace quorvane::core::extension
