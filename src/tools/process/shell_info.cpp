// Shell detection and command argument vectors of the process tools.
#include "tools/process/shell_info.hpp"

#include <algorithm>
#include <cstdlib>

namespace quorvane::tools::process {

// Detection supplies the shell's name, program and kind; a kind then selects the flags placed
// before the command text.
ShellInfo detect_user_shell() {
  auto shell = support::detect_shell();
  return ShellInfo{shell.name, shell.program, shell.kind};
}

// The command stays one unsplit, unquoted element: Posix with `ls | wc` gives {"-lc", "ls | wc"}.
std::vector<std::string> shell_command_args(ShellKind kind, std::string_view command) {
  switch (kind) {
    case ShellKind::PowerShell: return {"-NoProfile", "-Command", std::string(command)};
    case ShellKind::Cmd: return {"/d", "/s", "/c", std::string(command)};
    // Leaves the switch for the final return, which also serves any value outside the listed
    // kinds.
    case ShellKind::Posix: break;
  }
  return {"-lc", std::string(command)};
}

}  // namespace quorvane::tools::process
