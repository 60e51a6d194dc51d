// Front matter of Markdown files (agent and skill definitions): splitting the YAML block
// between the "---" fences from the body, and reading a YAML value as plain text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace YAML {
class Node;
}

namespace quorvane::support::frontmatter {

/// The two parts of a Markdown text with front matter; both are slices of the input.
struct Split {
  std::string_view front_matter;  ///< the YAML text between the fences
  std::string_view body;          ///< everything after the closing fence's line
};

/// The text of a definition file as its front matter is read: every leading byte-order mark
/// removed, each "\r\n" and each remaining "\r" made "\n".
std::string normalize_line_ends(std::string_view text);

/// Splits `text` when it opens with "---" and a line feed and a closing "---" (or "...")
/// line follows; nullopt when it has no front matter.
std::optional<Split> split(std::string_view text);

/// How deep the YAML of a definition may nest collections (block levels and flow brackets
/// together). The YAML parser recurses once per level; definitions are flat maps.
inline constexpr std::size_t kMaxYamlNesting = 64;

/// Checks, before anything parses it, that `yaml` nests collections at most `limit` deep: a
/// linear scan that counts indentation levels, compact "- " entries and open brackets, and
/// over-counts rather than misses a level (block scalars are skipped). Gives the error
/// ("YAML nests deeper than 64 levels at line 3") or nullopt.
std::optional<std::string> nesting_error(std::string_view yaml, std::size_t limit = kMaxYamlNesting);

/// A YAML value as text: booleans as "true"/"false", numbers as written, strings trimmed
/// of white space; nullopt for no value (an undefined node), null, sequences, mappings and
/// values with a tag of their own.
std::optional<std::string> scalar_text(const YAML::Node& value);

/// The same for an optional value (nullptr: no value).
std::optional<std::string> scalar_text(const YAML::Node* value);

}  // namespace quorvane::support::frontmatter
