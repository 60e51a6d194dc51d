// The skill extension ("quorvane-skill"): a skill is a directory holding `SKILL.md` (YAML
// front matter with a short description, then Markdown instructions). Skills are found in
// `<home>/.claude/skills`, `<home>/.quorvane/skills` and the `.claude/skills` and
// `.quorvane/skills` directories of the working directory and each of its ancestors (later
// roots win), kept in a per-working-directory cache, listed in the system prompt, offered
// as slash commands, and loaded into the conversation by the `Skill` tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/dir_cache.hpp"

namespace quorvane::extensions {
class Extension;
struct BuiltinDescriptor;
}

namespace quorvane::ext::skill {

/// The extension's id.
inline constexpr std::string_view kExtensionId = "quorvane-skill";

/// Where a skill was found.
enum class SkillSource : std::uint8_t { UserClaude = 0, UserQuorvane = 1, ProjectClaude = 2, ProjectQuorvane = 3 };

/// "user:.claude", "user:.quorvane", "project:.claude" or "project:.quorvane".
std::string_view source_label(SkillSource source);

/// One discovered skill.
struct SkillDefinition {
  /// The skill directory's name: the key it is found, listed and invoked by.
  std::string name;
  std::string description;
  /// The Markdown after the front matter, trimmed; never empty.
  std::string body;
  std::filesystem::path dir;
  /// The other regular files under `dir`, relative with "/", in byte order.
  std::vector<std::string> files;
  /// The front matter's `name` when it differs from `name`.
  std::optional<std::string> display_name;
  std::optional<std::string> when_to_use;
  SkillSource source = SkillSource::UserClaude;
};

/// The skills of each working directory (by its exact text), found once.
using SkillCatalogCache = extensions::WorkingDirCache<SkillDefinition>;

/// Finds the skills for `working_dir`, sorted by name. Never fails. Blocking.
std::vector<SkillDefinition> discover_skills(const std::string& working_dir, const std::filesystem::path& home);
/// The cached catalogue of `working_dir`, discovered on first use. Blocking.
std::vector<SkillDefinition> load_skill_catalog(SkillCatalogCache& cache, const std::string& working_dir);
/// The system prompt's skill listing of a catalogue (at most about 8000 bytes).
std::string render_skill_listing(const std::vector<SkillDefinition>& catalog);
/// The text a skill is loaded with; `args` are the invocation's arguments, if any.
std::string build_skill_invocation(const SkillDefinition& skill, const std::optional<std::string>& args,
                                   const std::string& session_id);
/// Trimmed, leading "/" removed, ASCII letters lower-cased.
std::string normalize_skill_name(std::string_view text);

/// A new skill extension (its cache is made at registration).
std::shared_ptr<extensions::Extension> create_skill_extension();
/// What the extension says about itself (id, default, capabilities, tools, constructor).
const extensions::BuiltinDescriptor& descriptor();

}  // namespace quorvane::ext::skill
