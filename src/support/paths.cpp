// Lexical normalisation and the containment test.
#include "support/paths.hpp"

#include <string>
#include <system_error>
#include <vector>

namespace quorvane::support {

namespace fs = std::filesystem;

namespace {

// Symbolic links followed while resolving one containment question before giving up.
constexpr int max_link_hops = 40;

// The components of a path, without the empty name a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

fs::path join(const std::vector<fs::path>& parts) {
  fs::path out;
  for (const auto& part : parts) out /= part;
  return out;
}

bool starts_with(const fs::path& path, const fs::path& root) {
  auto p = components(path);
  auto r = components(root);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

bool within_canonical_root(fs::path path, const fs::path& canonical_root, int hops) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (!ec) return starts_with(resolved, canonical_root);

  // Walk up to the nearest ancestor the file system knows.
  std::vector<fs::path> candidate = components(path);
  std::vector<fs::path> removed;  // in reverse order
  for (;;) {
    if (candidate.empty()) return false;
    fs::path current = join(candidate);
    (void)fs::status(current, ec);
    if (!ec) break;
    // A link without a reachable target (dangling, or part of a loop): judge by where it
    // points, with what was removed on the way put back after the target.
    if (fs::symlink_status(current, ec).type() == fs::file_type::symlink && !ec) {
      if (++hops > max_link_hops) return false;
      fs::path target = fs::read_symlink(current, ec);
      if (ec) return false;
      fs::path next = target.is_absolute() ? target : current.parent_path() / target;
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) next /= *it;
      return within_canonical_root(next, canonical_root, hops);
    }
    const fs::path& last = candidate.back();
    if (last == "/") return false;
    removed.push_back(last);
    candidate.pop_back();
  }
  for (const auto& part : removed) {
    if (part == "..") return false;
  }
  fs::path ancestor = fs::canonical(join(candidate), ec);
  if (ec) return false;
  return starts_with(ancestor, canonical_root);
}

}  // namespace

fs::path normalize_path(const fs::path& path) {
  std::vector<fs::path> parts;
  bool absolute = false;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    if (part == "/") {
      absolute = true;
      parts.clear();
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  fs::path out = absolute ? fs::path("/") : fs::path();
  for (const auto& part : parts) out /= part;
  return out;
}

bool path_is_within(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return starts_with(normalize_path(path), normalize_path(root));
  return within_canonical_root(path, canonical_root, 0);
}

}  // namespace quorvane::support
