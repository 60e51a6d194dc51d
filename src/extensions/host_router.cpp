// The router's checks and dispatch: cancellation, the grant check by name, input parsing,
// the name table, the streaming form and the handshake descriptors.
#include "extensions/host_router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace quorvane::extensions {

namespace {

// The deepest nesting parse_input accepts: the 128th open bracket passes and the 129th is refused.
constexpr std::size_t kMaxInputDepth = 128;

bool declared(const std::vector<ExtensionCapability>& caps, ExtensionCapability cap) {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// A name shorter than the prefix gives a shorter substring and so compares unequal; no length
// check is needed.
bool starts_with(std::string_view name, std::string_view prefix) { return name.substr(0, prefix.size()) == prefix; }

// The deepest nesting of arrays and objects in `text` (strings skipped), with the line and
// column where it first passes `limit`.
struct DepthProbe {
  bool too_deep = false;
  std::size_t line = 1;
  std::size_t column = 0;
};

DepthProbe probe_depth(std::string_view text, std::size_t limit) {
  DepthProbe probe;
  std::size_t depth = 0, line = 1, column = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    // Columns count bytes from 1. Position is tracked before the string check, so that characters
    // inside strings move it too.
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      // The character after a backslash is passed over whatever it is, so an escaped quote does
      // not end the string and brackets after it are still ignored.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) {
        probe.too_deep = true;
        probe.line = line;
        probe.column = column;
        return probe;
      }
    } else if (c == ']' || c == '}') {
      // A stray closing bracket must not take the unsigned counter below zero, where it would wrap
      // to a huge value. The parser reports such text later.
      if (depth > 0) --depth;
    }
  }
  return probe;
}

const nlohmann::json& empty_object() {
  // Static, so the returned reference stays valid after the call and callers can bind to it
  // without a copy.
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

}  // namespace

ErrorPayload host_error(std::string_view code, std::string message) {
  return ErrorPayload{std::string(code), std::move(message), std::nullopt, std::nullopt, false};
}

// Works in two stages, so that a name no rule matches gives unknown_capability whatever was
// declared, while a known name without its kind gives permission_denied.
std::expected<ExtensionCapability, ErrorPayload> check_capability_grant(
    std::string_view name, const std::vector<ExtensionCapability>& declared_caps) {
  std::optional<ExtensionCapability> kind;
  if (name == "quorvane.session.read_events") {
    kind = ExtensionCapability::SessionHistory;
  } else if (name == "quorvane.llm.small_chat") {
    kind = ExtensionCapability::SmallModel;
  } else if (name == "quorvane.llm.main_chat") {
    // The control and state families match by prefix, so a name such as
    // quorvane.session.state.delete passes here with SessionState declared and is answered with
    // not_implemented by invoke_capability.
    kind = ExtensionCapability::MainModel;
  } else if (starts_with(name, "quorvane.session.control")) {
    kind = ExtensionCapability::SessionControl;
  } else if (starts_with(name, "quorvane.session.state")) {
    kind = ExtensionCapability::SessionState;
  } else if (name == "quorvane.workspace.read") {
    kind = ExtensionCapability::WorkspaceRead;
  } else if (name == "quorvane.event.emit") {
    kind = ExtensionCapability::EmitEvents;
  }
  if (!kind) return std::unexpected(host_error("unknown_capability", fmt::format("unknown quorvane capability: {}", name)));
  if (!declared(declared_caps, *kind)) {
    return std::unexpected(host_error("permission_denied", fmt::format("{} requires declared capability {}", name,
                                                                       core::extension::capability_name(*kind))));
  }
  return *kind;
}

HostResult parse_input(std::string_view text) {
  // The depth is probed first, so input nested too deeply is refused before a JSON value is built
  // from it.
  DepthProbe probe = probe_depth(text, kMaxInputDepth);
  if (probe.too_deep) {
    return std::unexpected(host_error(
        "invalid_input", fmt::format("recursion limit exceeded at line {} column {}", probe.line, probe.column)));
  }
  try {
    // The parser takes the text as a whole: empty text, or a second value after the first, throws
    // and becomes invalid_input.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(host_error("invalid_input", e.what()));
  }
}

namespace {

// Steps 1 to 3 shared by both forms: the parsed input or the first failure.
HostResult checked_input(std::string_view name, std::string_view input, const HostInvocationContext& context) {
  // The token is read once here, before any work. A later cancellation is noticed only where a
  // handler looks at the token itself, as the chat loop does.
  if (context.cancel && context.cancel->is_cancelled()) {
    return std::unexpected(host_error("cancelled", "invoke cancelled"));
  }
  auto grant = check_capability_grant(name, context.declared_capabilities);
  // The grant comes before parsing, so a caller without the capability gets permission_denied even
  // when its input is malformed.
  if (!grant) return std::unexpected(grant.error());
  return parse_input(input);
}

}  // namespace

HostResult invoke_capability(const HostRouter& router, std::string_view name, std::string_view input,
                             const HostInvocationContext& context) {
  HostResult parsed = checked_input(name, input, context);
  if (!parsed) return parsed;
  // Valid JSON that is not an object, such as 42 or [1], is treated as an empty object. Handlers
  // can then look up keys directly, and those with required fields refuse the call with their own
  // message.
  const nlohmann::json& value = parsed->is_object() ? *parsed : empty_object();
  if (name == "quorvane.event.emit") return emit_event(value, context);
  if (name == "quorvane.llm.main_chat") return run_chat(router, false, value, false, context);
  if (name == "quorvane.llm.small_chat") return run_chat(router, true, value, false, context);
  if (name == "quorvane.workspace.read") return read_workspace_file(router, value, context);
  if (name == "quorvane.session.state.read") return read_state(value, context);
  if (name == "quorvane.session.state.write") return write_state(value, context);
  if (name == "quorvane.session.read_events") return read_session_events(router, value, context);
  if (name == "quorvane.session.control.create") return create_child_session(value, context);
  if (name == "quorvane.session.control.dispose") return dispose_session(value, context);
  if (name == "quorvane.session.control.submit_turn") return submit_turn(value, context);
  // Reached by names that pass the grant check through a family prefix but have no handler above.
  return std::unexpected(host_error("not_implemented", fmt::format("capability not implemented: {}", name)));
}

// Failures surface in two ways: those found before the chat starts are returned as the error,
// while a failure of run_chat becomes a Failed event after Started. The chat has finished before
// the list is built, so the events are a record of it and not a live feed.
std::expected<std::vector<StreamEvent>, ErrorPayload> invoke_capability_stream(
    const HostRouter& router, std::string_view name, std::string_view input, std::string invoke_id,
    const HostInvocationContext& context) {
  HostResult parsed = checked_input(name, input, context);
  if (!parsed) return std::unexpected(parsed.error());
  bool small = name == "quorvane.llm.small_chat";
  // Tested after the grant check, so a capability that cannot stream is named as such only to a
  // caller that declared it.
  if (!small && name != "quorvane.llm.main_chat") {
    return std::unexpected(host_error("stream_not_supported", fmt::format("stream not supported for {}", name)));
  }
  const nlohmann::json& value = parsed->is_object() ? *parsed : empty_object();
  HostResult chat = run_chat(router, small, value, true, context);

  std::vector<StreamEvent> events;
  events.push_back(StreamEvent{invoke_id, extension_sdk::StreamPhase::Started, nullptr, nullptr, std::nullopt});
  if (!chat) {
    // This includes refusals by run_chat itself, such as a missing provider or an empty message
    // list.
    events.push_back(StreamEvent{invoke_id, extension_sdk::StreamPhase::Failed, nullptr, nullptr, chat.error()});
    return events;
  }
  // The chunks key is present because run_chat was called with streaming on. Three chunks give
  // five events: Started, three Delta, Completed.
  for (const nlohmann::json& chunk : (*chat)["chunks"]) {
    events.push_back(StreamEvent{invoke_id, extension_sdk::StreamPhase::Delta, chunk, nullptr, std::nullopt});
  }
  // Both payload fields hold the full answer, with the chunks already sent as deltas still in it.
  events.push_back(StreamEvent{invoke_id, extension_sdk::StreamPhase::Completed, *chat, *chat, std::nullopt});
  return events;
}

// Walks the kinds as given without removing duplicates, so a kind declared twice is announced
// twice. A new capability needs an entry here, in check_capability_grant and in invoke_capability.
std::vector<CapabilityDescriptor> capability_descriptors(const std::vector<ExtensionCapability>& declared_caps) {
  const nlohmann::json object_schema = {{"type", "object"}};
  // The nested braces matter: a list of pairs that start with a string becomes a JSON object,
  // while a single pair on its own would become a two-element array.
  const nlohmann::json chat_input = {{"type", "object"}, {"properties", {{"messages", {{"type", "array"}}}}}};
  auto plain = [&](std::string name, std::string description) {
    return CapabilityDescriptor{std::move(name), std::move(description), object_schema, object_schema, false, false};
  };
  std::vector<CapabilityDescriptor> out;
  for (ExtensionCapability kind : declared_caps) {
    switch (kind) {
      case ExtensionCapability::SessionState:
        out.push_back(plain("quorvane.session.state.read", "Read extension namespaced state"));
        out.push_back(plain("quorvane.session.state.write", "Write extension namespaced state"));
        break;
      case ExtensionCapability::SessionControl:
        out.push_back(plain("quorvane.session.control.create", "Create a child session"));
        out.push_back(plain("quorvane.session.control.submit_turn", "Submit a turn to a session"));
        out.push_back(plain("quorvane.session.control.dispose", "Dispose a session"));
        break;
      case ExtensionCapability::MainModel:
        out.push_back(CapabilityDescriptor{"quorvane.llm.main_chat",
                                           "Chat with the host-configured main LLM (session active model)", chat_input,
                                           object_schema, true, true});
        break;
      case ExtensionCapability::SmallModel:
        out.push_back(CapabilityDescriptor{"quorvane.llm.small_chat", "Chat with the host-configured small LLM",
                                           chat_input, object_schema, true, true});
        break;
      case ExtensionCapability::SessionHistory:
        out.push_back(plain("quorvane.session.read_events", "Read session event log"));
        break;
      case ExtensionCapability::EmitEvents:
        out.push_back(plain("quorvane.event.emit", "Emit a declared extension event"));
        break;
      case ExtensionCapability::WorkspaceRead:
        out.push_back(plain("quorvane.workspace.read", "Read a file under the session working directory"));
        break;
      // No capability name maps to these two kinds in check_capability_grant, so there is nothing
      // to announce for them.
      case ExtensionCapability::ProcessSpawn:
      case ExtensionCapability::NetworkClient:
        break;
    }
  }
  return out;
}

}  // namespace quorvane::extensions
