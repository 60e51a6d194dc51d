// The directory walk: POSIX directory streams opened relative to their parent, ignore
// files read from the entries already listed, filters applied before a directory is entered.
#include "tools/files/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>

#include "tools/files/glob_pattern.hpp"
#include "tools/files/ignore_rules.hpp"

namespace quorvane::tools::files {
namespace {

constexpr std::array<std::string_view, 6> kVcsDirs = {".git", ".hg", ".jj", ".sl", ".svn", ".bzr"};
constexpr std::array<std::string_view, 7> kBuildDirs = {"Pods",         "target",      ".gradle",     ".dart_tool",
                                                        "__pycache__", ".swiftbuild", "node_modules"};

bool in_list(std::string_view name, auto const& list) {
  for (auto n : list) {
    if (n == name) return true;
  }
  return false;
}

std::string fmt_glob_error(const std::string& pattern, const std::string& why) {
  return "error parsing glob '" + pattern + "': " + why;
}

std::string os_error(const std::string& path, int err) {
  return path + ": " + std::generic_category().message(err);
}

// Reads a whole small file; nullopt when it does not exist or is not a regular file (a FIFO
// is passed over without waiting for a writer), an error text when it exists but cannot be
// read.
std::expected<std::optional<std::string>, int> read_small_file(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return std::unexpected(errno);
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::optional<std::string>{};
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (16u << 20)) break;  // an ignore file this large is not one
  }
  ::close(fd);
  return std::optional<std::string>{std::move(out)};
}

std::string home_dir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

// The user's global git excludes file: core.excludesFile from the git configuration, else
// $XDG_CONFIG_HOME/git/ignore (~/.config/git/ignore).
std::string global_excludes_path() {
  std::string home = home_dir();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string xdg_dir = xdg && *xdg ? std::string(xdg) : (home.empty() ? "" : home + "/.config");
  std::vector<std::string> configs;
  if (!xdg_dir.empty()) configs.push_back(xdg_dir + "/git/config");
  if (!home.empty()) configs.push_back(home + "/.gitconfig");
  std::string found;
  for (const auto& cfg : configs) {
    std::ifstream in(cfg);
    std::string line;
    bool in_core = false;
    while (std::getline(in, line)) {
      std::string_view l = line;
      while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
      if (l.starts_with('[')) {
        std::string sec(l.substr(1, l.find(']') == std::string_view::npos ? 0 : l.find(']') - 1));
        for (auto& c : sec) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        in_core = sec == "core";
        continue;
      }
      if (!in_core) continue;
      auto eq = l.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(l.substr(0, eq));
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key != "excludesfile") continue;
      std::string_view v = l.substr(eq + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      found = std::string(v);
      if (found.starts_with("~/") && !home.empty()) found = home + found.substr(1);
    }
  }
  if (!found.empty()) return found;
  return xdg_dir.empty() ? "" : xdg_dir + "/git/ignore";
}

const IgnoreRules& global_excludes() {
  static const IgnoreRules rules = [] {
    std::string path = global_excludes_path();
    if (path.empty()) return IgnoreRules{};
    auto text = read_small_file(AT_FDCWD, path.c_str());
    if (!text || !*text) return IgnoreRules{};
    return IgnoreRules::parse(**text);
  }();
  return rules;
}

// The ignore files of one directory.
struct Level {
  std::size_t prefix = 0;        // length of this directory's root-relative path plus "/" (0 at the root)
  std::string parent_rel;        // parent levels: the root's path relative to this directory
  bool is_parent = false;
  bool has_git = false;
  IgnoreRules dot_ignore;
  IgnoreRules git_ignore;
  IgnoreRules git_exclude;
};

// The path of `rel` (relative to the root) relative to `level`'s directory.
std::string_view relative_to(const Level& level, std::string_view rel, std::string& scratch) {
  if (!level.is_parent) return rel.substr(std::min(level.prefix, rel.size()));
  scratch = level.parent_rel;
  if (!rel.empty()) {
    scratch += '/';
    scratch += rel;
  }
  return scratch;
}

class Walker {
 public:
  Walker(const std::string& base, const std::string& root, const WalkOptions& opts, const GlobPattern* pattern,
         const WalkVisitor& visit)
      : base_(base), root_(root), opts_(opts), pattern_(pattern), visit_(visit) {}

  std::expected<WalkStats, std::string> run() {
    while (root_.size() > 1 && root_.ends_with('/')) root_.pop_back();
    if (opts_.skip_build_dirs) {
      std::string_view r = root_;
      std::size_t start = 0;
      for (std::size_t i = 0; i <= r.size(); ++i) {
        if (i == r.size() || r[i] == '/') {
          if (in_list(r.substr(start, i - start), kBuildDirs)) build_filter_ = false;
          start = i + 1;
        }
      }
    } else {
      build_filter_ = false;
    }
    // Where reported paths are made relative to.
    std::string b = base_;
    while (b.size() > 1 && b.ends_with('/')) b.pop_back();
    if (root_ == b) {
      report_prefix_ = "";
      under_base_ = true;
    } else if (b == "/" && root_.starts_with('/')) {
      report_prefix_ = root_.substr(1);
      under_base_ = true;
    } else if (root_.starts_with(b + "/")) {
      report_prefix_ = root_.substr(b.size() + 1);
      under_base_ = true;
    }

    struct stat st{};
    if (::stat(root_.c_str(), &st) != 0) return std::unexpected(os_error(root_, errno));
    bool root_is_dir = S_ISDIR(st.st_mode);
    if (!root_is_dir && !S_ISREG(st.st_mode)) return WalkStats{};
    if (opts_.respect_ignore_files) {
      auto r = load_parent_levels();
      if (!r) return std::unexpected(r.error());
    }
    if (!root_is_dir) {
      if (!pattern_ || pattern_->matches("")) emit("", false, &st, AT_FDCWD, root_);
      return stats_;
    }
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(root_, errno));
    if (opts_.include_dirs && (!pattern_ || pattern_->matches(""))) {
      if (!emit("", true, &st, AT_FDCWD, root_)) {
        ::close(fd);
        return stats_;
      }
    }
    walk_tree(fd, st);
    return stats_;
  }

 private:
  // Reads the ignore files of the root's ancestors, nearest first; stops taking git ignore
  // files above the first ancestor that holds a repository.
  std::expected<void, std::string> load_parent_levels() {
    std::string dir = root_;
    std::string rel_from_dir;
    bool repo_seen = false;
    // The root itself may hold the repository.
    struct stat st{};
    if (::stat((root_ + "/.git").c_str(), &st) == 0) repo_seen = true;
    while (dir != "/" && !dir.empty()) {
      auto slash = dir.rfind('/');
      std::string name = dir.substr(slash + 1);
      std::string parent = slash == 0 ? "/" : dir.substr(0, slash);
      rel_from_dir = rel_from_dir.empty() ? name : name + "/" + rel_from_dir;
      dir = parent;
      if (name == ".." || name == ".") break;  // lexical ancestors are not meaningful past these
      Level level;
      level.is_parent = true;
      level.parent_rel = rel_from_dir;
      int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd < 0) break;
      auto ig = read_small_file(dfd, ".ignore");
      if (!ig) {
        ::close(dfd);
        return std::unexpected(os_error(join(dir, ".ignore"), ig.error()));
      }
      std::vector<std::string> bad;
      if (*ig) level.dot_ignore = IgnoreRules::parse(**ig, &bad);
      if (!repo_seen) {
        auto gi = read_small_file(dfd, ".gitignore");
        if (!gi) {
          ::close(dfd);
          return std::unexpected(os_error(join(dir, ".gitignore"), gi.error()));
        }
        if (*gi) level.git_ignore = IgnoreRules::parse(**gi, &bad);
        if (::fstatat(dfd, ".git", &st, 0) == 0) {
          level.has_git = true;
          repo_seen = true;
          load_exclude(dfd, level);
        }
      }
      ::close(dfd);
      if (!bad.empty()) return std::unexpected(fmt_bad(dir, bad.front()));
      if (!level.dot_ignore.empty() || !level.git_ignore.empty() || !level.git_exclude.empty() || level.has_git) {
        parents_.push_back(std::move(level));
      }
    }
    return {};
  }

  static std::string fmt_bad(const std::string& dir, const std::string& line) {
    return "invalid ignore pattern in " + dir + ": " + line;
  }

  static std::string join(const std::string& dir, std::string_view name) {
    return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
  }

  static void load_exclude(int dirfd, Level& level) {
    int gfd = ::openat(dirfd, ".git", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (gfd < 0) return;
    auto ex = read_small_file(gfd, "info/exclude");
    ::close(gfd);
    if (ex && *ex) level.git_exclude = IgnoreRules::parse(**ex);
  }

  bool ignored(std::string_view rel, bool is_dir) {
    std::string scratch;
    // .ignore files at every level, nearest first.
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (auto v = it->dot_ignore.check(relative_to(*it, rel, scratch), is_dir); v != IgnoreVerdict::None)
        return v == IgnoreVerdict::Ignore;
    }
    for (const auto& p : parents_) {
      if (auto v = p.dot_ignore.check(relative_to(p, rel, scratch), is_dir); v != IgnoreVerdict::None)
        return v == IgnoreVerdict::Ignore;
    }
    // .gitignore files up to the enclosing repository, then its exclude file.
    const Level* repo = nullptr;
    bool stop = false;
    for (auto it = levels_.rbegin(); it != levels_.rend() && !stop; ++it) {
      if (auto v = it->git_ignore.check(relative_to(*it, rel, scratch), is_dir); v != IgnoreVerdict::None)
        return v == IgnoreVerdict::Ignore;
      if (it->has_git) {
        repo = &*it;
        stop = true;
      }
    }
    for (auto it = parents_.begin(); it != parents_.end() && !stop; ++it) {
      if (auto v = it->git_ignore.check(relative_to(*it, rel, scratch), is_dir); v != IgnoreVerdict::None)
        return v == IgnoreVerdict::Ignore;
      if (it->has_git) {
        repo = &*it;
        stop = true;
      }
    }
    std::string_view repo_rel = rel;
    if (repo) {
      repo_rel = relative_to(*repo, rel, scratch);
      if (auto v = repo->git_exclude.check(repo_rel, is_dir); v != IgnoreVerdict::None)
        return v == IgnoreVerdict::Ignore;
    }
    return global_excludes().check(repo_rel, is_dir) == IgnoreVerdict::Ignore;
  }

  bool emit(std::string_view rel, bool is_dir, const struct stat* st, int dir_fd, std::string_view name,
            std::uint64_t dir_serial = 0) {
    WalkEntry e;
    e.dir_fd = dir_fd;
    e.name = name;
    e.dir_serial = dir_serial;
    if (under_base_) {
      e.path = report_prefix_;
      if (!rel.empty()) {
        if (!e.path.empty()) e.path += '/';
        e.path += rel;
      }
    } else {
      e.path = root_;
      if (!rel.empty()) {
        if (!e.path.ends_with('/')) e.path += '/';
        e.path += rel;
      }
    }
    e.is_dir = is_dir;
    if (st) {
      e.modified_secs = st->st_mtim.tv_sec;
      e.modified_nanos = static_cast<std::uint32_t>(st->st_mtim.tv_nsec);
    }
    if (!visit_(std::move(e))) {
      stopped_ = true;
      return false;
    }
    return true;
  }

  struct Child {
    std::string name;
    unsigned char type;
  };

  // One directory being walked: its entries, read whole on entry, and where the walk stands.
  struct Frame {
    int fd = -1;  // -1 while closed to stay within the descriptor budget
    // The directory's identity, taken once it is needed (before it is closed for the budget).
    bool identified = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<Child> children;
    std::size_t next = 0;
    std::size_t rel_len = 0;  // length of this directory's root-relative path
    std::uint64_t serial = 0;  // changes whenever the directory is (re)opened
    bool pushed_level = false;
  };

  // Directories held open at once; deeper ones close the oldest (reopened through ".."
  // on the way back, with their identity checked).
  static constexpr std::size_t kMaxOpenDirs = 64;
  // Room for the entries read from a directory at a time.
  static constexpr std::size_t kListingBytes = 32 * 1024;

  void close_frame(Frame& f) {
    if (f.fd >= 0) {
      ::close(f.fd);
      f.fd = -1;
      --open_dirs_;
    }
  }

  // Closes the oldest open directory below the top of the stack, noting its identity for
  // the check when it is reopened; false when none is left.
  bool close_oldest() {
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      Frame& f = stack_[i];
      if (f.fd >= 0) {
        struct stat st{};
        if (!f.identified && ::fstat(f.fd, &st) == 0) {
          f.dev = st.st_dev;
          f.ino = st.st_ino;
          f.identified = true;
        }
        close_frame(f);
        return true;
      }
    }
    return false;
  }

  // `openat` that makes room by closing older directories when descriptors run out.
  int open_dir_at(int dirfd, const char* name) {
    for (;;) {
      int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !close_oldest()) return fd;
    }
  }

  // Lists the directory open as `fd` (its status in `st` when known) and pushes it (its
  // ignore files read first). The frame owns `fd` from here on.
  void enter(int fd, const struct stat* st, std::size_t rel_len) {
    Frame f;
    f.fd = fd;
    if (st) {
      f.identified = true;
      f.dev = st->st_dev;
      f.ino = st->st_ino;
    }
    f.rel_len = rel_len;
    f.serial = ++serials_;
    ++open_dirs_;
    bool has_gitignore = false, has_ignore = false, has_git = false;
    // The entries are read from the directory's own descriptor (its read position is not
    // used for anything else), through one buffer reused for every directory.
    if (listing_.empty()) listing_.resize(kListingBytes);
    for (;;) {
      ssize_t n = ::getdents64(fd, listing_.data(), listing_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ++stats_.unreadable_dirs;
        break;
      }
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(listing_.data() + at);
        at += d->d_reclen;
        std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        if (name == ".gitignore") has_gitignore = true;
        if (name == ".ignore") has_ignore = true;
        if (name == ".git") has_git = true;
        f.children.push_back({std::string(name), d->d_type});
      }
    }
    if (opts_.respect_ignore_files && (has_gitignore || has_ignore || has_git)) {
      Level level;
      level.prefix = rel_len == 0 ? 0 : rel_len + 1;
      if (has_ignore) {
        if (auto t = read_small_file(fd, ".ignore"); t && *t) level.dot_ignore = IgnoreRules::parse(**t);
      }
      if (has_gitignore) {
        if (auto t = read_small_file(fd, ".gitignore"); t && *t) level.git_ignore = IgnoreRules::parse(**t);
      }
      if (has_git) {
        level.has_git = true;
        load_exclude(fd, level);
      }
      levels_.push_back(std::move(level));
      f.pushed_level = true;
    }
    stack_.push_back(std::move(f));
    while (open_dirs_ > kMaxOpenDirs && close_oldest()) {
    }
  }

  // Leaves the top directory; reopens its parent through ".." when it was closed. A parent
  // that is no longer the directory it was (moved or replaced meanwhile) is given up.
  void leave(std::string& rel) {
    Frame& top = stack_.back();
    if (stack_.size() >= 2) {
      Frame& parent = stack_[stack_.size() - 2];
      if (parent.fd < 0 && !stopped_) {
        int pfd = top.fd >= 0 ? open_dir_at(top.fd, "..") : -1;
        struct stat st{};
        if (pfd >= 0 && parent.identified && ::fstat(pfd, &st) == 0 && st.st_dev == parent.dev &&
            st.st_ino == parent.ino) {
          parent.fd = pfd;
          parent.serial = ++serials_;
          ++open_dirs_;
        } else {
          if (pfd >= 0) ::close(pfd);
          ++stats_.unreadable_dirs;
          parent.next = parent.children.size();
        }
      }
    }
    close_frame(top);
    if (top.pushed_level) levels_.pop_back();
    rel.resize(top.rel_len);
    stack_.pop_back();
  }

  // Walks the tree below the root (open as `fd`) with an explicit stack: depth costs heap
  // memory, never call stack, and at most `kMaxOpenDirs` directories are open at once.
  void walk_tree(int fd, const struct stat& root_st) {
    std::string rel;
    enter(fd, &root_st, 0);
    while (!stack_.empty()) {
      if (stopped_) {
        while (!stack_.empty()) leave(rel);
        break;
      }
      Frame& f = stack_.back();
      if (f.next == f.children.size()) {
        leave(rel);
        continue;
      }
      if (f.next == 0 && opts_.should_stop && opts_.should_stop()) {
        stopped_ = true;
        continue;
      }
      const Child& child = f.children[f.next++];
      rel.resize(f.rel_len);
      if (!rel.empty()) rel += '/';
      rel += child.name;
      unsigned char type = child.type;
      struct stat st{};
      bool have_stat = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(f.fd, child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
      }
      bool is_dir = type == DT_DIR;
      if (type != DT_DIR && type != DT_REG) continue;  // links, sockets, devices, FIFOs
      if (is_dir) {
        if (opts_.skip_vcs_dirs && in_list(child.name, kVcsDirs)) continue;
        if (build_filter_ && in_list(child.name, kBuildDirs)) continue;
      }
      if (!opts_.include_hidden && child.name.front() == '.') continue;
      if (opts_.respect_ignore_files && ignored(rel, is_dir)) continue;
      if ((!is_dir || opts_.include_dirs) && (!pattern_ || pattern_->matches(rel))) {
        if (opts_.read_mtime && !have_stat) {
          if (::fstatat(f.fd, child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) have_stat = true;
        }
        if (!emit(rel, is_dir, have_stat && opts_.read_mtime ? &st : nullptr, f.fd, child.name, f.serial)) continue;
      }
      if (is_dir && opts_.recurse) {
        int cfd = open_dir_at(f.fd, child.name.c_str());
        if (cfd < 0) {
          ++stats_.unreadable_dirs;
          continue;
        }
        enter(cfd, nullptr, rel.size());  // `f` may move: not used after this
      }
    }
  }

  std::string base_;
  std::string root_;
  WalkOptions opts_;
  const GlobPattern* pattern_;
  const WalkVisitor& visit_;
  bool build_filter_ = true;
  bool under_base_ = false;
  bool stopped_ = false;
  std::string report_prefix_;
  std::vector<Level> levels_;
  std::vector<Level> parents_;
  std::vector<Frame> stack_;
  std::vector<char> listing_;  // directory entries as read, reused
  std::size_t open_dirs_ = 0;
  std::uint64_t serials_ = 0;
  WalkStats stats_;
};

}  // namespace

std::expected<WalkStats, std::string> visit_project_files(const std::string& base, const std::string& root,
                                                          const std::optional<std::string>& pattern,
                                                          const WalkOptions& options, const WalkVisitor& visit) {
  std::optional<GlobPattern> compiled;
  if (pattern) {
    auto g = GlobPattern::compile(*pattern);
    if (!g) return std::unexpected(fmt_glob_error(*pattern, g.error()));
    compiled = std::move(*g);
  }
  Walker w(base, root, options, compiled ? &*compiled : nullptr, visit);
  return w.run();
}

std::expected<WalkListing, std::string> walk_project_files(const std::string& base, const std::string& root,
                                                           const std::optional<std::string>& pattern,
                                                           const WalkOptions& options) {
  WalkListing out;
  auto stats = visit_project_files(base, root, pattern, options, [&](WalkEntry&& e) {
    out.entries.push_back(std::move(e));
    return true;
  });
  if (!stats) return std::unexpected(stats.error());
  out.stats = *stats;
  return out;
}

}  // namespace quorvane::tools::files
