// The sources the runner asks for extensions (the built-in list, the external extension
// directories) and what they yield, for headers that only implement or name a source.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/async/awaitable.hpp"

namespace quorvane::extensions {

class Extension;  // extensions/extension.hpp

/// What every extension source receives when asked for its extensions.
struct LoadContext {
  /// A directory text passed on to each extension's start context.
  std::optional<std::string> context_dir;
  /// The handle the external source uses to find and start extension processes.
  std::shared_ptr<void> external_handle;
};

/// What one source yields.
struct LoadedExtensions {
  /// The extension objects, in the order the source created them.
  std::vector<std::shared_ptr<Extension>> extensions;
  /// One text per extension the source failed to provide.
  std::vector<std::string> failures;
};

/// A source of extensions (the built-in list, the external extension directories).
class ExtensionSource {
 public:
  virtual ~ExtensionSource() = default;
  virtual support::Awaitable<LoadedExtensions> load(LoadContext context) = 0;
};

}  // namespace quorvane::extensions
