// Finding and ending leftover processes of a command through /proc and pidfds.
#include "tools/process/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "tools/process/child_process.hpp"
#include "tools/process/exit_sweeper.hpp"

namespace quorvane::tools::process {
namespace {

using Clock = std::chrono::steady_clock;

int pidfd_open_cloexec(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool pidfd_kill(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
#else
  (void)pidfd;
  (void)sig;
  return false;
#endif
}

// Reads a small /proc file whole (at most `limit` bytes).
std::optional<std::string> read_proc_file(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd owned(fd);
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long value = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && value > 0) pids.push_back(static_cast<pid_t>(value));
  }
  ::closedir(dir);
  return pids;
}

/// The children of `pid` (of any of its threads); none when it is gone.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(task_dir.c_str());
  if (dir == nullptr) return children;
  std::vector<std::string> tasks;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') tasks.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& task : tasks) {
    auto text = read_proc_file(task_dir + "/" + task + "/children", 1u << 20);
    if (!text) continue;
    const char* p = text->c_str();
    char* end = nullptr;
    for (;;) {
      long value = std::strtol(p, &end, 10);
      if (end == p) break;
      if (value > 0) children.push_back(static_cast<pid_t>(value));
      p = end;
    }
  }
  return children;
}

/// Whether the kernel lists a process's children ("/proc/<pid>/task/<tid>/children").
bool children_lists_available() {
  static const bool available = [] {
    const std::string own = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::gettid()) + "/children";
    return ::access(own.c_str(), R_OK) == 0;
  }();
  return available;
}

/// The processes a match can name. As the subreaper of its commands, this process inherits
/// everything they leave behind, so whatever a command started is below it in the process
/// tree, and only that tree is walked: the cost follows this program's processes, not the
/// machine's. Without the subreaper or the kernel's child lists every process is looked at.
/// `childless` is a process known to have no children: an exited leader (waitid reports a
/// process exited only once all its threads are gone, and with them their children, which
/// went to this subreaper), so its child lists are not read.
/// This program's exit sweeper is passed over too: it never matches and starts nothing.
std::vector<pid_t> candidate_pids(pid_t childless) {
  if (!orphan_containment_enabled() || !children_lists_available()) return all_pids();
  std::vector<pid_t> out;
  std::vector<pid_t> stack = own_children();
  std::set<pid_t> seen;
  if (const pid_t sweeper = running_exit_sweeper()) seen.insert(sweeper);
  while (!stack.empty()) {
    const pid_t pid = stack.back();
    stack.pop_back();
    if (!seen.insert(pid).second) continue;
    out.push_back(pid);
    if (pid == childless) continue;
    for (pid_t child : children_of(pid)) stack.push_back(child);
  }
  return out;
}

bool matches(const LeftoverMatch& match, const ProcEntry& entry) {
  if (match.leader > 0 && entry.pid == match.leader) return false;  // its owner reaps it
  if (match.leader > 0 && (entry.session == match.leader || entry.pgrp == match.leader)) return true;
  if (match.tag_entry.empty() || entry.state == 'Z') return false;  // a zombie's environment is gone
  return environment_has(entry.pid, match.tag_entry, match.tag_prefix);
}

// A zombie child that belongs to the match (found by group or session) is reaped at once;
// its id cannot be reused before that, so waitpid on it is safe.
void reap_matching_zombies(const LeftoverMatch& match) {
  if (match.leader <= 0) return;
  for (pid_t pid : own_children()) {
    auto entry = read_proc_entry(pid);
    if (!entry || entry->state != 'Z' || pid == match.leader) continue;
    if (entry->session != match.leader && entry->pgrp != match.leader) continue;
    int raw = 0;
    ::waitpid(pid, &raw, WNOHANG);
  }
}

}  // namespace

std::optional<ProcEntry> read_proc_entry(pid_t pid) {
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice threads itrealvalue starttime ..."; comm may hold
  // blanks and parentheses, so the fields are counted from the last ')'.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (fields.size() < 20) return std::nullopt;
  ProcEntry entry;
  entry.pid = pid;
  entry.state = fields[0].empty() ? '?' : fields[0][0];
  entry.ppid = static_cast<pid_t>(std::strtol(std::string(fields[1]).c_str(), nullptr, 10));
  entry.pgrp = static_cast<pid_t>(std::strtol(std::string(fields[2]).c_str(), nullptr, 10));
  entry.session = static_cast<pid_t>(std::strtol(std::string(fields[3]).c_str(), nullptr, 10));
  entry.start_time = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
  return entry;
}

bool environment_has(pid_t pid, const std::string& entry, bool prefix) {
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/environ", 4u << 20);
  if (!text) return false;
  std::string_view rest(*text);
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string_view item = rest.substr(0, end);
    if (prefix ? item.starts_with(entry) : item == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

std::vector<pid_t> own_children() { return children_of(::getpid()); }

struct KilledProcesses::Entry {
  pid_t pid;
  UniqueFd fd;
};

KilledProcesses::KilledProcesses() = default;
KilledProcesses::~KilledProcesses() = default;
KilledProcesses::KilledProcesses(KilledProcesses&&) noexcept = default;
KilledProcesses& KilledProcesses::operator=(KilledProcesses&&) noexcept = default;

bool KilledProcesses::empty() const { return entries_.empty(); }

bool sweep_reads_own_tree() { return orphan_containment_enabled() && children_lists_available(); }

KilledProcesses kill_matching_processes(const LeftoverMatch& match) {
  if (match.leader > 0) ::kill(-match.leader, SIGKILL);  // the leader is unreaped: the id is ours
  const pid_t self = ::getpid();
  KilledProcesses out;
  auto& killed = out.entries_;
  // Whatever matches was born after the leader (its group and session are new, and the tag
  // is inherited from it), or after this process for a tag of ours: older processes, most
  // of the machine's, are passed over on their start time without reading their environment.
  unsigned long long not_before = 0;
  if (auto origin = read_proc_entry(match.leader > 0 ? match.leader : self)) not_before = origin->start_time;
  for (int round = 0; round < 5; ++round) {
    bool found_live = false;
    for (pid_t pid : candidate_pids(match.leader)) {
      // The leader itself never matches (its owner reaps it): its entry is not read.
      if (pid == self || (match.leader > 0 && pid == match.leader)) continue;
      auto before = read_proc_entry(pid);
      if (!before || before->start_time < not_before || !matches(match, *before)) continue;
      UniqueFd fd(pidfd_open_cloexec(pid));
      if (!fd) continue;
      // The pidfd names the process that held the id when it was opened; the same start
      // time before and after shows that this is the process that matched.
      auto after = read_proc_entry(pid);
      if (!after || after->start_time != before->start_time) continue;
      if (after->state != 'Z') {
        pidfd_kill(fd.get(), SIGKILL);
        found_live = true;
      }
      killed.push_back(KilledProcesses::Entry{pid, std::move(fd)});
    }
    if (!found_live) break;
  }
  return out;
}

void reap_killed_processes(const LeftoverMatch& match, KilledProcesses killed_processes,
                           std::chrono::milliseconds reap_limit) {
  const pid_t self = ::getpid();
  auto& killed = killed_processes.entries_;
  reap_matching_zombies(match);
  // Reap the killed processes that are this process's children, also those that become
  // its children when their own parent (killed too) is gone.
  auto deadline = Clock::now() + reap_limit;
  while (!killed.empty()) {
    std::erase_if(killed, [self](KilledProcesses::Entry& k) {
      siginfo_t info{};
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(k.fd.get()), &info, WEXITED | WNOHANG) == 0) {
        return info.si_pid != 0;  // reaped (0: still dying)
      }
      if (errno != ECHILD) return true;
      // Not (yet) a child of ours. Gone: someone reaped it. A zombie of a parent that is
      // still alive: that parent reaps it, or it is reparented here and reaped next pass.
      auto entry = read_proc_entry(k.pid);
      if (!entry) return true;
      pollfd p{k.fd.get(), POLLIN, 0};
      bool exited = ::poll(&p, 1, 0) > 0;
      return exited && entry->ppid != self && entry->state != 'Z';  // the id was reused already
    });
    if (killed.empty() || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reap_matching_zombies(match);
}

void end_matching_processes(const LeftoverMatch& match, std::chrono::milliseconds reap_limit) {
  auto killed = kill_matching_processes(match);
  // The scan visits every descendant, zombies too: when nothing matched, there is no zombie
  // of the group or session to reap either (the common end of a command that left nothing
  // behind), and the two passes over the children are not needed.
  if (killed.empty()) return;
  reap_killed_processes(match, std::move(killed), reap_limit);
}

void collect_abandoned_zombies(const std::set<pid_t>& known, std::set<std::pair<pid_t, unsigned long long>>& seen) {
  std::set<std::pair<pid_t, unsigned long long>> now;
  for (pid_t pid : own_children()) {
    if (known.contains(pid)) continue;
    auto entry = read_proc_entry(pid);
    if (!entry || entry->state != 'Z') continue;
    std::pair key{pid, entry->start_time};
    if (seen.contains(key)) {
      int raw = 0;
      ::waitpid(pid, &raw, WNOHANG);  // a zombie child of ours: its id cannot have been reused
    } else {
      now.insert(key);
    }
  }
  seen = std::move(now);
}

}  // namespace quorvane::tools::process
