// The `shell` tool: runs one command text under the user's shell in the foreground (with a
// time-out, and moved into a background shell when it runs long), starts it as a background
// shell, or queries an existing background shell of the calling session by id.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/tool_result.hpp"
#include "tools/tool.hpp"

namespace quorvane::tools::process {

/// Upper bound of every time-out and time budget, in seconds.
inline constexpr std::uint64_t kMaxShellTimeoutSecs = 600;
/// A foreground command still running after this long may move to the background (the
/// default of the tool's setting).
inline constexpr std::chrono::milliseconds kAutoBackgroundAfter{30000};
/// Longest wait of a background shell query, in milliseconds.
inline constexpr std::uint64_t kMaxBlockUntilMs = 600000;

/// The arguments of one `shell` call.
struct ShellArgs {
  /// The command line handed to the shell.
  std::string command;
  /// Short reason for the command.
  std::optional<std::string> intent;
  /// Working directory (relative ones are joined onto the tool's).
  std::optional<std::string> cwd;
  /// Time-out in seconds.
  std::optional<std::uint64_t> timeout;
  /// Data written to the command's standard input (foreground only).
  std::optional<std::string> stdin_text;
  /// Start a background shell.
  bool run_in_background = false;
  /// A background shell to query.
  std::optional<std::string> shell_id;
  /// With `shell_id`: how long to wait for it to finish.
  std::optional<std::uint64_t> block_until_ms;

  /// Reads the arguments; the error is the reader's message.
  static std::expected<ShellArgs, std::string> parse(const nlohmann::json& args);
};

/// The one-line summary of a command: trimmed, and cut to 79 characters plus "…" when longer
/// than 80.
std::string summarize_command(std::string_view command);

/// Whether a foreground command may move to the background by its first word (a wait word
/// such as sleep or ping never does).
bool starts_with_wait_word(std::string_view command);

/// The `shell` tool of one session; commands run in the call's working directory.
class ShellTool final : public BuiltinTool {
 public:
  /// A tool with `default_timeout_secs` for calls without a time-out; a foreground command
  /// still running after `auto_background_after` may move to the background.
  explicit ShellTool(std::uint64_t default_timeout_secs = 120,
                     std::chrono::milliseconds auto_background_after = kAutoBackgroundAfter)
      : BuiltinTool(core::kProcessToolKind),
        default_timeout_secs_(default_timeout_secs),
        auto_background_after_(auto_background_after) {}

  const core::ToolDefinition& definition() const override;
  std::expected<std::vector<ResourceAccess>, core::ToolError> resource_accesses(
      const nlohmann::json& args, const ToolContext& context) const override;
  boost::asio::awaitable<ToolOutcome> execute(nlohmann::json args, ToolContext context) const override;

  /// The time-out of calls without one.
  std::uint64_t default_timeout_secs() const { return default_timeout_secs_; }

 private:
  std::uint64_t default_timeout_secs_;
  std::chrono::milliseconds auto_background_after_;
};

/// The whole milliseconds since `start` on the monotonic clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

/// The result of a process tool call: the call id from `context`, the duration since `start`.
core::ToolResult process_tool_result(std::string content, bool is_error, std::optional<std::string> error,
                                     std::map<std::string, nlohmann::json> metadata, const ToolContext& context,
                                     std::chrono::steady_clock::time_point start);

}  // namespace quorvane::tools::process
