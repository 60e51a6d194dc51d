// The extension tool adapter: context trimming, outcome unpacking and failure results.
#include "extensions/tool_adapter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "log/log.hpp"

namespace quorvane::extensions {

namespace {

// Presents one extension tool handler to the session as an ordinary tool. from_entry builds the
// adapter from a registration and the registry snapshot. execute then narrows the pipeline's
// context with trimmed_context, awaits the handler and shapes its answer: a handler error goes
// through extension_tool_failure, and a structured outcome found in the metadata goes through
// ExtensionToolOutcome::deserialize. The adapter's public methods are const and none of them
// changes a field, so concurrent calls share no changing state of the adapter's own.
constexpr std::string_view kToolAdapterTarget = "quorvane_extensions::tool_adapter";

bool has_capability(const std::vector<ExtensionCapability>& caps, ExtensionCapability cap) {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

}  // namespace

// Checks run in a fixed order and the first problem is the one returned, so a wrong `kind` hides a
// missing `content`. All three fields are required, `is_error` included despite its default in the
// struct; other keys are ignored.
std::expected<ExtensionToolOutcome, std::string> ExtensionToolOutcome::deserialize(const nlohmann::json& value) {
  if (!value.is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected internally tagged enum ExtensionToolOutcome",
                                       value.type_name()));
  }
  auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected("missing field `kind`");
  // The type test must come first, because get_ref throws on a value that is not a string. Such a
  // value is shown as JSON in the error: a `kind` of 7 gives "unknown variant `7`, expected
  // `text`".
  if (!kind->is_string() || kind->get_ref<const std::string&>() != "text") {
    return std::unexpected(fmt::format("unknown variant `{}`, expected `text`", kind->is_string() ? kind->get<std::string>()
                                                                                                 : kind->dump()));
  }
  auto content = value.find("content");
  if (content == value.end()) return std::unexpected("missing field `content`");
  if (!content->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", content->type_name()));
  auto is_error = value.find("is_error");
  if (is_error == value.end()) return std::unexpected("missing field `is_error`");
  if (!is_error->is_boolean()) return std::unexpected(fmt::format("invalid type: {}, expected a boolean", is_error->type_name()));
  return ExtensionToolOutcome{content->get<std::string>(), is_error->get<bool>()};
}

core::ToolResult extension_tool_failure(const std::string& extension_id, const std::string& tool_name,
                                        const ExtensionError& error) {
  std::string text, suggestion;
  std::map<std::string, nlohmann::json> metadata;
  // Each kind sets its own text and suggestion, and both go into the content below. A kind added
  // later needs a case here, or the model would get an empty explanation.
  switch (error.kind) {
    case ExtensionError::Kind::NotFound:
      text = fmt::format("Tool `{}` is not available.", tool_name);
      suggestion =
          "This tool may have been unregistered. Try `tool_search_tool` to discover available tools, or proceed "
          "without it.";
      break;
    case ExtensionError::Kind::Timeout:
      text = fmt::format("Tool `{}` timed out after {}ms.", tool_name, error.millis);
      suggestion = "The extension is still processing. Try again with a simpler request, or proceed without this tool.";
      // Only a timeout carries this key, so a reader of the metadata must not expect it for the
      // other kinds.
      metadata["timeoutMs"] = error.millis;
      break;
    case ExtensionError::Kind::Blocked:
      text = fmt::format("Tool `{}` was blocked: {}", tool_name, error.detail);
      suggestion = "A hook policy prevented this. Read the reason and adjust your approach.";
      break;
    case ExtensionError::Kind::Internal:
      text = fmt::format("Tool `{}` failed: {}", tool_name, error.detail);
      suggestion = "Try different arguments or use a builtin tool as an alternative. Do not retry the identical call.";
      break;
  }
  metadata["extensionId"] = extension_id;
  metadata["toolName"] = tool_name;
  // The suggestion is stored apart as well as in the content, so code that reads the metadata need
  // not split the text.
  metadata["suggestion"] = suggestion;
  // The `true` marks the result as an error. A timeout of 3000 starts the content with "Tool `x`
  // timed out after 3000ms." and puts the suggestion on the next line.
  return core::ToolResult::create(fmt::format("{}\nSuggestion: {}", text, suggestion), true, std::move(metadata));
}

ExtensionToolAdapter::ExtensionToolAdapter(core::ToolDefinition definition, std::string working_dir,
                                           std::string extension_id, std::vector<ExtensionCapability> granted,
                                           std::vector<ManifestExtensionEvent> declared_events,
                                           std::optional<tools::ToolCapabilities> capabilities,
                                           std::shared_ptr<ToolHandler> handler)
    : definition_(std::move(definition)),
      working_dir_(std::move(working_dir)),
      extension_id_(std::move(extension_id)),
      granted_(std::move(granted)),
      declared_events_(std::move(declared_events)),
      capabilities_(std::move(capabilities)),
      handler_(std::move(handler)) {}

std::shared_ptr<ExtensionToolAdapter> ExtensionToolAdapter::from_entry(const ToolEntry& entry,
                                                                       const RegistrySnapshot& snapshot,
                                                                       std::string working_dir) {
  std::optional<tools::ToolCapabilities> caps = entry.capabilities;
  auto found = snapshot.tool_capabilities.find(entry.definition.name);
  // Capabilities on the entry itself win; the snapshot's map, keyed by tool name, only fills a
  // gap. With neither, the adapter reports none.
  if (!caps && found != snapshot.tool_capabilities.end()) caps = found->second;
  // A copy, so correcting the origin does not touch the registration, which other sessions may
  // also build adapters from.
  core::ToolDefinition definition = entry.definition;
  // A built-in extension's tools keep their "bundled" origin; any other registration is an
  // extension tool, whatever its definition claims.
  if (definition.origin != core::ToolOrigin::Bundled) definition.origin = core::ToolOrigin::Extension;
  // The declared events are looked up now and kept in the adapter, so it goes on using those of
  // this snapshot.
  return std::make_shared<ExtensionToolAdapter>(std::move(definition), std::move(working_dir), entry.extension_id,
                                                entry.granted_capabilities, snapshot.declared_events_of(entry.extension_id),
                                                std::move(caps), entry.handler);
}

// The answer depends on the grant alone; neither the arguments nor the context is looked at.
// Without the grant, even a tool whose definition says it is read-only claims exclusive access to
// everything.
std::expected<std::vector<tools::ResourceAccess>, core::ToolError> ExtensionToolAdapter::resource_accesses(
    const nlohmann::json&, const tools::ToolContext&) const {
  if (has_capability(granted_, ExtensionCapability::SessionControl)) return std::vector<tools::ResourceAccess>{};
  return std::vector<tools::ResourceAccess>{tools::ResourceAccess::exclusive_all()};
}

ToolCallContext ExtensionToolAdapter::trimmed_context(const tools::ToolContext& context) const {
  ToolCallContext out;
  out.session_id = context.session_id;
  out.tool_call_id = context.tool_call_id;
  out.arguments_text = context.arguments_text;
  out.session_label = context.session_label;
  out.available_tools = context.available_tools;
  out.event_sender = context.event_sender;
  // From here on a field is filled only if its capability was granted. Otherwise it keeps its
  // default, so to the handler a missing grant looks the same as a value the session does not
  // have.
  if (has_capability(granted_, ExtensionCapability::SessionState)) out.session_store_dir = context.session_dir;
  if (has_capability(granted_, ExtensionCapability::SessionControl)) out.session_control = context.session_control;
  if (has_capability(granted_, ExtensionCapability::MainModel)) {
    out.main_model_profile = context.main_model_profile;
    out.main_model_id = context.main_model_id;
  }
  if (has_capability(granted_, ExtensionCapability::SmallModel)) {
    out.small_model_profile = context.small_model_profile;
    out.small_model_id = context.small_model_id;
  }
  // The grant alone is not enough: the sender is dereferenced to build the emitter, so it must be
  // present. The emitter gets the extension's id and its declared events along with it.
  if (has_capability(granted_, ExtensionCapability::EmitEvents) && context.event_sender) {
    out.event_emitter = build_event_emitter(extension_id_, declared_events_, *context.event_sender);
  }
  return out;
}

support::Awaitable<tools::ToolOutcome> ExtensionToolAdapter::execute(nlohmann::json args,
                                                                     tools::ToolContext context) const {
  ToolCallContext trimmed = trimmed_context(context);
  // A directory given when the adapter was built takes precedence; an empty one means the
  // directory of the current call is used.
  std::string working_dir = working_dir_.empty() ? context.working_dir : working_dir_;
  auto call = handler_->call(definition_.name, std::move(args), std::move(working_dir), std::move(trimmed));
  ExtResult<core::ToolResult> answer = co_await std::move(call);
  // The error becomes a normal return value, so the model reads what went wrong and what to try
  // instead.
  if (!answer) co_return extension_tool_failure(extension_id_, definition_.name, answer.error());
  core::ToolResult result = std::move(*answer);
  auto outcome = result.metadata.find(kExtensionToolOutcomeKey);
  if (outcome != result.metadata.end()) {
    // The value is moved out before the erase, which invalidates the iterator. The key goes
    // whether or not the value can be read, so the raw outcome does not stay in the result's
    // metadata.
    nlohmann::json value = std::move(outcome->second);
    result.metadata.erase(outcome);
    auto read = ExtensionToolOutcome::deserialize(value);
    if (read) {
      // The outcome overrides both fields and leaves the remaining metadata alone: {"kind":
      // "text", "content": "done", "is_error": false} yields "done" as a success, even if the
      // handler had marked its result as an error.
      result.content = std::move(read->content);
      result.is_error = read->is_error;
    } else {
      // The handler's own content and error flag stand, so a malformed outcome does not turn a
      // completed call into a failure.
      log::warn(kToolAdapterTarget, "failed to parse ExtensionToolOutcome, treating as plain result", {{"error", read.error()}});
    }
  }
  co_return result;
}

}  // namespace quorvane::extensions
