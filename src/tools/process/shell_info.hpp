// The user's shell as the process tools see it: `QUORVANE_SHELL` when set (cmd, pwsh or
// powershell by its lower-cased value, else a POSIX shell at that path), otherwise the
// path in `SHELL` (looked up once per process), else "/bin/sh"; and the argument vector
// that runs one command text under each kind of shell.
#pragma once

#include "support/shell.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tools::process {

/// The family of a shell (one-byte codes).
using ShellKind = support::ShellKind;

/// The detected shell.
struct ShellInfo {
  /// Display name ("zsh", "bash", "sh", or the configured value).
  std::string name;
  /// Program path.
  std::string path;
  /// Family.
  ShellKind kind = ShellKind::Posix;
};

/// Detects the shell (see above); never fails.
ShellInfo detect_user_shell();

/// The arguments after the shell program that run `command`: "-lc" (POSIX),
/// "-NoProfile -Command" (PowerShell), "/d /s /c" (cmd).
std::vector<std::string> shell_command_args(ShellKind kind, std::string_view command);

}  // namespace quorvane::tools::process
