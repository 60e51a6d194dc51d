// The text helpers the parts of the skill extension share.
#pragma once

#include "ext/skill/skill.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::ext::skill {

/// At most 250 characters: a longer text is cut to 247 and "..." appended.
std::string shorten_skill_text(std::string_view text);
/// The path as text with "/" separators (invalid UTF-8 replaced).
std::string skill_path_text(const std::filesystem::path& path);
/// The one-line summary of a skill in the listing and the command list.
std::string skill_summary(const SkillDefinition& skill);
/// The working directory and its ancestors, outermost first, taken lexically.
std::vector<std::filesystem::path> project_dirs(const std::string& working_dir);

}  // namespace quorvane::ext::skill
