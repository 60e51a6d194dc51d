// Permission globs over the shared glob matcher, with "*" crossing "/".
#include "session/pipeline/glob_set.hpp"

namespace quorvane::session::pipeline {

// Wraps the shared matcher for permission rules: compile keeps the pattern text beside its
// compiled form and quotes it in any error, and a set stops at its first matching glob, so an
// empty set matches nothing.
std::expected<PermissionGlob, std::string> PermissionGlob::compile(std::string_view pattern) {
  tools::files::GlobSyntax syntax;
  syntax.star_crosses_separator = true;
  auto glob = tools::files::GlobPattern::compile(pattern, syntax);
  if (!glob) return std::unexpected("invalid glob `" + std::string(pattern) + "`: " + glob.error());
  return PermissionGlob(std::string(pattern), std::move(*glob));
}

bool PermissionGlobSet::matches(std::string_view path) const {
  for (const auto& glob : globs_) {
    if (glob.matches(path)) return true;
  }
  return false;
}

}  // namespace quorvane::session::pipeline
