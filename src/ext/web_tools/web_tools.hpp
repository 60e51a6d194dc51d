// The web tools extension ("quorvane-web-tools"): `fetch-url`, which fetches one public page
// under strict URL, address, redirect, size and content-type rules, converts it to text,
// caches it and has the small model answer the caller's prompt about it; and `web-search`,
// which queries DuckDuckGo, Brave or Serper and lists the hits.
#pragma once

#include <memory>
#include <string_view>

namespace quorvane::extensions {
class Extension;
struct BuiltinDescriptor;
}

namespace quorvane::ext::web_tools {

/// The extension's id.
inline constexpr std::string_view kExtensionId = "quorvane-web-tools";

/// A new web tools extension with the default configuration and an empty cache.
std::shared_ptr<extensions::Extension> create_web_tools_extension();
/// What the extension says about itself (id, default, capabilities, tools, constructor).
const extensions::BuiltinDescriptor& descriptor();

}  // namespace quorvane::ext::web_tools
