// Skill discovery: the search roots and their precedence, `SKILL.md` parsing, the file
// lists, the per-working-directory cache and the listing text.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>

#include "base/utf8.hpp"
#include "ext/skill/internal.hpp"
#include "ext/skill/skill.hpp"
#include "log/log.hpp"
#include "support/frontmatter.hpp"
#include "support/fs.hpp"
#include "support/home.hpp"

namespace quorvane::ext::skill {

namespace fs = std::filesystem;

namespace {

// A skill's body is loaded into the conversation whole; a larger file is not a skill.
constexpr std::size_t kMaxSkillFileBytes = std::size_t{4} << 20;
// The listing in the system prompt stops before it would pass this many bytes.
constexpr std::size_t kListingLimitBytes = 8000;
// Counted with utf8_count, not in bytes. shorten_skill_text spends three of these on its dots, so
// a shortened summary still has 250.
constexpr std::size_t kSummaryChars = 250;
// A catalogue keeps every skill's body in memory and is copied for each listing and call:
// past this total, further skills are passed over, so that a project of many large skills
// cannot fill the memory. The user's roots come first and keep their place.
constexpr std::size_t kCatalogBodyBytes = std::size_t{32} << 20;

// Drops the empty last element that a trailing slash produces, so "/a/b/" and "/a/b" give the same
// parts.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> parts;
  for (const auto& part : p) {
    if (!part.empty()) parts.push_back(part.string());
  }
  return parts;
}

// Compares the spelling only: symbolic links and ".." are not resolved, and the disk is not
// touched.
bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Accepts lower-case ASCII letters, digits and inner hyphens: "fix-2" passes, "-fix" and "Fix" do
// not. normalize_skill_name lower-cases what a caller typed, so a directory with capitals could
// not be matched if it were let in here.
bool valid_name(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string path_text(const fs::path& p) {
  std::string text = base::utf8_lossy(p.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Recurses with `base` unchanged, so a file deep in the tree is still named from the skill's own
// directory, as in "scripts/run.sh". A directory that cannot be opened adds nothing and does not
// fail the skill.
void list_files(const fs::path& dir, const fs::path& base, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code status_ec;
    // The status is that of the entry itself, not of a link's target. A symbolic link is therefore
    // neither a file nor a directory here, which keeps a link to a parent directory from causing
    // endless recursion.
    fs::file_status status = it->symlink_status(status_ec);
    if (status_ec) continue;
    if (fs::is_regular_file(status)) {
      out.push_back(path_text(it->path().lexically_relative(base)));
    } else if (fs::is_directory(status)) {
      list_files(it->path(), base, out);
    }
  }
}

// The front matter's three keys; nullopt when it is not one YAML mapping with unique keys.
struct RawFrontmatter {
  // Unset means the key was absent; a key written without a value is still set, to a null node.
  std::optional<YAML::Node> name, description, when_to_use;
};

std::optional<RawFrontmatter> parse_frontmatter(std::string_view text) {
  std::vector<YAML::Node> documents;
  // Must run before yaml-cpp gets the text, so that front matter this check refuses is never
  // parsed.
  if (support::frontmatter::nesting_error(text)) return std::nullopt;
  try {
    // LoadAll instead of Load, which would return the first document and hide that others follow.
    documents = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  if (documents.size() > 1) return std::nullopt;
  RawFrontmatter raw;
  // Empty front matter is valid. All three keys stay unset, and read_skill takes the description
  // from the body.
  if (documents.empty() || documents[0].IsNull()) return raw;
  const YAML::Node& map = documents[0];
  if (!map.IsMap()) return std::nullopt;
  std::set<std::string> seen;
  for (const auto& entry : map) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    // yaml-cpp keeps repeated keys when a map is iterated, so they are caught by hand. This covers
    // keys that are otherwise ignored, too: two "license" entries reject the whole front matter.
    if (!seen.insert(key).second) return std::nullopt;
    if (key == "name") raw.name = entry.second;
    else if (key == "description") raw.description = entry.second;
    else if (key == "when_to_use") raw.when_to_use = entry.second;
  }
  return raw;
}

std::optional<std::string> text_of(const std::optional<YAML::Node>& node) {
  if (!node) return std::nullopt;
  return support::frontmatter::scalar_text(*node);
}

// Gives nullopt for any file that does not qualify, and discover_skills then moves on without a
// message. The name comes from the directory; the front matter's `name` can only become the
// display name.
std::optional<SkillDefinition> read_skill(const fs::path& dir, std::string name, SkillSource source) {
  auto bytes = support::read_file(dir / "SKILL.md", kMaxSkillFileBytes);
  if (!bytes || !base::utf8_valid(*bytes)) return std::nullopt;
  // Done before the split and the line search below, which looks for '\n' alone.
  std::string text = support::frontmatter::normalize_line_ends(*bytes);
  auto split = support::frontmatter::split(text);
  if (!split) return std::nullopt;
  auto raw = parse_frontmatter(split->front_matter);
  if (!raw) return std::nullopt;
  std::string body(base::trim_white_space(split->body));
  if (body.empty()) return std::nullopt;

  SkillDefinition skill;
  auto description = text_of(raw->description);
  if (description && !description->empty()) {
    skill.description = std::move(*description);
  } else {
    // `rest` and `line` are views into `body`, so `body` must not be moved away until the
    // description has been copied out.
    std::string_view rest = body;
    std::string_view line;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      std::string_view candidate = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!base::trim_white_space(candidate).empty()) {
        line = base::trim_white_space(candidate);
        break;
      }
    }
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    line = base::trim_white_space(line);
    // Only the first non-blank line is tried. If it is nothing but '#' marks, the skill is
    // rejected, even with text below it.
    if (line.empty()) return std::nullopt;
    skill.description = shorten_skill_text(line);
  }
  auto display = text_of(raw->name);
  if (display && *display != name) skill.display_name = std::move(*display);
  skill.when_to_use = text_of(raw->when_to_use);
  list_files(dir, dir, skill.files);
  // Removes the skill's own file from the list; one in a subdirectory, such as "old/SKILL.md", has
  // a longer relative path and stays.
  std::erase(skill.files, std::string("SKILL.md"));
  // Directory iteration has no defined order; sorting keeps the invocation text the same from one
  // run to the next.
  std::sort(skill.files.begin(), skill.files.end());
  skill.name = std::move(name);
  skill.body = std::move(body);
  skill.dir = dir;
  skill.source = source;
  return skill;
}

}  // namespace

// The label is reported as "source" in the Skill tool's result data. The return after the switch
// serves a value outside the enumerators.
std::string_view source_label(SkillSource source) {
  switch (source) {
    case SkillSource::UserClaude: return "user:.claude";
    case SkillSource::UserQuorvane: return "user:.quorvane";
    case SkillSource::ProjectClaude: return "project:.claude";
    case SkillSource::ProjectQuorvane: return "project:.quorvane";
  }
  return "user:.claude";
}

std::string shorten_skill_text(std::string_view text) {
  if (base::utf8_count(text) <= kSummaryChars) return std::string(text);
  // Yields a byte offset 247 characters in, so the cut does not split a multi-byte character; with
  // the dots the result is 250 long.
  std::size_t cut = base::utf8_advance(text, kSummaryChars - 3);
  return std::string(text.substr(0, cut)) + "...";
}

// Brings user input to the form valid_name requires: " /Commit " becomes "commit". It does not
// check the result, so an impossible name simply matches no skill.
std::string normalize_skill_name(std::string_view text) {
  std::string_view trimmed = base::trim_white_space(text);
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  std::string out(trimmed);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Makes path_text, which is local to this source file, available to the invocation text.
std::string skill_path_text(const fs::path& path) { return path_text(path); }

// Lists the directory and its ancestors, outermost first: "/a/b" gives "/", "/a", "/a/b". An empty
// string gives an empty list.
std::vector<fs::path> project_dirs(const std::string& working_dir) {
  std::vector<fs::path> dirs;
  fs::path p(working_dir);
  while (!p.empty()) {
    // With a trailing slash, "/a/b/" has no filename and is skipped; its parent "/a/b" is taken on
    // the next round, so the directory is listed once.
    if (p.has_filename() || p == p.root_path()) dirs.push_back(p);
    fs::path parent = p.parent_path();
    // The root is its own parent; without this the loop would not end.
    if (parent == p) break;
    p = std::move(parent);
  }
  std::reverse(dirs.begin(), dirs.end());
  return dirs;
}

// Later roots win: a skill replaces an earlier one of the same name. The order is therefore user
// before project, outer directories before inner ones, and within one directory ".claude" before
// ".quorvane".
std::vector<SkillDefinition> discover_skills(const std::string& working_dir, const fs::path& home) {
  std::vector<std::pair<fs::path, SkillSource>> roots = {
      {home / ".claude" / "skills", SkillSource::UserClaude},
      {home / ".quorvane" / "skills", SkillSource::UserQuorvane},
  };
  for (const fs::path& dir : project_dirs(working_dir)) {
    for (auto [sub, source] : {std::pair{".claude", SkillSource::ProjectClaude},
                               std::pair{".quorvane", SkillSource::ProjectQuorvane}}) {
      fs::path root = dir / sub / "skills";
      // When the working directory lies below the home directory, the walk meets the user's roots
      // again. Reading them twice would relabel those skills as project skills and raise their
      // precedence.
      if (same_path(root, roots[0].first) || same_path(root, roots[1].first)) continue;
      roots.emplace_back(std::move(root), source);
    }
  }
  std::vector<SkillDefinition> result;
  std::size_t body_bytes = 0;
  std::size_t passed_over = 0;
  for (const auto& [root, source] : roots) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) continue;
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(it->path());
    }
    // Fixes the order in which skills use up the body limit, so which of them are passed over does
    // not depend on the file system.
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    for (const fs::path& dir : entries) {
      std::error_code dir_ec, file_ec;
      // These checks follow symbolic links, unlike list_files, so a linked skill directory is
      // accepted.
      if (!fs::is_directory(dir, dir_ec) || !fs::is_regular_file(dir / "SKILL.md", file_ec)) continue;
      std::string name = base::utf8_lossy(dir.filename().native());
      if (!valid_name(name)) continue;
      auto skill = read_skill(dir, name, source);
      if (!skill) continue;
      auto same = std::find_if(result.begin(), result.end(), [&](const SkillDefinition& s) { return s.name == name; });
      // The total without the body about to be replaced. With 10 MiB held, a 4 MiB skill replacing
      // one of 3 MiB gives 7 kept and 11 in all. If the replacement does not fit, the earlier
      // skill stays.
      const std::size_t kept = body_bytes - (same != result.end() ? same->body.size() : 0);
      if (kept + skill->body.size() > kCatalogBodyBytes) {
        ++passed_over;
        continue;
      }
      body_bytes = kept + skill->body.size();
      if (same != result.end()) {
        *same = std::move(*skill);
      } else {
        result.push_back(std::move(*skill));
      }
    }
  }
  if (passed_over > 0) {
    log::warn("quorvane_extension_skill", "skills passed over: their instructions pass the catalogue's limit",
              {{"skipped", std::to_string(passed_over)}, {"limit_bytes", std::to_string(kCatalogBodyBytes)}});
  }
  std::sort(result.begin(), result.end(), [](const SkillDefinition& a, const SkillDefinition& b) { return a.name < b.name; });
  return result;
}

// Reads the disk on the calling thread when the catalogue has to be built, so coroutines go
// through catalog_for instead.
std::vector<SkillDefinition> load_skill_catalog(SkillCatalogCache& cache, const std::string& working_dir) {
  return cache.get_or_build(working_dir, [&] { return discover_skills(working_dir, support::resolve_home_dir()); });
}

// The length limit applies to the joined text, so a long description can push out part or all of
// `when_to_use`. A blank `when_to_use` counts as absent and leaves no dangling " - ".
std::string skill_summary(const SkillDefinition& skill) {
  if (skill.when_to_use) {
    std::string_view when = base::trim_white_space(*skill.when_to_use);
    if (!when.empty()) return shorten_skill_text(fmt::format("{} - {}", skill.description, when));
  }
  return shorten_skill_text(skill.description);
}

std::string render_skill_listing(const std::vector<SkillDefinition>& catalog) {
  if (catalog.empty()) return "No skills are configured.";
  std::string text =
      "These skills provide workflows for matching tasks. When one seems relevant, consider calling the Skill tool "
      "with the exact skill name. Users may also refer to skills as slash commands, such as /commit.\n";
  for (const SkillDefinition& skill : catalog) {
    std::string suffix;
    if (skill.display_name && *skill.display_name != skill.name) suffix = fmt::format(" ({})", *skill.display_name);
    std::string line = fmt::format("- {}{}: {}\n", skill.name, suffix, skill_summary(skill));
    // Stops at the first entry that does not fit, even if a shorter one follows. The catalogue is
    // sorted by name, so the later names are left out, but the Skill tool still finds them because
    // it searches the catalogue itself.
    if (text.size() + line.size() > kListingLimitBytes) {
      text += "- ... additional skills omitted from the index\n";
      break;
    }
    text += line;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

}  // namespace quorvane::ext::skill
