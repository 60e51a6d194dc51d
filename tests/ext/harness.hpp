// The test harness of the built-in session extensions: one extension registered into a
// fresh registry, a temporary session store directory and home, and calls of what the
// extension registered (tools, commands, command providers and the hook families) through
// the extension interface, each run to its end on a small runtime. A fake session API
// records what the agent tool asks of it and answers from scripted outcomes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/nlohmann.hpp"
#include "extensions/extension.hpp"
#include "support/async/cancel.hpp"
#include "support/async/runtime.hpp"
#include "testing/temp_dir.hpp"
#include "tools/session_control.hpp"

namespace quorvane::ext::testing {

using quorvane::testing::read_file;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

/// The texts of the copies of `file` that were set aside beside it ("<name>.damaged-…"),
/// in name order.
std::vector<std::string> set_aside_texts(const std::filesystem::path& file);

/// A session API that records its calls and answers from the scripted fields.
class FakeSessionControl final : public tools::SessionControl {
 public:
  std::mutex mutex;
  std::vector<std::pair<std::string, tools::ChildSessionRequest>> created;
  std::vector<tools::SubmitTurnRequest> submitted;
  std::vector<std::pair<std::string, std::string>> disposed;
  /// The answer of `create_child_session` (an id, or an error).
  std::expected<std::string, core::SessionControlError> create_answer = std::string("child-1");
  /// The answer of `submit_turn`, made from the request.
  std::function<std::expected<tools::SubmitTurnOutcome, core::SessionControlError>(const tools::SubmitTurnRequest&)>
      submit_answer;
  /// When set, `submit_turn` waits this long before answering (a long-running child).
  std::chrono::milliseconds submit_delay{0};
  std::expected<void, core::SessionControlError> dispose_answer;

  support::Awaitable<std::expected<void, core::SessionControlError>> deliver_input(std::string, std::string,
                                                                                   std::string) override {
    co_return std::expected<void, core::SessionControlError>{};
  }
  support::Awaitable<std::expected<std::string, core::SessionControlError>> create_child_session(
      std::string parent, tools::ChildSessionRequest request) override {
    std::lock_guard lock(mutex);
    created.emplace_back(std::move(parent), std::move(request));
    co_return create_answer;
  }
  support::Awaitable<std::expected<tools::SubmitTurnOutcome, core::SessionControlError>> submit_turn(
      tools::SubmitTurnRequest request) override {
    {
      std::lock_guard lock(mutex);
      submitted.push_back(request);
    }
    if (submit_delay.count() > 0) co_await support::sleep_for(submit_delay);
    if (submit_answer) co_return submit_answer(request);
    co_return tools::SubmitTurnOutcome{tools::SubmitTurnOutcome::Completed{"child answer"}};
  }
  support::Awaitable<std::expected<void, core::SessionControlError>> dispose_session(std::string caller,
                                                                                     std::string target) override {
    std::lock_guard lock(mutex);
    disposed.emplace_back(std::move(caller), std::move(target));
    co_return dispose_answer;
  }
  std::size_t disposed_count() {
    std::lock_guard lock(mutex);
    return disposed.size();
  }
};

/// One extension registered into a fresh registry, with a session store and a home.
class Harness {
 public:
  explicit Harness(std::shared_ptr<extensions::Extension> extension);

  std::shared_ptr<extensions::Extension> extension;
  extensions::ExtensionRegistry registry;
  TempDir home;
  /// QUORVANE_TEST_HOME points at `home` while the harness lives.
  quorvane::testing::ScopedEnv home_env{"QUORVANE_TEST_HOME", home.path().string()};
  TempDir store;
  TempDir project;
  support::Runtime runtime{2};

  /// A tool-call context of session "s1", call "call_1", with the store directory.
  extensions::ToolCallContext tool_context() const;
  /// A command context of session "s1" in the project, with the store directory.
  extensions::CommandContext command_context() const;
  /// A hook context of session "s1" in the project, with the store directory.
  extensions::HookContext hook_context() const;

  /// Calls the registered tool `name`.
  extensions::ExtResult<core::ToolResult> call_tool(const std::string& name, nlohmann::json arguments);
  extensions::ExtResult<core::ToolResult> call_tool(const std::string& name, nlohmann::json arguments,
                                                    extensions::ToolCallContext context,
                                                    std::optional<std::string> working_dir = std::nullopt);
  /// Runs the registered command `name` (or one listed by a command provider).
  extensions::ExtResult<extensions::ExtensionCommandResult> run_command(const std::string& name, std::string arguments);
  extensions::ExtResult<extensions::ExtensionCommandResult> run_command(const std::string& name, std::string arguments,
                                                                        extensions::CommandContext context);
  /// The commands every registered command provider lists for the project.
  std::vector<extensions::DiscoveredCommand> provided_commands();
  /// Runs the registered pre_tool_use hooks in priority order, as the host does.
  extensions::ExtResult<extensions::PreToolUseOutcome> pre_tool_use(
      const std::string& tool_name, core::config::ApprovalMode approval_mode = core::config::ApprovalMode::manual);
  extensions::ExtResult<extensions::PreToolUseOutcome> pre_tool_use(extensions::PreToolUseInput input);
  /// Runs the registered post_tool_use hooks.
  extensions::ExtResult<extensions::PostToolUseOutcome> post_tool_use(const std::string& tool_name);
  extensions::ExtResult<extensions::PostToolUseOutcome> post_tool_use(extensions::PostToolUseInput input);
  /// Runs the registered before-request provider hooks; the messages they append.
  extensions::ExtResult<std::vector<core::llm::LlmMessage>> before_request();
  extensions::ExtResult<std::vector<core::llm::LlmMessage>> before_request(extensions::HookContext context);
  /// Runs the registered prompt_build hooks with these tool names offered.
  extensions::ExtResult<extensions::PromptContributions> prompt_build(const std::vector<std::string>& tool_names);

  /// The registered tool definition `name` (fails the test when there is none).
  const core::ToolDefinition& definition(const std::string& name) const;
};

/// The texts of the text parts of `messages`, one per message.
std::vector<std::string> message_texts(const std::vector<core::llm::LlmMessage>& messages);

}  // namespace quorvane::ext::testing
