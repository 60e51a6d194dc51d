// Agent definitions: the parser, the directory scan with its precedence rules, the
// per-working-directory cache and the list text.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>

#include "base/utf8.hpp"
#include "ext/agent_tools/internal.hpp"
#include "log/log.hpp"
#include "support/frontmatter.hpp"
#include "support/fs.hpp"
#include "support/home.hpp"

namespace quorvane::ext::agent_tools {

namespace fs = std::filesystem;

namespace {

// Turns Markdown and YAML definition files into the list of agents that a working directory
// offers. Built-in texts come first, then two directories under the home, then the directories
// from the filesystem root down to the working directory; each file goes through the same parser,
// which derives an id from the name. In the home scans a definition is only appended, while in the
// later scans it takes the place of those with the same id, so the nearest directory wins. A
// running byte total limits what the scans add. The cache keeps the result by working directory.
constexpr std::string_view kTarget = "quorvane_extension_agent_tools::agent";
// A definition is a system prompt; a larger file is not one.
constexpr std::size_t kMaxAgentFileBytes = std::size_t{1} << 20;
// The catalogue keeps every definition's prompt in memory and is copied for each call: past
// this total, further files are passed over, so that a project of many large definitions
// cannot fill the memory. The built-in and the user's definitions come first.
constexpr std::size_t kCatalogPromptBytes = std::size_t{32} << 20;

// Counts prompt and description, as the size sums in scan_agent_dir do. The three must count
// alike: the scan subtracts replaced entries from this total in unsigned arithmetic, and a
// mismatch could wrap around.
std::size_t prompt_bytes(const std::vector<AgentDefinition>& catalog) {
  std::size_t total = 0;
  for (const AgentDefinition& def : catalog) total += def.prompt.size() + def.description.size();
  return total;
}

// A plain scalar that the YAML core schema reads as null, a boolean or a number.
bool plain_is_not_string(const std::string& s) {
  static const char* const words[] = {"", "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False",
                                      "FALSE", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf",
                                      "-.INF", ".nan", ".NaN", ".NAN"};
  // The empty string is in the list because a key with nothing after it, as in `name:`, is null in
  // YAML.
  for (const char* w : words) {
    if (s == w) return true;
  }
  std::string_view v = s;
  // With a prefix and at least one more character the answer is final: "0x1F" is a number, "0xZZ"
  // a string. A bare "0x" goes on to the decimal scan, which stops at the x and reports a string.
  if (v.starts_with("0x") && v.size() > 2) {
    return std::all_of(v.begin() + 2, v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  }
  if (v.starts_with("0o") && v.size() > 2) {
    return std::all_of(v.begin() + 2, v.end(), [](char c) { return c >= '0' && c <= '7'; });
  }
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  // Digits on both sides of the point are counted, since one side may be empty but not both: "1."
  // and ".5" are numbers, "." is not.
  std::size_t digits = 0, frac = 0;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, ++digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, ++frac;
  }
  if (digits == 0 && frac == 0) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  // Anything left over makes it a string. "1e5" is consumed whole and is a number; "1.2.3" stops
  // at the second point and stays text.
  return i == v.size();
}

// The value of `key` when it is a YAML string (tags set aside).
std::optional<std::string> string_value(const YAML::Node& map, const char* key) {
  // The lookup goes through a const node, which yields an undefined node for a missing key instead
  // of inserting one.
  YAML::Node value = map[key];
  if (!value.IsDefined() || !value.IsScalar()) return std::nullopt;
  const std::string& tag = value.Tag();
  // yaml-cpp gives quoted scalars the tag "!", so `name: "123"` is accepted here, while a plain
  // `name: 123` reaches the check below and is refused.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return value.Scalar();
  if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" || tag == "tag:yaml.org,2002:bool" ||
      tag == "tag:yaml.org,2002:null") {
    return std::nullopt;
  }
  if (plain_is_not_string(value.Scalar())) return std::nullopt;
  return value.Scalar();
}

// Lowercases ASCII letters and digits and joins runs of them with single hyphens. A gap is only
// remembered, and written when the next kept character arrives, so none leads or trails: "Code
// Reviewer (v2)" gives "code-reviewer-v2". A name made only of separators gives an empty id.
std::string make_id(std::string_view name) {
  std::string id;
  bool gap = false;
  std::size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (std::isalnum(c)) {
        if (gap && !id.empty()) id.push_back('-');
        gap = false;
        id.push_back(static_cast<char>(std::tolower(c)));
      } else {
        gap = true;
      }
      ++i;
      continue;
    }
    // Characters outside ASCII are letters or digits of some script unless they are
    // punctuation or spaces of the general blocks; keep them as they are.
    std::size_t next = base::utf8_advance(name, 1, i);
    std::string_view ch = name.substr(i, next - i);
    // Matches the no-break space and, by their first two bytes, the blocks U+2000 to U+203F and
    // U+3000 to U+303F. These act as gaps, just like ASCII punctuation.
    bool separator = ch == "\xC2\xA0" || ch.starts_with("\xE2\x80") || ch.starts_with("\xE3\x80");
    if (separator) {
      gap = true;
    } else {
      if (gap && !id.empty()) id.push_back('-');
      gap = false;
      id.append(ch);
    }
    i = next;
  }
  return id;
}

bool has_definition_extension(const std::string& file_name) {
  auto dot = file_name.rfind('.');
  // A name whose only dot comes first, such as ".md", has no extension. The comparison below is
  // case-sensitive, so "A.MD" is passed over too.
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(file_name).substr(dot + 1);
  return ext == "md" || ext == "markdown" || ext == "yml" || ext == "yaml";
}

// Adds the definitions of one directory to the catalogue. A directory that can't be opened, for
// instance because it does not exist, adds nothing and is no error.
void scan_agent_dir(std::vector<AgentDefinition>& catalog, const fs::path& dir, bool replace) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::size_t total = prompt_bytes(catalog);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    if (!has_definition_extension(path.filename().string())) continue;
    auto bytes = support::read_file(path, kMaxAgentFileBytes);
    if (!bytes || !base::utf8_valid(*bytes)) continue;
    std::string source = base::utf8_lossy(path.native());
    auto parsed = parse_agent_file(source, *bytes);
    if (!parsed) {
      log::warn(kTarget, "skipping agent file: parse failed", {{"path", source}});
      continue;
    }
    // The bytes of entries about to be replaced are credited first, so that an override is charged
    // only for its difference in size.
    std::size_t replaced = 0;
    if (replace) {
      for (const AgentDefinition& d : catalog)
        if (d.id == parsed->id) replaced += d.prompt.size() + d.description.size();
    }
    const std::size_t size = parsed->prompt.size() + parsed->description.size();
    // With 31 MiB in use, a 3 MiB definition that replaces 2 MiB comes to exactly 32 MiB and is
    // accepted. One that goes over is skipped before the erase below, so the entry it would
    // replace stays, and later, smaller files may still fit.
    if (total - replaced + size > kCatalogPromptBytes) {
      log::warn(kTarget, "skipping agent file: the catalogue's prompts pass their limit", {{"path", source}});
      continue;
    }
    total = total - replaced + size;
    // Must come before the move below, which empties parsed->id. The replacement goes to the end
    // of the list, so an override also changes the order, and the order decides which agent an
    // empty subagentType selects.
    if (replace) std::erase_if(catalog, [&](const AgentDefinition& d) { return d.id == parsed->id; });
    catalog.push_back(std::move(*parsed));
  }
}

}  // namespace

std::expected<AgentDefinition, std::string> parse_agent_file(const std::string& source, std::string_view text) {
  std::string normalized = support::frontmatter::normalize_line_ends(text);
  std::string_view rest = normalized;
  bool markdown = source.ends_with(".md") || source.ends_with(".markdown");
  // For a source that isn't Markdown the whole text is YAML and the body stays empty, so the
  // prompt can only come from a key.
  std::string_view yaml_text = rest;
  std::string_view body;
  if (markdown) {
    auto split = support::frontmatter::split(rest);
    if (!split) return std::unexpected(fmt::format("{}: missing YAML frontmatter", source));
    yaml_text = split->front_matter;
    body = split->body;
  }
  YAML::Node doc;
  // Runs before YAML::Load, so text that it reports never reaches the yaml-cpp parser.
  if (auto deep = support::frontmatter::nesting_error(yaml_text)) {
    return std::unexpected(fmt::format("{}: parse YAML: {}", source, *deep));
  }
  try {
    doc = YAML::Load(std::string(yaml_text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(fmt::format("{}: parse YAML: {}", source, e.what()));
  }
  // An empty document loads as null, not as a map, and is refused here.
  if (!doc.IsMap()) return std::unexpected(fmt::format("{}: expected YAML mapping", source));

  AgentDefinition def;
  if (auto name = string_value(doc, "name")) {
    def.name = std::move(*name);
  } else {
    // A missing name, or one that YAML reads as a number or boolean, falls back to the file name:
    // "/x/review.md" becomes "review".
    std::string stem = fs::path(source).stem().string();
    def.name = !stem.empty() && base::utf8_valid(stem) ? stem : "agent";
  }
  def.id = make_id(def.name);
  auto description = string_value(doc, "description");
  if (!description) return std::unexpected(fmt::format("{}: description is required", source));
  def.description = std::move(*description);
  // The body takes precedence over `systemPrompt`, and that over `prompt`. With none of them the
  // definition is still valid and has an empty prompt.
  std::string_view trimmed = base::trim_white_space(body);
  if (!trimmed.empty()) {
    def.prompt = std::string(trimmed);
  } else if (auto system = string_value(doc, "systemPrompt")) {
    def.prompt = std::move(*system);
  } else if (auto prompt = string_value(doc, "prompt")) {
    def.prompt = std::move(*prompt);
  }
  return def;
}

std::vector<AgentDefinition> build_agent_catalog(const std::string& working_dir, const fs::path& home) {
  std::vector<AgentDefinition> catalog;
  for (const BuiltinAgent& builtin : builtin_agents()) {
    auto parsed = parse_agent_file(std::string(builtin.source), builtin.text);
    if (parsed) catalog.push_back(std::move(*parsed));
  }
  scan_agent_dir(catalog, home / ".claude" / "agents", false);
  scan_agent_dir(catalog, home / ".quorvane" / "agents", false);
  std::vector<fs::path> dirs;
  // Climbs to the root, whose parent is itself, or to the empty path when working_dir is relative.
  // For /a/b this collects /a/b, /a and /, and the reversal below puts the root first, so that
  // deeper directories are scanned later and override it.
  for (fs::path p(working_dir); !p.empty();) {
    dirs.push_back(p);
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = std::move(parent);
  }
  std::reverse(dirs.begin(), dirs.end());
  for (const fs::path& dir : dirs) {
    scan_agent_dir(catalog, dir / ".claude" / "agents", true);
    scan_agent_dir(catalog, dir / ".quorvane" / "agents", true);
  }
  return catalog;
}

std::vector<AgentDefinition> load_agent_catalog(AgentCatalogCache& cache, const std::string& working_dir) {
  // The home directory is resolved inside the builder, so it is looked up only when a catalogue is
  // really built.
  return cache.get_or_build(working_dir, [&] { return build_agent_catalog(working_dir, support::resolve_home_dir()); });
}

// Serves both the system prompt and the tool's error messages. The name is printed as written in
// the definition, a form that the tool's lookup accepts.
std::string render_agent_list(const std::vector<AgentDefinition>& catalog) {
  if (catalog.empty()) return "No agents configured.";
  std::string text = "Available agents (use the name before the colon as subagentType):";
  for (const AgentDefinition& def : catalog) text += fmt::format("\n- {}: {}", def.name, def.description);
  return text;
}

}  // namespace quorvane::ext::agent_tools
