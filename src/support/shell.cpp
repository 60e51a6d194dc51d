// Shell detection and the `gh` lookup.
#include "support/shell.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/utf8.hpp"

namespace quorvane::support {

namespace detail {

DetectedShell shell_from_override(std::string_view value) {
  // Lower-casing ASCII letters is enough here: no other character lower-cases to one of
  // the letters of the three words on its own.
  std::string lowered(value);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The whole value must match: "PwSh" selects pwsh.exe, while "pwsh.exe" falls through to the
  // Posix case.
  if (lowered == "cmd") return {"cmd", "cmd.exe", ShellKind::Cmd};
  if (lowered == "pwsh") return {"pwsh", "pwsh.exe", ShellKind::PowerShell};
  if (lowered == "powershell") return {"powershell", "powershell.exe", ShellKind::PowerShell};
  // Takes the value as given, not the lowered copy, since paths can be case-sensitive.
  return {std::string(value), std::string(value), ShellKind::Posix};
}

DetectedShell shell_from_program(std::string program) {
  // Searches the whole path, zsh first: "/opt/zsh/bash" is named "zsh", and "/usr/bin/fish" is
  // named "sh" but still started as fish.
  std::string name = program.find("zsh") != std::string::npos    ? "zsh"
                     : program.find("bash") != std::string::npos ? "bash"
                                                                 : "sh";
  return {std::move(name), std::move(program), ShellKind::Posix};
}

DetectedShell current_default_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && base::utf8_valid(shell)) return shell_from_program(shell);
  return shell_from_program("/bin/sh");
}

bool found_on_path(std::string_view path_value, std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = path_value.find(':', start);
    // "/bin::/usr" gives "/bin", "" and "/usr"; the empty entry leaves the bare name, a relative
    // path.
    std::string_view entry = path_value.substr(start, colon == std::string_view::npos ? colon : colon - start);
    std::error_code ec;
    (void)std::filesystem::status(std::filesystem::path(entry) / name, ec);
    // A missing file sets ec as well, so a clear ec means the name exists in this entry.
    if (!ec) return true;
    if (colon == std::string_view::npos) return false;
    start = colon + 1;
  }
}

}  // namespace detail

DetectedShell detect_shell() {
  if (const char* value = std::getenv("QUORVANE_SHELL"); value != nullptr && base::utf8_valid(value)) {
    return detail::shell_from_override(value);
  }
  // Initialised by the first call that gets past the override; later changes to SHELL have no
  // effect.
  static const DetectedShell process_default = detail::current_default_shell();
  return process_default;
}

bool gh_on_path() {
  // The search runs in the static's initialiser, so concurrent first calls wait for one result; an
  // unset or malformed PATH is remembered as false.
  static const bool found = [] {
    const char* path = std::getenv("PATH");
    if (path == nullptr || !base::utf8_valid(path)) return false;
    return detail::found_on_path(path, "gh");
  }();
  return found;
}

}  // namespace quorvane::support
