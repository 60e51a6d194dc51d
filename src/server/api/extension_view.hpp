// What a front end reads of the registered extensions without a trip through the command
// actor's loop: the key bindings and status items they declared. The actor's handle hands
// one out (`ActorHandle::extensions()`).
#pragma once

#include <memory>
#include <vector>

namespace quorvane::core::extension {
struct Keybinding;
struct StatusItemRegistration;
}  // namespace quorvane::core::extension

namespace quorvane::server {

struct ServerCore;

class ExtensionView {
 public:
  virtual ~ExtensionView() = default;
  /// The key bindings of the extensions in force, as the registry holds them.
  virtual std::vector<core::extension::Keybinding> keybindings() const = 0;
  /// The status items of the extensions in force, as the registry holds them.
  virtual std::vector<core::extension::StatusItemRegistration> status_items() const = 0;
};

/// The view over `core`'s extension runner; none when the core has no runner.
std::shared_ptr<const ExtensionView> make_extension_view(const ServerCore& core);

}  // namespace quorvane::server
