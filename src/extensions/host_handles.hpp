// The handles of host services an extension may use, for headers that hold them without
// needing the rest of the extension interface.
#pragma once

#include <memory>

namespace quorvane::ai {
class LlmProvider;
}
namespace quorvane::storage {
class SessionRepository;
}
namespace quorvane::tools {
class SessionControl;
}

namespace quorvane::extensions {

/// The handles of host services an extension may use.
struct HostHandles {
  /// Stored sessions (with `session_history`).
  std::shared_ptr<storage::SessionRepository> session_history;
  /// The main and the small model (with `main_model`, `small_model`).
  std::shared_ptr<ai::LlmProvider> main_model;
  std::shared_ptr<ai::LlmProvider> small_model;
  /// The session API (with `session_control`).
  std::shared_ptr<tools::SessionControl> session_control;
};

}  // namespace quorvane::extensions
