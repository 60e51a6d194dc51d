// The built-in extension list and its source.
#include "bundled_extensions/bundled_source.hpp"

#include <utility>

#include "extensions/builtin.hpp"

// Each listed folder exports its descriptor.
#define QUORVANE_BUILTIN(folder) \
  namespace quorvane::ext::folder { \
  const extensions::BuiltinDescriptor& descriptor(); \
  }
#include "bundled_extensions/builtin_list.def"
#undef QUORVANE_BUILTIN

namespace quorvane::bundled_extensions {

// Expands the list file twice, first to declare each folder's descriptor function and then to call
// it for the table, so both follow the same names and order. The table is built on the first call
// and shared by later ones. The source keeps only the enable map and runs the selection again on
// every load, which calls each enabled row's `create` anew.
const std::vector<BuiltinExtensionRow>& builtin_extension_rows() {
  static const std::vector<BuiltinExtensionRow> rows = {
#define QUORVANE_BUILTIN(folder) ext::folder::descriptor(),
#include "bundled_extensions/builtin_list.def"
#undef QUORVANE_BUILTIN
  };
  return rows;
}

std::vector<std::shared_ptr<Extension>> bundled_extensions(const std::map<std::string, bool>& enable) {
  std::vector<std::shared_ptr<Extension>> result;
  for (const BuiltinExtensionRow& row : builtin_extension_rows()) {
    auto found = enable.find(std::string(row.id));
    // A missing id falls back to the row's default, and an entry in the map overrides it either
    // way: `false` drops a default-on row, `true` adds a default-off one.
    bool enabled = row.on_by_default ? (found == enable.end() || found->second)
                                     : (found != enable.end() && found->second);
    if (enabled) result.push_back(row.create());
  }
  return result;
}

BundledExtensionSource::BundledExtensionSource(std::map<std::string, bool> enable) : enable_(std::move(enable)) {}

support::Awaitable<extensions::LoadedExtensions> BundledExtensionSource::load(extensions::LoadContext) {
  co_return extensions::LoadedExtensions{bundled_extensions(enable_), {}};
}

}  // namespace quorvane::bundled_extensions
