// The memory extension ("quorvane.memory"): a long-term memory in two scopes, one store for
// the user and one per project (store.hpp). The model saves, lists and deletes memories with
// three tools; every prompt carries a memory block with the user's standing preferences;
// after each turn the project memories that fit the conversation are recalled into the
// next model request; and a background pipeline asks the small model for durable facts of
// the sessions that changed and files them into the stores.
#pragma once

#include <memory>
#include <string_view>

namespace quorvane::extensions {
class Extension;
struct BuiltinDescriptor;
}

namespace quorvane::ext::memory {

/// The extension's id.
inline constexpr std::string_view kExtensionId = "quorvane.memory";

/// A new memory extension with fresh state and the default settings.
std::shared_ptr<extensions::Extension> create_memory_extension();
/// What the extension says about itself (id, default, capabilities, tools, constructor).
const extensions::BuiltinDescriptor& descriptor();

}  // namespace quorvane::ext::memory
