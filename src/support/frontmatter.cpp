// Front-matter splitting and YAML scalar reading.
#include "support/frontmatter.hpp"

#include <yaml-cpp/yaml.h>

#include "base/utf8.hpp"

namespace quorvane::support::frontmatter {

namespace {

constexpr std::string_view opening = "---\n";

std::optional<Split> split_at(std::string_view rest, std::string_view fence) {
  auto at = rest.find(fence);
  if (at == std::string_view::npos) return std::nullopt;
  return Split{rest.substr(0, at), rest.substr(at + fence.size())};
}

std::optional<Split> split_at_end(std::string_view rest, std::string_view fence) {
  auto at = rest.find(fence);
  if (at == std::string_view::npos || at + fence.size() != rest.size()) return std::nullopt;
  return Split{rest.substr(0, at), rest.substr(rest.size())};
}

bool is_plain_bool(const std::string& s, bool* value) {
  if (s == "true" || s == "True" || s == "TRUE") {
    *value = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    *value = false;
    return true;
  }
  return false;
}

}  // namespace

std::string normalize_line_ends(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::optional<Split> split(std::string_view text) {
  if (!text.starts_with(opening)) return std::nullopt;
  std::string_view rest = text.substr(opening.size());
  if (auto found = split_at(rest, "\n---\n")) return found;
  if (auto found = split_at(rest, "\n...\n")) return found;
  if (auto found = split_at_end(rest, "\n---")) return found;
  if (auto found = split_at_end(rest, "\n...")) return found;
  return std::nullopt;
}

std::optional<std::string> scalar_text(const YAML::Node& value) {
  if (!value.IsDefined() || !value.IsScalar()) return std::nullopt;
  const std::string& tag = value.Tag();
  const std::string& text = value.Scalar();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    // Quoted or explicitly typed: a string.
    return std::string(base::trim_white_space(text));
  }
  // The core schema's own tags name the type the plain form would have had; any other
  // tag makes a tagged value.
  bool core_tag = tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float";
  if (tag != "?" && !tag.empty() && !core_tag) return std::nullopt;
  bool flag = false;
  if (is_plain_bool(text, &flag)) return std::string(flag ? "true" : "false");
  // A plain scalar is a number or a string; numbers have no surrounding white space, so
  // trimming leaves their text as written.
  return std::string(base::trim_white_space(text));
}

std::optional<std::string> scalar_text(const YAML::Node* value) {
  if (value == nullptr) return std::nullopt;
  return scalar_text(*value);
}

}  // namespace quorvane::support::frontmatter
