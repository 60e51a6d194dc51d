// The manifest that an extension process sends in the metadata of its initialize: who it is
// and what it contributes (capabilities it wants, tools, slash commands, hook subscriptions,
// events it may emit). Only the id is required; each list is read on its own and a list that
// does not read is taken as empty, so one malformed entry never costs the whole handshake.
#pragma once

#include "core/extension/vocabulary.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"

namespace quorvane::extension_sdk {

/// A tool of the extension; `mode` "parallel" marks it for parallel execution.
struct ManifestTool {
  std::string name;
  std::string description;
  nlohmann::json parameters;
  std::string mode = "sequential";
  bool operator==(const ManifestTool&) const = default;
};

/// A slash command of the extension.
struct ManifestCommand {
  std::string name;
  std::string description;
  bool operator==(const ManifestCommand&) const = default;
};

/// A hook subscription as written (the loader drops unknown events and modes).
struct ManifestHook {
  std::string on;
  std::string mode;
  bool operator==(const ManifestHook&) const = default;
};

/// An event type the extension may emit, with its limits.
struct ManifestExtensionEvent {
  std::string event_type;
  std::uint32_t schema_version = 1;
  bool durable = true;
  std::uint64_t max_payload_bytes = 65536;
  bool operator==(const ManifestExtensionEvent&) const = default;
};

/// The manifest of one extension process.
struct HandshakeManifest {
  std::string extension_id;
  std::string version = "0.0.0";
  std::vector<core::extension::ExtensionCapability> capabilities;
  std::vector<ManifestTool> tools;
  std::vector<ManifestCommand> commands;
  std::vector<ManifestHook> hooks;
  std::vector<ManifestExtensionEvent> extension_events;
  bool operator==(const HandshakeManifest&) const = default;
};

/// The one failure of the manifest reader.
inline constexpr std::string_view kManifestMissingId = "initialize manifest missing extension_id";

/// Reads the manifest from an initialize's metadata; fails with kManifestMissingId when the
/// metadata is not a non-empty object or has no non-blank string `extension_id` (stored
/// trimmed).
std::expected<HandshakeManifest, std::string> read_handshake_manifest(const nlohmann::json& metadata);

}  // namespace quorvane::extension_sdk

namespace quorvane::core::json {

template <>
struct Record<extension_sdk::ManifestTool> {
  using T = extension_sdk::ManifestTool;
  static constexpr std::string_view name = "ManifestTool";
  static constexpr auto fields = std::make_tuple(field("name", &T::name), field("description", &T::description),
                                                 field("parameters", &T::parameters), field("mode", &T::mode, defaulted));
};

template <>
struct Record<extension_sdk::ManifestCommand> {
  using T = extension_sdk::ManifestCommand;
  static constexpr std::string_view name = "ManifestCommand";
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("description", &T::description, defaulted));
};

template <>
struct Record<extension_sdk::ManifestHook> {
  using T = extension_sdk::ManifestHook;
  static constexpr std::string_view name = "ManifestHook";
  static constexpr auto fields = std::make_tuple(field("on", &T::on), field("mode", &T::mode));
};

template <>
struct Record<extension_sdk::ManifestExtensionEvent> {
  using T = extension_sdk::ManifestExtensionEvent;
  static constexpr std::string_view name = "ManifestExtensionEvent";
  static constexpr auto fields = std::make_tuple(
      field("event_type", &T::event_type), field("schema_version", &T::schema_version, defaulted),
      field("durable", &T::durable, defaulted), field("max_payload_bytes", &T::max_payload_bytes, defaulted));
};

}  // namespace quorvane::core::json
