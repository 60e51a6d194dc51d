// What a built-in extension says about itself. Each one, in its own folder under `ext/`,
// exports a `descriptor()` that names its id, whether it is on unless switched off, the
// capabilities it requires, the tools it always registers and how to make a new object; its
// `id()` and `required_capabilities()` answer from that descriptor, so each is written once.
// The built-in list (bundled_extensions/builtin_list.def) names the folders, one line each.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "extensions/vocabulary.hpp"

namespace quorvane::extensions {

class Extension;

/// The description of one built-in extension.
struct BuiltinDescriptor {
  /// The extension's id.
  std::string_view id;
  /// True: created unless the enable map holds false; false: only when it holds true.
  bool on_by_default = true;
  /// The capabilities the extension requires, in the order it reports them.
  std::vector<ExtensionCapability> capabilities;
  /// The tools it registers whatever its configuration, in registration order (tools found
  /// at run time, such as an MCP server's, are not listed).
  std::vector<std::string_view> tools;
  /// Makes a new extension object.
  std::shared_ptr<Extension> (*create)() = nullptr;
};

}  // namespace quorvane::extensions
