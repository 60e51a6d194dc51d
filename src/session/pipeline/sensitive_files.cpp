// The sensitive-file lists, and the bounded scans that find the sensitive files by identity.
#include "session/pipeline/sensitive_files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "support/home.hpp"
#include "support/paths.hpp"
#include "tools/files/frame.hpp"

namespace quorvane::session::pipeline {

namespace {

// A scan of the working directory stops after this many entries and reports itself
// incomplete: a judgement never walks a whole disk, and what it could not see is asked about.
constexpr std::size_t kMaxScannedEntries = 100'000;
// The same for the credential stores of the homes and the system's files together.
constexpr std::size_t kMaxStoreEntries = 20'000;

// Credential stores of a home directory, relative to it. A directory's whole contents count.
// With them the files that run code whenever this program starts or runs a command: its own
// extensions, the startup files of the login shell commands run in (which often export
// tokens as well) and git's own configuration; a working directory that holds the home must
// not let the model write them unasked.
constexpr std::array<std::string_view, 29> kHomeStoreGlobs = {
    ".quorvane/config.json*", ".quorvane/.last-known-good.json*", ".quorvane/run.json*", ".quorvane/mcp.json*",
    ".git-credentials*",      ".config/git/credentials*",        ".netrc",              "_netrc",
    ".npmrc",                 ".pypirc",                          ".pip/pip.conf",       ".config/pip/pip.conf",
    ".docker/config.json",    ".kube/**",                         ".aws/**",             ".config/gcloud/**",
    ".azure/**",              ".gnupg/**",                        ".config/gh/hosts.yml", ".quorvane/extensions/**",
    ".profile",               ".bash_profile",                    ".bash_login",         ".bashrc",
    ".zshenv",                ".zprofile",                        ".zshrc",              ".zlogin",
    ".config/git/config"};

// The system's password and sudoers files (with the backup copies the tools keep).
constexpr std::array<std::string_view, 6> kSystemGlobs = {"/etc/shadow",  "/etc/shadow-",  "/etc/gshadow",
                                                          "/etc/gshadow-", "/etc/sudoers", "/etc/sudoers.d/**"};

// Where the credential stores of a home are looked for by identity: a folder below the home
// and how deep (0: all the way down).
struct StoreRoot {
  std::string_view relative;
  std::size_t depth;
};
constexpr std::array<StoreRoot, 14> kHomeStoreRoots = {{{"", 1},
                                                        {".quorvane", 1},
                                                        {".quorvane/extensions", 0},
                                                        {".config/git", 1},
                                                        {".config/pip", 1},
                                                        {".config/gh", 1},
                                                        {".config/gcloud", 0},
                                                        {".pip", 1},
                                                        {".docker", 1},
                                                        {".ssh", 0},
                                                        {".gnupg", 0},
                                                        {".aws", 0},
                                                        {".kube", 0},
                                                        {".azure", 0}}};

PermissionGlobSet compile_globs(auto patterns) {
  std::vector<PermissionGlob> globs;
  for (std::string_view pattern : patterns) globs.push_back(*PermissionGlob::compile(pattern));
  return PermissionGlobSet(std::move(globs));
}

const PermissionGlobSet& home_store_globs() {
  static const PermissionGlobSet set = compile_globs(kHomeStoreGlobs);
  return set;
}

const PermissionGlobSet& system_secret_globs() {
  static const PermissionGlobSet set = compile_globs(kSystemGlobs);
  return set;
}

// Whether a file name is a dotenv file: ".env" or ".env.<anything>", in any letter case.
bool is_env_file_name(std::string_view name) {
  if (name.size() < 4) return false;
  std::string lower(name.substr(0, 5));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == ".env" || lower == ".env.";
}

bool globs_name(const PermissionGlobSet& globs, std::string_view form) {
  return globs.matches(form) || globs.matches(std::string(form) + "/");
}

// A bounded walk: how many entries it may still visit, and whether it ran out.
struct WalkBudget {
  std::size_t left;
  bool cut = false;
};

// Visits the entries below `root` (a link at the root is followed, links below it are not),
// at most `max_depth` levels deep (0: no limit) and never onto another device, calling
// `visit(absolute, relative, is_dir)` for each. With `skip_metadata`, version-control
// metadata and package folders are not entered. Unreadable folders are skipped.
template <class Visit>
void walk_below(const std::string& root, std::size_t max_depth, bool skip_metadata, WalkBudget& budget,
                Visit&& visit) {
  struct stat root_stat{};
  if (::stat(root.c_str(), &root_stat) != 0 || !S_ISDIR(root_stat.st_mode)) return;
  struct Folder {
    std::string absolute;
    std::string relative;
    std::size_t depth;
  };
  std::vector<Folder> stack{{root, "", 1}};
  while (!stack.empty() && !budget.cut) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    DIR* handle = ::opendir(folder.absolute.c_str());
    if (handle == nullptr) continue;
    while (const dirent* entry = ::readdir(handle)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (budget.left == 0) {
        budget.cut = true;
        break;
      }
      --budget.left;
      std::string absolute = folder.absolute == "/" ? "/" + std::string(name) : folder.absolute + "/" + std::string(name);
      std::string relative = folder.relative.empty() ? std::string(name) : folder.relative + "/" + std::string(name);
      bool is_dir = entry->d_type == DT_DIR;
      struct stat st{};
      if (entry->d_type == DT_UNKNOWN || is_dir) {
        if (::lstat(absolute.c_str(), &st) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
      }
      visit(absolute, relative, is_dir);
      if (!is_dir || st.st_dev != root_stat.st_dev) continue;
      if (skip_metadata && (name == ".git" || name == "node_modules")) continue;
      if (max_depth != 0 && folder.depth >= max_depth) continue;
      stack.push_back({std::move(absolute), std::move(relative), folder.depth + 1});
    }
    ::closedir(handle);
  }
}

}  // namespace

const PermissionGlobSet& sensitive_file_globs() {
  static const PermissionGlobSet set = compile_globs(std::array<std::string_view, 9>{
      ".env", ".env.*", "**/.ssh/**", "**/credentials*", "**/secret*", "**/*.pem", "**/*.key", "**/id_rsa*",
      "**/id_ed25519*"});
  return set;
}

bool names_sensitive(std::string_view form) {
  if (form.empty()) return false;
  if (globs_name(sensitive_file_globs(), form)) return true;
  const auto slash = form.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? form : form.substr(slash + 1);
  if (is_env_file_name(last)) return true;
  return slash != std::string_view::npos && !last.empty() && sensitive_file_globs().matches(last);
}

std::vector<std::string> sensitive_homes() {
  std::vector<std::string> candidates{support::resolve_home_dir().string()};
  if (const char* home = std::getenv("HOME"); home != nullptr) candidates.emplace_back(home);
  std::vector<std::string> homes;
  auto add = [&](std::string home) {
    if (std::find(homes.begin(), homes.end(), home) == homes.end()) homes.push_back(std::move(home));
  };
  for (const auto& candidate : candidates) {
    if (!candidate.starts_with('/')) continue;
    std::string lexical = tools::files::join_tool_path("/", candidate);
    std::string resolved = support::resolve_links(lexical);
    add(std::move(lexical));
    add(std::move(resolved));
  }
  return homes;
}

bool is_sensitive_location(std::string_view path, const std::vector<std::string>& homes) {
  for (const auto& home : homes) {
    std::string_view rest;
    if (home == "/") {
      rest = path.substr(1);
    } else if (path.size() > home.size() + 1 && path.starts_with(home) && path[home.size()] == '/') {
      rest = path.substr(home.size() + 1);
    } else {
      continue;
    }
    // Every store is a folder or file of the home whose name starts so.
    if (!rest.empty() && (rest[0] == '.' || rest[0] == '_') && globs_name(home_store_globs(), rest)) return true;
  }
  return path.starts_with("/etc/") && globs_name(system_secret_globs(), path);
}

SensitiveFileIds find_sensitive_file_ids(const std::string& resolved_working_dir, const std::vector<std::string>& homes) {
  SensitiveFileIds found;
  auto record = [&](const std::string& absolute) {
    struct stat st{};
    if (::stat(absolute.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.ids.insert({st.st_dev, st.st_ino});
  };
  WalkBudget project{kMaxScannedEntries};
  walk_below(resolved_working_dir, 0, true, project,
             [&](const std::string& absolute, const std::string& relative, bool is_dir) {
               if (!is_dir && (names_sensitive(relative) || is_sensitive_location(absolute, homes))) record(absolute);
             });
  WalkBudget stores{kMaxStoreEntries};
  auto visit_store = [&](const std::string& absolute, const std::string&, bool is_dir) {
    if (!is_dir && (is_sensitive_location(absolute, homes) || names_sensitive(absolute))) record(absolute);
  };
  for (const auto& home : homes) {
    for (const auto& root : kHomeStoreRoots) {
      const std::string folder = root.relative.empty() ? home : home + "/" + std::string(root.relative);
      walk_below(folder, root.depth, false, stores, visit_store);
    }
  }
  walk_below("/etc", 1, false, stores, visit_store);
  walk_below("/etc/sudoers.d", 0, false, stores, visit_store);
  found.complete = !project.cut && !stores.cut;
  return found;
}

namespace {

// `path` relative to `root` where it lies there ("" for the root itself), else `path`.
std::string relative_form(const std::string& path, const std::string& root) {
  if (root == "/") return path.substr(1);
  if (path == root) return "";
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return path;
}

}  // namespace

bool holds_sensitive_file(const std::string& dir, const std::string& resolved_working_dir,
                          const std::vector<std::string>& homes, const std::function<bool(FileId)>& is_sensitive_id) {
  auto sensitive_file = [&](const std::string& absolute) {
    if (names_sensitive(relative_form(absolute, resolved_working_dir)) || is_sensitive_location(absolute, homes)) {
      return true;
    }
    struct stat st{};
    return ::stat(absolute.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1 &&
           is_sensitive_id({st.st_dev, st.st_ino});
  };
  std::vector<std::string> trees{dir};
  std::set<std::string> walked;
  WalkBudget budget{kMaxScannedEntries};
  bool holds = false;
  while (!trees.empty() && !holds && !budget.cut) {
    std::string tree = std::move(trees.back());
    trees.pop_back();
    if (!walked.insert(tree).second) continue;
    walk_below(tree, 0, true, budget, [&](const std::string& absolute, const std::string&, bool is_dir) {
      if (holds || is_dir) return;
      struct stat st{};
      if (::lstat(absolute.c_str(), &st) != 0) return;
      if (!S_ISLNK(st.st_mode)) {
        holds = sensitive_file(absolute);
        return;
      }
      // A program that follows links reads what the link names.
      const std::string target = support::resolve_links(absolute);
      if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (relative_form(target, resolved_working_dir) == target) {
          holds = true;
        } else {
          trees.push_back(target);
        }
        return;
      }
      holds = sensitive_file(absolute) || sensitive_file(target);
    });
  }
  return holds || budget.cut;
}

std::optional<std::size_t> count_names_below(const std::string& resolved_working_dir, FileId id) {
  std::size_t names = 0;
  WalkBudget budget{kMaxScannedEntries};
  walk_below(resolved_working_dir, 0, true, budget, [&](const std::string& absolute, const std::string&, bool is_dir) {
    struct stat st{};
    if (!is_dir && ::lstat(absolute.c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino) ++names;
  });
  if (budget.cut) return std::nullopt;
  return names;
}

}  // namespace quorvane::session::pipeline
