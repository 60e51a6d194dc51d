// The extension adapter: what the manifest contributes, the health check and shutdown.
#include "extensions/s5r/adapter.hpp"

#include "extension_sdk/s5r/wire.hpp"
#include "extensions/s5r/handler_result.hpp"
#include "extensions/s5r/session.hpp"

namespace quorvane::extensions::s5r {

// Turns an extension process's handshake manifest into registry entries and passes the host's
// lifetime calls on to its session. The constructor copies the manifest's contents into plain
// lists, and `register_into` later turns those lists into entries without asking the session
// again. The entries' handlers share the one session, so tool, command and hook calls reach the
// same process. Shutdown, the wait for the process's end and the health check go straight to that
// session.
std::optional<HookMode> parse_hook_mode(std::string_view text) {
  if (text == "blocking") return HookMode::Blocking;
  if (text == "non_blocking") return HookMode::NonBlocking;
  if (text == "advisory") return HookMode::Advisory;
  return std::nullopt;
}

// The manifest is read once, here, so a session that has none yet gives an extension with an id
// but empty lists, and registering it adds nothing.
S5rExtension::S5rExtension(std::string id, std::shared_ptr<S5rSession> session)
    : id_(std::move(id)), session_(std::move(session)) {
  std::optional<HandshakeManifest> manifest = session_->manifest();
  if (!manifest) return;
  capabilities_ = manifest->capabilities;
  events_ = declared_events_of(*manifest);
  for (const auto& tool : manifest->tools) {
    // The comparison is exact: "parallel" sets the flag, while "Parallel" or an empty mode leaves
    // it false.
    tools_.push_back({tool.name, tool.description, tool.parameters, tool.mode == "parallel"});
  }
  for (const auto& command : manifest->commands) commands_.push_back({command.name, command.description});
  for (const auto& hook : manifest->hooks) {
    auto event = extension_sdk::parse_hook_event_name(hook.on);
    auto mode = parse_hook_mode(hook.mode);
    // A hook is kept only when both its event and its mode are known. One with mode "Blocking",
    // for example, parses to no mode and is left out without an error, while the other hooks still
    // register.
    if (event && mode) hooks_.push_back({*event, *mode});
  }
}

// Only reads the member lists, so calling it again with a fresh registry gives the same entries.
void S5rExtension::register_into(ExtensionRegistry& registry) {
  for (const auto& event : events_) registry.extension_events.push_back(event);
  for (const auto& tool : tools_) {
    core::ToolDefinition definition;
    definition.name = tool.name;
    definition.description = tool.description;
    definition.parameters = tool.parameters;
    // The flag only lets consecutive calls share a parallel batch (and says so to hooks);
    // approvals judge a call by its tool and arguments, never by this flag.
    definition.read_only = tool.parallel;
    definition.origin = core::ToolOrigin::Extension;
    // The handler holds no tool name, because the name arrives with each call. Its shared pointer
    // keeps the session alive for as long as the registry entry exists.
    registry.tools.push_back({std::move(definition), std::make_shared<S5rToolHandler>(id_, session_)});
  }
  for (const auto& command : commands_) {
    registry.commands.push_back({core::extension::CommandDefinition{command.name, command.description, std::nullopt},
                                 std::make_shared<S5rCommandHandler>(id_, session_)});
  }
  for (const auto& hook : hooks_) {
    auto handler = std::make_shared<S5rHookHandler>(id_, session_);
    switch (hook.event) {
      case HookEvent::PreToolUse: registry.pre_tool_use_hooks.push_back({0, hook.mode, handler}); break;
      case HookEvent::PostToolUse: registry.post_tool_use_hooks.push_back({0, hook.mode, handler}); break;
      case HookEvent::BeforeProviderRequest:
        registry.provider_hooks.push_back({0, ProviderHookPhase::BeforeRequest, hook.mode, handler});
        break;
      case HookEvent::AfterProviderResponse:
        registry.provider_hooks.push_back({0, ProviderHookPhase::AfterResponse, hook.mode, handler});
        break;
      case HookEvent::ContinueAfterStop: registry.continue_hooks.push_back({0, hook.mode, handler}); break;
      // Prompt-build and compact entries have no place for a mode, so the declared one is dropped
      // here.
      case HookEvent::PromptBuild: registry.prompt_build_hooks.push_back({0, handler}); break;
      case HookEvent::PreCompact: registry.compact_hooks.push_back({0, CompactHookEvent::PreCompact, handler}); break;
      case HookEvent::PostCompact: registry.compact_hooks.push_back({0, CompactHookEvent::PostCompact, handler}); break;
      case HookEvent::PostToolUseFailure:
        // The host runs failure hooks from their own list (they cannot change anything).
        registry.reserved_hooks.push_back({0, static_cast<std::uint8_t>(hook.mode), handler});
        break;
      // Events without a list of their own share this one, so the entry must carry the event
      // itself.
      default: registry.lifecycle_hooks.push_back({0, hook.event, hook.mode, handler}); break;
    }
  }
}

// The stop reason is not used: the session is shut down the same way for each, and success is
// returned once that finishes.
support::Awaitable<ExtResult<void>> S5rExtension::shutdown(ExtensionStopReason) {
  auto stopping = session_->shutdown();
  co_await std::move(stopping);
  co_return ExtResult<void>{};
}

support::Awaitable<std::optional<std::string>> S5rExtension::ended() {
  auto ending = session_->ended();
  auto reason = co_await std::move(ending);
  co_return reason;
}

bool S5rExtension::has_ended() const { return session_->has_ended(); }

// Only a failed call counts as unhealthy. An answer with `ok` false still passes, so a process
// that replies without offering a "ping" tool is not reported as broken for that.
support::Awaitable<ExtResult<void>> S5rExtension::health_check() {
  std::string id = session_->manifest_extension_id();
  auto calling = session_->call_handler(handler_id(id, "tool", "ping"),
                                        nlohmann::json{{"on", "tool"}, {"name", "ping"}, {"input", nlohmann::json::object()}},
                                        HostInvocationContext{});
  ExtResult<HandlerResult> answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(ExtensionError::internal(answer.error().to_string()));
  co_return ExtResult<void>{};
}

}  // namespace quorvane::extensions::s5r
