// Shell detection and command argument vectors of the process tools.
#include "tools/process/shell_info.hpp"

#include <algorithm>
#include <cstdlib>

namespace quorvane::tools::process {

ShellInfo detect_user_shell() {
  if (const char* configured = std::getenv("QUORVANE_SHELL")) {
    std::string value = configured;
    std::string lower = value;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "cmd") return ShellInfo{"cmd", "cmd.exe", ShellKind::Cmd};
    if (lower == "pwsh") return ShellInfo{"pwsh", "pwsh.exe", ShellKind::PowerShell};
    if (lower == "powershell") return ShellInfo{"powershell", "powershell.exe", ShellKind::PowerShell};
    return ShellInfo{value, value, ShellKind::Posix};
  }
  static const ShellInfo fallback = [] {
    const char* env = std::getenv("SHELL");
    std::string path = env != nullptr ? env : "/bin/sh";
    std::string name = path.find("zsh") != std::string::npos    ? "zsh"
                       : path.find("bash") != std::string::npos ? "bash"
                                                                : "sh";
    return ShellInfo{name, path, ShellKind::Posix};
  }();
  return fallback;
}

std::vector<std::string> shell_command_args(ShellKind kind, std::string_view command) {
  switch (kind) {
    case ShellKind::PowerShell: return {"-NoProfile", "-Command", std::string(command)};
    case ShellKind::Cmd: return {"/d", "/s", "/c", std::string(command)};
    case ShellKind::Posix: break;
  }
  return {"-lc", std::string(command)};
}

}  // namespace quorvane::tools::process
