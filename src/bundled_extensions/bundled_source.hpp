// The built-in extensions compiled into the program: their fixed, ordered list of eight
// (builtin_list.def names their folders; each folder's descriptor gives the id, whether it is
// on unless switched off, the capabilities it requires, its tools and its constructor), the
// rule that decides which are created (six are on unless switched off, the memory and the
// channels extensions only when switched on), and the extension source that yields them at
// start-up and on every reload, before the external extensions.
#pragma once

#include "extensions/source.hpp"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/builtin.hpp"
#include "extensions/vocabulary.hpp"

namespace quorvane::bundled_extensions {

using extensions::Extension;
using extensions::ExtensionCapability;

/// One row of the built-in list: the descriptor its extension exports.
using BuiltinExtensionRow = extensions::BuiltinDescriptor;

/// The eight rows in list order.
const std::vector<BuiltinExtensionRow>& builtin_extension_rows();

/// New objects for the enabled rows, in list order (ids compared exactly; unknown ids in
/// the map are ignored).
std::vector<std::shared_ptr<Extension>> bundled_extensions(const std::map<std::string, bool>& enable);

/// The built-in extension source; owns its copy of the enable map.
class BundledExtensionSource final : public extensions::ExtensionSource {
 public:
  explicit BundledExtensionSource(std::map<std::string, bool> enable);
  /// The enabled built-ins, new objects each time; the context is not read; no failures.
  support::Awaitable<extensions::LoadedExtensions> load(extensions::LoadContext context) override;

 private:
  std::map<std::string, bool> enable_;
};

}  // namespace quorvane::bundled_extensions
