// Reading the handshake manifest: the strict id, the lenient version and capability list,
// and the element lists that are each all or nothing.
#include "extension_sdk/s5r/manifest.hpp"

#include "base/utf8.hpp"
#include "extension_sdk/s5r/wire.hpp"

namespace quorvane::extension_sdk {

namespace {

// The list under `key`, or empty when it is absent or any of it does not read.
template <class T>
std::vector<T> read_list(const nlohmann::json& metadata, const char* key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return {};
  auto list = core::json::from_value<std::vector<T>>(*it);
  if (!list) return {};
  return std::move(*list);
}

}  // namespace

std::expected<HandshakeManifest, std::string> read_handshake_manifest(const nlohmann::json& metadata) {
  auto missing = [] { return std::unexpected(std::string(kManifestMissingId)); };
  if (!metadata.is_object() || metadata.empty()) return missing();
  auto id = metadata.find("extension_id");
  if (id == metadata.end() || !id->is_string()) return missing();
  std::string_view trimmed = base::trim_white_space(id->get_ref<const std::string&>());
  if (trimmed.empty()) return missing();

  HandshakeManifest manifest;
  manifest.extension_id = std::string(trimmed);
  if (auto version = metadata.find("version"); version != metadata.end() && version->is_string())
    manifest.version = version->get<std::string>();
  if (auto caps = metadata.find("capabilities"); caps != metadata.end() && caps->is_array()) {
    for (const auto& element : *caps) {
      if (!element.is_string()) continue;
      if (auto code = parse_capability_name(element.get_ref<const std::string&>())) manifest.capabilities.push_back(*code);
    }
  }
  manifest.tools = read_list<ManifestTool>(metadata, "tools");
  manifest.commands = read_list<ManifestCommand>(metadata, "commands");
  manifest.hooks = read_list<ManifestHook>(metadata, "hooks");
  manifest.extension_events = read_list<ManifestExtensionEvent>(metadata, "extension_events");
  return manifest;
}

}  // namespace quorvane::extension_sdk
