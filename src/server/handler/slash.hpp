// Slash commands: reading a "/name arguments" prompt, the argument of the built-in
// `compact`, and the catalogue of commands a front end offers after "/": the built-ins
// `compact` and `model` first, then every extension command in discovery order, with the
// skill extension's commands last. The first command of a name wins; a later one of the
// same name is dropped with a warning. Running a command is `execute_extension_command`
// (slash_execute.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/async/awaitable.hpp"

namespace quorvane::extensions {
class ExtensionRunner;
struct CommandEntry;
}  // namespace quorvane::extensions

namespace quorvane::server::handler {

struct SlashCommandEntry;

/// The extension whose commands come after all others in the catalogue and the look-up.
inline constexpr std::string_view kSkillExtensionId = "quorvane-skill";

/// The refusal text of a bad `compact` argument.
inline constexpr std::string_view kCompactArgumentError = "compact expects an optional non-negative integer";

/// A prompt read as a slash command.
struct SlashInvocation {
  /// The command name with ASCII letters lower-cased (empty for a lone "/").
  std::string name;
  /// The text after the name, trimmed.
  std::string arguments;
  bool operator==(const SlashInvocation&) const = default;
};

/// Reads `text` as a slash command when, trimmed of white space, it begins with "/": the
/// name runs up to the first white-space character after the slash (and the white space
/// right after it), the rest is the arguments. None for any other text.
std::optional<SlashInvocation> parse_slash_prompt(std::string_view text);

/// The command line of an explicit command request: "/name args" with the arguments
/// trimmed, or "/name" when they are blank.
std::string command_line_for(std::string_view name, std::string_view arguments);

/// The keep-recent-turns count of a `compact` argument: none for a blank one, or the
/// refusal text `kCompactArgumentError`.
std::expected<std::optional<std::uint64_t>, std::string> parse_compact_argument(std::string_view arguments);

/// Appends a built-in entry named `name` unless the name is taken.
void add_command_once(std::vector<SlashCommandEntry>& list, std::set<std::string>& taken, std::string name,
                      std::string description);

/// Moves the skill extension's commands behind all others, keeping discovery order within
/// each group.
void skill_commands_last(std::vector<extensions::CommandEntry>& commands);

/// The catalogue for `discovered` (already in discovery order): the built-ins, then the
/// discovered commands under the skill-last rule, duplicates dropped with a warning.
std::vector<SlashCommandEntry> catalogue_from(std::vector<extensions::CommandEntry> discovered);

/// Discovers the extension commands for `working_dir` and builds the catalogue.
support::Awaitable<std::vector<SlashCommandEntry>> build_slash_commands(
    std::shared_ptr<extensions::ExtensionRunner> runner, std::string working_dir);

}  // namespace quorvane::server::handler
