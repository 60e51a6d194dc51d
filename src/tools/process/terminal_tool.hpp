// The `terminal` tool: lets the model drive long-lived interactive programs on
// pseudo-terminals with one action per call (`start`, `send`, `read`, `close`, `list`).
// Terminals belong to the agent session that started them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json/nlohmann.hpp"
#include "tools/tool.hpp"

namespace quorvane::tools::process {

/// Longest wait of a `read`, in milliseconds.
inline constexpr std::uint64_t kMaxTerminalWaitMs = 10000;
/// Wait of a `read` without `waitMs`, in milliseconds.
inline constexpr std::uint64_t kDefaultTerminalWaitMs = 100;

/// The arguments of one `terminal` call.
struct TerminalArgs {
  /// "start", "send", "read", "close" or "list".
  std::string action;
  /// The terminal of `send`, `read` and `close`.
  std::optional<std::string> id;
  /// The program of `start`.
  std::optional<std::string> command;
  /// The program's arguments.
  std::optional<std::vector<std::string>> args;
  /// The program's working directory (relative to the tool's).
  std::optional<std::string> cwd;
  /// The bytes of `send`.
  std::optional<std::string> input;
  /// The wait of `read` in milliseconds.
  std::optional<std::uint64_t> wait_ms;

  /// Reads the arguments; the error is the reader's message.
  static std::expected<TerminalArgs, std::string> parse(const nlohmann::json& args);
};

/// The `terminal` tool of one agent session; programs start in the call's working directory
/// unless a call names another.
class TerminalTool final : public BuiltinTool {
 public:
  TerminalTool() : BuiltinTool(core::kProcessToolKind) {}

  const core::ToolDefinition& definition() const override;
  std::expected<std::vector<ResourceAccess>, core::ToolError> resource_accesses(
      const nlohmann::json& args, const ToolContext& context) const override;
  boost::asio::awaitable<ToolOutcome> execute(nlohmann::json args, ToolContext context) const override;
};

}  // namespace quorvane::tools::process
