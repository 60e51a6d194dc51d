// The agent-tools extension ("quorvane-agent-tools"): the `agent` tool delegates one task to
// a sub-agent, a child session of the calling session made through the session API with
// the system prompt of an agent definition and run on the small model; the call either
// waits for the child's answer or leaves it running in the background. Agent definitions
// are three built-ins plus Markdown or YAML files in the `agents` directories of
// `<home>/.claude`, `<home>/.quorvane` and the `.claude` and `.quorvane` directories of the
// working directory and its ancestors, catalogued once per working directory and listed in
// the system prompt.
#pragma once

#include "extensions/dir_cache.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::extensions {
class Extension;
struct BuiltinDescriptor;
}

namespace quorvane::ext::agent_tools {

/// The extension's id.
inline constexpr std::string_view kExtensionId = "quorvane-agent-tools";

/// One agent definition.
struct AgentDefinition {
  /// The normalised name, for matching and de-duplication (may be empty).
  std::string id;
  /// The display name.
  std::string name;
  std::string description;
  /// The sub-agent's system prompt.
  std::string prompt;
  bool operator==(const AgentDefinition&) const = default;
};

/// The catalogue of each working directory (by its exact text), built once.
using AgentCatalogCache = extensions::WorkingDirCache<AgentDefinition>;

/// Parses one definition text; `source` names it in errors and decides whether it is
/// Markdown (".md", ".markdown").
std::expected<AgentDefinition, std::string> parse_agent_file(const std::string& source, std::string_view text);
/// Builds the catalogue for `working_dir` (built-ins, user files, project files). Blocking.
std::vector<AgentDefinition> build_agent_catalog(const std::string& working_dir, const std::filesystem::path& home);
/// The cached catalogue of `working_dir`, built on first use. Blocking.
std::vector<AgentDefinition> load_agent_catalog(AgentCatalogCache& cache, const std::string& working_dir);
/// "No agents configured." or the header and one "- name: description" line per agent.
std::string render_agent_list(const std::vector<AgentDefinition>& catalog);

/// A new agent-tools extension (its cache is made at registration).
std::shared_ptr<extensions::Extension> create_agent_tools_extension();
/// What the extension says about itself (id, default, capabilities, tools, constructor).
const extensions::BuiltinDescriptor& descriptor();

}  // namespace quorvane::ext::agent_tools
