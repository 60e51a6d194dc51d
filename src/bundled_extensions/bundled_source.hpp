// The built-in extensions compiled into the program: their fixed, ordered list of eight ids,
// the rule that decides which are created (six are on unless switched off, the memory and
// the channels extensions only when switched on), the capabilities each requires, and the
// extension source that yields them at start-up and on every reload, before the external
// extensions.
//
// A row whose extension is not part of this build yet is filled by a stand-in that carries
// the row's id and capabilities (and asks for its data directory where the real one does)
// and contributes nothing else, so the list and its order stay complete.
#pragma once

#include "extensions/source.hpp"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/vocabulary.hpp"

namespace quorvane::bundled_extensions {

using extensions::Extension;
using extensions::ExtensionCapability;

/// One row of the built-in list.
struct BuiltinExtensionRow {
  std::string_view id;
  /// True: created unless the enable map holds false; false: only when it holds true.
  bool on_by_default;
  std::vector<ExtensionCapability> capabilities;
  /// Makes a new extension object for the row.
  std::shared_ptr<Extension> (*create)();
};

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
