// The session listing: one summary per top-level session, from the open sessions' models
// and, for the others, from the summary files beside their logs. Each sessions directory is
// read once and the files of its sessions are opened relative to it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/keys.hpp"
#include "log/log.hpp"
#include "storage/file_session_repository.hpp"
#include "storage/layout.hpp"
#include "storage/session_summary_file.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kRepoTarget = "quorvane_storage::session_repo";

bool has_component(const fs::path& path, std::string_view name) {
  for (const auto& part : path)
    if (part == name) return true;
  return false;
}

SessionSummary summary_from_model(const SessionReadModel& m) {
  SessionSummary s;
  s.session_id = m.session_id;
  s.created_at = m.created_at;
  s.updated_at = m.updated_at;
  s.working_dir = m.working_dir;
  s.model_id = m.model_id;
  s.latest_cursor = core::cursor_to_string(m.latest_seq);
  s.parent_session_id = m.parent_session_id;
  s.source_extension = m.source_extension;
  s.phase = m.phase;
  for (const auto& msg : m.messages) {
    if (msg.message.role != core::llm::LlmRole::User || msg.source) continue;
    for (const auto& part : msg.message.content) {
      if (auto* t = part.get_if<core::llm::LlmContent::Text>()) {
        s.first_user_message = t->text;
        break;
      }
    }
    break;
  }
  return s;
}

/// An open directory descriptor, closed with it.
class DirFd {
 public:
  DirFd(int base, const char* name) : fd_(::openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  DirFd(DirFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirFd& operator=(DirFd&&) = delete;
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

/// Calls `f(name, d_type)` for each entry of the directory open as `dir` but "." and "..";
/// the descriptor stays open. A read that fails part-way ends the walk.
template <class F>
void for_each_name(const DirFd& dir, F&& f) {
  const int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return;
  }
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    f(name, entry->d_type);
  }
  ::closedir(stream);
}

/// Whether the entry `name` of `dir` is itself a directory (a link to one is not).
bool own_type_is_directory(const DirFd& dir, std::string_view name, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st {};
  return ::fstatat(dir.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<std::vector<SessionSummary>, StorageError> FileSessionRepository::list_sessions_now(
    std::vector<SummaryRefresh>* refreshes) {
  // One entry per listed id: an open top-level session (listed from its model) or a session
  // directory found on disk (listed from its summary). Each sessions directory is read once
  // and its sessions' files are opened relative to it.
  struct Entry {
    std::string id;
    std::shared_ptr<SessionHandle> open;
    std::size_t sessions = 0;  // index into `sessions_dirs`
  };
  std::vector<Entry> entries;
  {
    std::shared_lock lock(table_mutex_);
    entries.reserve(open_sessions_.size());
    for (const auto& [id, h] : open_sessions_)
      if (!has_component(h->session_dir, "subagents")) entries.push_back({id, h, 0});
  }
  std::vector<std::pair<fs::path, DirFd>> sessions_dirs;
  if (DirFd root(AT_FDCWD, root_.c_str()); root) {
    for_each_name(root, [&](std::string_view project, unsigned char) {
      const auto relative = std::string(project) + "/sessions";
      DirFd sessions(root.get(), relative.c_str());
      if (!sessions) return;
      const auto index = sessions_dirs.size();
      for_each_name(sessions, [&](std::string_view name, unsigned char type) {
        if (is_reserved_session_dir_name(name) || !base::utf8_valid(name)) return;
        if (!own_type_is_directory(sessions, name, type)) return;
        entries.push_back({std::string(name), nullptr, index});
      });
      sessions_dirs.emplace_back(root_ / project / "sessions", std::move(sessions));
    });
  }
  // By id; an open session before its directory, and the first directory found before others.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.id != b.id) return a.id < b.id;
    return a.open && !b.open;
  });
  std::vector<SessionSummary> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (i > 0 && entries[i - 1].id == entry.id) continue;
    if (entry.open) {
      std::shared_lock lock(entry.open->model_mutex);
      out.push_back(summary_from_model(entry.open->model));
      continue;
    }
    const auto& [sessions_path, sessions_fd] = sessions_dirs[entry.sessions];
    auto found = look_up_session_summary(sessions_path / entry.id, entry.id, SummaryScan::full, sessions_fd.get());
    if (!found) {
      // One damaged session must not hide the others.
      log::warn(kRepoTarget, fmt::format("Skipping unreadable session in listing: {}", found.error().to_string()),
                {{"session_id", entry.id}});
      continue;
    }
    if (found->refresh && refreshes) refreshes->push_back(std::move(*found->refresh));
    if (found->summary) out.push_back(std::move(*found->summary));
  }
  return out;
}

}  // namespace quorvane::storage
