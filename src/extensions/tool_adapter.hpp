// An extension's registered tool as a `Tool` of the session's tool registry. The adapter
// runs the extension's handler with a call context trimmed to the capabilities granted to
// the extension, unpacks the structured outcome an extension process may return, and turns
// a handler failure into an error result with a suggestion for the model (never a failed
// call).
#pragma once

#include "extensions/snapshot.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extensions/emitter.hpp"
#include "extensions/extension.hpp"
#include "tools/tool.hpp"

namespace quorvane::extensions {

/// Metadata key under which an extension process returns its structured tool outcome.
inline constexpr const char* kExtensionToolOutcomeKey = "extension_tool_outcome";

/// The text outcome of an external extension tool ({"kind": "text", "content", "is_error"}).
struct ExtensionToolOutcome {
  std::string content;
  bool is_error = false;

  /// Reads the JSON form; the reader's error text on failure.
  static std::expected<ExtensionToolOutcome, std::string> deserialize(const nlohmann::json& value);
};

/// The error result for a failed handler: "{text}\nSuggestion: {suggestion}" with
/// `extensionId`, `toolName`, `suggestion` (and `timeoutMs`) in the metadata.
core::ToolResult extension_tool_failure(const std::string& extension_id, const std::string& tool_name,
                                        const ExtensionError& error);

/// The `Tool` of one extension tool (immutable; shared by concurrent calls).
class ExtensionToolAdapter final : public tools::Tool {
 public:
  ExtensionToolAdapter(core::ToolDefinition definition, std::string working_dir, std::string extension_id,
                       std::vector<ExtensionCapability> granted, std::vector<ManifestExtensionEvent> declared_events,
                       std::optional<tools::ToolCapabilities> capabilities, std::shared_ptr<ToolHandler> handler);

  /// The adapter of one discovered tool for a session in `working_dir`.
  static std::shared_ptr<ExtensionToolAdapter> from_entry(const ToolEntry& entry, const RegistrySnapshot& snapshot,
                                                          std::string working_dir);

  const core::ToolDefinition& definition() const override { return definition_; }
  bool is_read_only() const override { return definition_.read_only; }
  /// Nothing for extensions granted `session_control`; otherwise exclusive access.
  std::expected<std::vector<tools::ResourceAccess>, core::ToolError> resource_accesses(
      const nlohmann::json& args, const tools::ToolContext& context) const override;
  std::optional<tools::ToolCapabilities> capabilities() const override { return capabilities_; }
  /// The handler's wording of what the call reaches, if it has one.
  std::optional<tools::AccessQuestion> access_question(const nlohmann::json& args) const override {
    return handler_->access_question(definition_.name, args);
  }
  /// Runs the handler; always yields a result.
  support::Awaitable<tools::ToolOutcome> execute(nlohmann::json args, tools::ToolContext context) const override;

  /// The handler's context for a pipeline context, trimmed to the granted capabilities.
  ToolCallContext trimmed_context(const tools::ToolContext& context) const;

  const std::string& extension_id() const { return extension_id_; }

 private:
  core::ToolDefinition definition_;
  std::string working_dir_;
  std::string extension_id_;
  std::vector<ExtensionCapability> granted_;
  std::vector<ManifestExtensionEvent> declared_events_;
  std::optional<tools::ToolCapabilities> capabilities_;
  std::shared_ptr<ToolHandler> handler_;
};

}  // namespace quorvane::extensions
