// Lexical normalisation, link resolution and the containment test.
#include "support/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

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

std::string lexically_normal(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

namespace {

// Splits a path into its non-empty components, pushed last first.
void push_components(std::string_view path, std::vector<std::string>& out_reversed) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (i > start) parts.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out_reversed.push_back(std::move(*it));
}

}  // namespace

std::string resolve_links(std::string_view path) {
  if (!path.starts_with('/')) return std::string(path);
  std::vector<std::string> todo;  // components still to resolve, next one last
  push_components(path, todo);
  std::string done;  // resolved so far; empty means "/"
  int hops = 0;
  bool missing = false;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (missing) {
        done += "/..";
      } else if (auto slash = done.rfind('/'); slash != std::string::npos) {
        done.resize(slash);
      }
      continue;
    }
    if (missing) {
      // Appended in place: a path of many components costs time linear in its length.
      done += '/';
      done += part;
      continue;
    }
    std::string candidate = done + "/" + part;
    struct stat st{};
    if (::lstat(candidate.c_str(), &st) != 0) {
      missing = true;
      done = std::move(candidate);
      continue;
    }
    if (S_ISLNK(st.st_mode) && hops < max_link_hops) {
      ++hops;
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
        missing = true;  // unreadable or changing under us: keep the name as it is
        done = std::move(candidate);
        continue;
      }
      target.resize(static_cast<std::size_t>(n));
      if (target.starts_with('/')) done.clear();
      push_components(target, todo);
      continue;
    }
    done = std::move(candidate);
  }
  if (missing) return lexically_normal(done.empty() ? "/" : done);
  return done.empty() ? "/" : done;
}

bool path_is_within(const fs::path& path, const fs::path& root) {
  // The system calls read a path only up to a NUL: what they would judge is not the path
  // given, so it is inside nothing.
  if (path.native().find('\0') != std::string::npos || root.native().find('\0') != std::string::npos) return false;
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return starts_with(lexically_normal(path.native()), lexically_normal(root.native()));
  return within_canonical_root(path, canonical_root, 0);
}

}  // namespace quorvane::support
