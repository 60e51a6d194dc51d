// Which shell runs commands, and whether the `gh` command is installed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::support {

/// How the shell tool passes a command line to the shell.
enum class ShellKind : std::uint8_t { Posix = 0, PowerShell = 1, Cmd = 2 };

/// The shell that runs commands.
struct DetectedShell {
  std::string name;     ///< short name, such as "zsh"
  std::string program;  ///< the executable to start
  ShellKind kind;       ///< how command lines are passed to it

  bool operator==(const DetectedShell&) const = default;
};

/// Another name for the detected shell record.
using ShellInfo = DetectedShell;

/// The shell: QUORVANE_SHELL (read on every call; "cmd", "pwsh" and "powershell" in any
/// case select those shells, anything else is a POSIX shell used as given), else the
/// process default from SHELL (computed once), else "/bin/sh".
DetectedShell detect_shell();

/// Whether `gh` is found on PATH (computed once per process).
bool gh_on_path();

namespace detail {

/// The shell chosen by a QUORVANE_SHELL value.
DetectedShell shell_from_override(std::string_view value);
/// The default shell for a program path (name "zsh", "bash" or "sh" by what it contains).
DetectedShell shell_from_program(std::string program);
/// The process default as SHELL says right now.
DetectedShell current_default_shell();
/// Whether `name` is found in a PATH value, entry by entry (empty entries mean the
/// current directory).
bool found_on_path(std::string_view path_value, std::string_view name);

}  // namespace detail

}  // namespace quorvane::support
