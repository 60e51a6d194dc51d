// One extension process shown to the extension host as an `Extension`: registration turns
// the handshake manifest's tools, commands, hooks and declared events into registry entries
// whose handlers call the process's named handlers ("<id>:tool:<name>",
// "<id>:command:<name>", "<id>:hook:<hook>") through its session; the health check pings
// "<id>:tool:ping"; shutdown stops the process.
//
// The tool, command and hook handlers map the process's `HandlerResult` onto the host's
// answers. Guard hooks fail closed: a `pre_tool_use`, `post_tool_use` or provider hook that
// answers `ok` false blocks with the extension's error text, and one whose call fails blocks
// with the failure's text.
#pragma once

#include "extensions/ends_alone.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/nlohmann.hpp"
#include "extensions/emitter.hpp"
#include "extensions/extension.hpp"
#include "extensions/queued_hook.hpp"

namespace quorvane::extensions {
struct HostInvocationContext;  // extensions/host_router.hpp
}

namespace quorvane::extensions::s5r {

class S5rSession;  // extensions/s5r/session.hpp

/// One tool of the manifest.
struct S5rToolRecord {
  std::string name;
  std::string description;
  nlohmann::json parameters;
  /// `mode` was exactly "parallel": the tool's calls may run in a parallel batch.
  bool parallel = false;
};

/// One command of the manifest.
struct S5rCommandRecord {
  std::string name;
  std::string description;
};

/// One usable hook subscription of the manifest.
struct S5rHookRecord {
  HookEvent event = HookEvent::SessionStart;
  HookMode mode = HookMode::Blocking;
};

/// The mode named by a manifest hook ("blocking", "non_blocking", "advisory").
std::optional<HookMode> parse_hook_mode(std::string_view text);

/// The JSON object {profile_name, model, provider_kind}.
nlohmann::json model_selection_to_json(std::string_view profile, std::string_view model, std::string_view provider_kind);

/// The call context of command and hook calls.
HostInvocationContext build_host_call_context(const S5rSession& session, const std::string& extension_id,
                                              std::optional<std::string> session_id,
                                              std::optional<std::string> workspace_root,
                                              std::optional<std::string> session_store_dir,
                                              std::optional<EventSender> event_sender);

/// `ToolHandler` of one extension tool.
class S5rToolHandler final : public ToolHandler {
 public:
  S5rToolHandler(std::string extension_id, std::shared_ptr<S5rSession> session)
      : extension_id_(std::move(extension_id)), session_(std::move(session)) {}
  support::Awaitable<ExtResult<core::ToolResult>> call(std::string tool_name, nlohmann::json arguments,
                                                       std::string working_dir, ToolCallContext context) override;

 private:
  std::string extension_id_;
  std::shared_ptr<S5rSession> session_;
};

/// `CommandHandler` of one extension command.
class S5rCommandHandler final : public CommandHandler {
 public:
  S5rCommandHandler(std::string extension_id, std::shared_ptr<S5rSession> session)
      : extension_id_(std::move(extension_id)), session_(std::move(session)) {}
  support::Awaitable<ExtResult<ExtensionCommandResult>> call(std::string command_name, std::string arguments,
                                                             std::string working_dir, CommandContext context) override;

 private:
  std::string extension_id_;
  std::shared_ptr<S5rSession> session_;
};

/// `HookHandler` of one hook subscription (every family). Its calls queue behind the
/// process's other calls, so it bounds each one itself from when it is taken.
class S5rHookHandler final : public HookHandler, public QueuedCallHook {
 public:
  S5rHookHandler(std::string extension_id, std::shared_ptr<S5rSession> session)
      : extension_id_(std::move(extension_id)), session_(std::move(session)) {}

  support::Awaitable<ExtResult<void>> call_lifecycle(HookEvent event, HookContext input) override;
  support::Awaitable<ExtResult<PreToolUseOutcome>> call_pre_tool_use(PreToolUseInput input) override;
  support::Awaitable<ExtResult<PostToolUseOutcome>> call_post_tool_use(PostToolUseInput input) override;
  support::Awaitable<ExtResult<void>> call_post_tool_use_failure(PostToolUseFailureInput input) override;
  support::Awaitable<ExtResult<ProviderHookOutcome>> call_provider(ProviderHookPhase phase,
                                                                   ProviderHookInput input) override;
  support::Awaitable<ExtResult<bool>> call_continue_after_stop(ContinueAfterStopInput input) override;
  support::Awaitable<ExtResult<PromptContributions>> call_prompt_build(PromptBuildInput input) override;
  support::Awaitable<ExtResult<CompactHookOutcome>> call_compact(CompactHookEvent event, CompactHookInput input) override;

 private:
  std::string extension_id_;
  std::shared_ptr<S5rSession> session_;
};

/// The adapter of one extension process.
class S5rExtension final : public Extension, public EndsOnItsOwn {
 public:
  /// `id` is the checked, trimmed id; the lists come from the session's manifest.
  S5rExtension(std::string id, std::shared_ptr<S5rSession> session);

  std::string id() const override { return id_; }
  std::vector<ExtensionCapability> required_capabilities() const override { return capabilities_; }
  void register_into(ExtensionRegistry& registry) override;
  support::Awaitable<ExtResult<void>> shutdown(ExtensionStopReason reason) override;
  support::Awaitable<ExtResult<void>> health_check() override;
  /// The process ended (or stopped reading) without the host stopping it.
  support::Awaitable<std::optional<std::string>> ended() override;
  bool has_ended() const override;

  const std::shared_ptr<S5rSession>& session() const { return session_; }
  const std::vector<S5rToolRecord>& tools() const { return tools_; }
  const std::vector<S5rHookRecord>& hooks() const { return hooks_; }

 private:
  std::string id_;
  std::vector<ExtensionCapability> capabilities_;
  std::vector<ManifestExtensionEvent> events_;
  std::vector<S5rToolRecord> tools_;
  std::vector<S5rCommandRecord> commands_;
  std::vector<S5rHookRecord> hooks_;
  std::shared_ptr<S5rSession> session_;
};

}  // namespace quorvane::extensions::s5r
