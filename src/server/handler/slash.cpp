// The slash-command catalogue and the reading of slash prompts.
#include "server/handler/slash.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "extensions/runner.hpp"
#include "extensions/snapshot.hpp"
#include "log/log.hpp"
#include "server/api/operations.hpp"
#include "server/handler/decimal.hpp"

namespace quorvane::server::handler {
namespace {

// Turns typed slash text into a name and arguments, turns a name and arguments back into a command
// line, and builds the command list a front end shows. The catalogue puts the built-ins in first,
// and a set of taken names then decides which discovered commands may follow. The order of
// insertion is therefore the order of priority. Only build_slash_commands waits on anything; the
// other functions work on their arguments alone.
constexpr std::string_view kSlashTarget = "quorvane_server::handler::slash";

// The byte length of the first white-space character at or after `pos`, and its position;
// npos when there is none.
std::pair<std::size_t, std::size_t> find_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    base::Utf8Char ch = base::utf8_decode(text, pos);
    // A decode of length zero still counts as one byte, so the scan moves forward on every pass
    // and ends.
    std::size_t len = ch.length == 0 ? 1 : ch.length;
    if (base::is_white_space(ch.code_point)) return {pos, len};
    pos += len;
  }
  return {std::string_view::npos, 0};
}

}  // namespace

std::optional<SlashInvocation> parse_slash_prompt(std::string_view text) {
  std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  // White space after the slash is dropped too, so "/ Model  a b" leaves "Model  a b": the break
  // is at 5, the name becomes "model" and the arguments "a b".
  std::string_view rest = base::trim_white_space(trimmed.substr(1));
  auto [at, len] = find_white_space(rest);
  SlashInvocation invocation;
  std::string_view name = at == std::string_view::npos ? rest : rest.substr(0, at);
  invocation.name.reserve(name.size());
  // Only the bytes A to Z change; the bytes of a multi-byte UTF-8 character lie outside that range
  // and pass through intact.
  for (char c : name) invocation.name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (at != std::string_view::npos) invocation.arguments = std::string(base::trim_white_space(rest.substr(at + len)));
  return invocation;
}

std::string command_line_for(std::string_view name, std::string_view arguments) {
  std::string line = "/";
  line += name;
  std::string_view trimmed = base::trim_white_space(arguments);
  if (!trimmed.empty()) {
    line += ' ';
    line += trimmed;
  }
  return line;
}

std::expected<std::optional<std::uint64_t>, std::string> parse_compact_argument(std::string_view arguments) {
  std::string_view trimmed = base::trim_white_space(arguments);
  // A blank argument is a success holding an empty optional, which callers must tell apart from
  // the error below.
  if (trimmed.empty()) return std::optional<std::uint64_t>{};
  auto value = parse_unsigned_decimal(trimmed);
  if (!value) return std::unexpected(std::string(kCompactArgumentError));
  return std::optional<std::uint64_t>{*value};
}

void add_command_once(std::vector<SlashCommandEntry>& list, std::set<std::string>& taken, std::string name,
                      std::string description) {
  // The set keeps its own copy of the name, so the original can still be moved into the entry.
  if (!taken.insert(name).second) return;
  list.push_back(SlashCommandEntry{std::move(name), std::move(description), false, "builtin"});
}

void skill_commands_last(std::vector<extensions::CommandEntry>& commands) {
  std::stable_partition(commands.begin(), commands.end(),
                        [](const extensions::CommandEntry& c) { return c.extension_id != kSkillExtensionId; });
}

std::vector<SlashCommandEntry> catalogue_from(std::vector<extensions::CommandEntry> discovered) {
  std::vector<SlashCommandEntry> list;
  std::set<std::string> taken;
  add_command_once(list, taken, "compact", "Compact the current session context");
  add_command_once(list, taken, "model", "Select the active AI model");
  // Must come before the loop, where the first holder of a name wins: an extension's command then
  // beats a skill command of the same name even if the skill was discovered earlier.
  skill_commands_last(discovered);
  for (auto& command : discovered) {
    std::string source = command.extension_id == kSkillExtensionId ? "skill" : "extension";
    if (taken.contains(command.definition.name)) {
      log::warn(kSlashTarget, "slash command ignored because a higher priority command already exists",
                {{"command", command.definition.name}, {"source", source}, {"extension_id", command.extension_id}});
      continue;
    }
    taken.insert(command.definition.name);
    bool needs_argument = command.definition.argument.has_value();
    list.push_back(SlashCommandEntry{std::move(command.definition.name), std::move(command.definition.description),
                                     needs_argument, std::move(source)});
  }
  return list;
}

support::Awaitable<std::vector<SlashCommandEntry>> build_slash_commands(
    std::shared_ptr<extensions::ExtensionRunner> runner, std::string working_dir) {
  std::vector<extensions::CommandEntry> discovered;
  // Without a runner nothing is discovered and the catalogue holds just the built-ins.
  if (runner) {
    extensions::CommandContext context;
    context.working_dir = std::move(working_dir);
    auto listing = runner->discover_commands(std::move(context));
    discovered = co_await std::move(listing);
  }
  co_return catalogue_from(std::move(discovered));
}

}  // namespace quorvane::server::handler
