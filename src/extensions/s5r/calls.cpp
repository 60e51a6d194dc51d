// Tool and command calls into an extension process, and the call context they carry.
#include <fmt/format.h>

#include "extensions/s5r/adapter.hpp"
#include "extensions/s5r/replies.hpp"
#include "extensions/s5r/session.hpp"
#include "extensions/tool_adapter.hpp"

namespace quorvane::extensions::s5r {

// Carries tool and command calls to the extension process and turns its answers into host results.
// Each call builds a host context from the session's manifest data and the caller's session, wraps
// its input in an envelope of `on`, `name` and `input`, and sends it through the session under a
// handler id. Tools and commands then read the answer differently: a refused tool call is still a
// result, while a refused command is an error.
nlohmann::json model_selection_to_json(std::string_view profile, std::string_view model,
                                       std::string_view provider_kind) {
  return nlohmann::json{{"profile_name", profile}, {"model", model}, {"provider_kind", provider_kind}};
}

// Capabilities and declared events are taken from the session on each call, not from the lists the
// adapter copied. An absent store directory leaves the context's field as it was built, and
// session control is not set here, which is why tool calls fill their own context.
HostInvocationContext build_host_call_context(const S5rSession& session, const std::string& extension_id,
                                              std::optional<std::string> session_id,
                                              std::optional<std::string> workspace_root,
                                              std::optional<std::string> session_store_dir,
                                              std::optional<EventSender> event_sender) {
  HostInvocationContext context;
  context.caller_extension_id = extension_id;
  context.declared_capabilities = session.manifest_capabilities();
  context.caller_session_id = std::move(session_id);
  if (session_store_dir) context.session_store_dir = std::filesystem::path(*session_store_dir);
  context.working_dir = std::move(workspace_root);
  context.declared_events = session.manifest_events();
  context.event_sender = std::move(event_sender);
  return context;
}

// A failed call returns its error to the host. An answer with `ok` false becomes a tool result
// flagged as an error, so the extension's text reaches the caller as tool output.
support::Awaitable<ExtResult<core::ToolResult>> S5rToolHandler::call(std::string tool_name, nlohmann::json arguments,
                                                                     std::string working_dir, ToolCallContext context) {
  HostInvocationContext host;
  host.caller_extension_id = extension_id_;
  host.declared_capabilities = session_->manifest_capabilities();
  host.caller_session_id = context.session_id;
  if (context.session_store_dir) host.session_store_dir = std::filesystem::path(*context.session_store_dir);
  // Copied, not moved, because the input built below sends the same directory to the process.
  host.working_dir = working_dir;
  host.declared_events = session_->manifest_events();
  host.session_control = context.session_control;
  host.event_sender = context.event_sender;

  // Each inner pair starts with a string, so nlohmann builds an object and not an array. A missing
  // tool call id is sent as JSON null, so the key is always present.
  nlohmann::json input{{"tool_name", tool_name},
                       {"arguments", std::move(arguments)},
                       {"working_dir", working_dir},
                       {"session_id", context.session_id},
                       {"tool_call_id", context.tool_call_id ? nlohmann::json(*context.tool_call_id) : nlohmann::json()}};
  nlohmann::json envelope{{"on", "tool"}, {"name", tool_name}, {"input", std::move(input)}};
  // For extension "git" and tool "status" the id is "git:tool:status".
  auto calling = session_->call_handler_chain(handler_id(extension_id_, "tool", tool_name), std::move(envelope),
                                              std::move(host));
  ExtResult<HandlerResult> answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->ok) co_return core::ToolResult::create(answer->error.value_or(""), true);
  // Any other effect is read as plain output. Content that is missing or not a string gives an
  // empty, successful result: data of {"content": 5} yields "".
  if (answer->effect != "tool_outcome") {
    std::string content;
    if (answer->data && answer->data->is_object()) {
      auto found = answer->data->find("content");
      if (found != answer->data->end() && found->is_string()) content = found->get<std::string>();
    }
    co_return core::ToolResult::create(std::move(content), false);
  }
  // Stays null when the answer has no `outcome`, leaving `deserialize` to judge it. A parse
  // failure is an internal error, not a tool result.
  nlohmann::json outcome_value;
  if (answer->data && answer->data->is_object() && answer->data->contains("outcome")) {
    outcome_value = answer->data->at("outcome");
  }
  auto outcome = ExtensionToolOutcome::deserialize(outcome_value);
  if (!outcome) co_return std::unexpected(ExtensionError::internal("parse tool_outcome: " + outcome.error()));
  // The outcome travels in the metadata while the result itself stays empty and unflagged. With
  // content "no such file" and `is_error` true, the result has content "" and flag false, and only
  // the metadata entry tells of the failure, so readers must look there.
  std::map<std::string, nlohmann::json> metadata;
  metadata[kExtensionToolOutcomeKey] =
      nlohmann::json{{"kind", "text"}, {"content", outcome->content}, {"is_error", outcome->is_error}};
  co_return core::ToolResult::create("", false, std::move(metadata));
}

support::Awaitable<ExtResult<ExtensionCommandResult>> S5rCommandHandler::call(std::string command_name,
                                                                             std::string arguments,
                                                                             std::string working_dir,
                                                                             CommandContext context) {
  // Commands pass neither a store directory nor an event sender, so their host context has none.
  HostInvocationContext host =
      build_host_call_context(*session_, extension_id_, context.session_id, working_dir, std::nullopt, std::nullopt);
  nlohmann::json input{{"command_name", command_name},
                       {"arguments", std::move(arguments)},
                       {"working_dir", working_dir},
                       {"session_id", context.session_id},
                       {"model", model_selection_to_json(context.profile, context.model, context.provider_kind)}};
  nlohmann::json envelope{{"on", "command"}, {"name", command_name}, {"input", std::move(input)}};
  auto calling = session_->call_handler_chain(handler_id(extension_id_, "command", command_name),
                                              std::move(envelope), std::move(host));
  ExtResult<HandlerResult> answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Unlike a tool, a command has no error-flagged result here, so a refusal becomes an internal
  // error with the extension's text, or an empty text if it gave none.
  if (!answer->ok) co_return std::unexpected(ExtensionError::internal(answer->error.value_or("")));
  // An answer without data is read as an empty object, so `read_command_result` decides whether a
  // bare `ok` is enough.
  nlohmann::json data = answer->data ? *answer->data : nlohmann::json::object();
  auto result = read_command_result(data);
  if (!result) co_return std::unexpected(ExtensionError::internal("parse command result: " + result.error()));
  co_return std::move(*result);
}

}  // namespace quorvane::extensions::s5r
