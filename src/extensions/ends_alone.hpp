// Extensions whose work can end without the host stopping them: an extension process that
// exits, closes its output or stops reading its input. The runner watches such an extension
// once it is registered and unloads it when it ends, like one that failed to load: one
// "Extension error" log line, and its tools, commands and hooks are gone from the snapshot.
#pragma once

#include <optional>
#include <string>

#include "support/async/runtime.hpp"

namespace quorvane::extensions {

/// Marks an `Extension` that can end by itself (see the file comment).
class EndsOnItsOwn {
 public:
  virtual ~EndsOnItsOwn() = default;
  /// Completes once the extension has ended: with why, when it ended by itself; with none
  /// when the host stopped it.
  virtual support::Awaitable<std::optional<std::string>> ended() = 0;
  /// Whether the extension has ended by itself already (a call to it can only fail).
  virtual bool has_ended() const = 0;
};

}  // namespace quorvane::extensions
