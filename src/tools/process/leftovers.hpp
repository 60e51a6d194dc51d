// Finding and ending what a command left running, by what the kernel shows under /proc:
// processes of a leader's process group or session, and processes whose environment
// carries an owner tag of the process tools. Every signal goes through a pidfd opened and
// checked against the process's start time, so a process id that was reused in between is
// never signalled. Also the collection of zombie children nobody waits for, which this
// process inherits as a child subreaper.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::tools::process {

/// What /proc/<pid>/stat tells about one process.
struct ProcEntry {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned long long start_time = 0;
};

/// The entry of `pid`, or none when it is gone or unreadable.
std::optional<ProcEntry> read_proc_entry(pid_t pid);

/// Whether the environment of `pid` holds the entry `entry` exactly (or, with `prefix`, an
/// entry that begins with it).
bool environment_has(pid_t pid, const std::string& entry, bool prefix);

/// The children of this process (of any of its threads).
std::vector<pid_t> own_children();

/// What to end: the members of a leader's group and session, and processes with a tag.
struct LeftoverMatch {
  /// The exited, unreaped leader whose group and session are ended (0: none); exited as
  /// waitid reports it, so with no thread (and no child) left.
  pid_t leader = 0;
  /// The environment entry that marks the owner's processes ("NAME=tag"), or its prefix.
  std::string tag_entry;
  /// Whether `tag_entry` is a prefix.
  bool tag_prefix = false;
};

/// The processes a sweep killed, each held through a pidfd, until they are reaped.
class KilledProcesses {
 public:
  KilledProcesses();
  ~KilledProcesses();
  KilledProcesses(KilledProcesses&&) noexcept;
  KilledProcesses& operator=(KilledProcesses&&) noexcept;

  /// Whether nothing was killed.
  bool empty() const;

 private:
  friend KilledProcesses kill_matching_processes(const LeftoverMatch& match);
  friend void reap_killed_processes(const LeftoverMatch& match, KilledProcesses killed,
                                    std::chrono::milliseconds reap_limit);
  struct Entry;
  std::vector<Entry> entries_;
};

/// Whether a sweep reads only this program's own process tree (it is the subreaper of its
/// commands and the kernel lists children), so that it takes no longer than a few reads of
/// /proc and can run anywhere; otherwise it reads every process of the machine.
bool sweep_reads_own_tree();

/// The first half of `end_matching_processes`: kills the leader's group and every process that
/// matches, rescanning while killing found live ones, and waits for none of them. Empty when
/// nothing matched (the common end of a command that left nothing running): then there is
/// nothing to reap either.
KilledProcesses kill_matching_processes(const LeftoverMatch& match);

/// The second half: reaps what `kill_matching_processes` killed, as far as those are (or
/// become) children of this process, and the zombies of the leader's group and session; waits
/// at most `reap_limit` (blocking).
void reap_killed_processes(const LeftoverMatch& match, KilledProcesses killed,
                           std::chrono::milliseconds reap_limit = std::chrono::milliseconds(500));

/// Kills every process that matches, rescanning while killing found live ones, and reaps
/// those that are (or become) children of this process; waits at most `reap_limit` for them.
void end_matching_processes(const LeftoverMatch& match,
                            std::chrono::milliseconds reap_limit = std::chrono::milliseconds(500));

/// Reaps zombie children that were already zombies at the previous call with the same
/// start time and are not in `known` (children some part of this program still owns);
/// `seen` carries the zombies from one call to the next.
void collect_abandoned_zombies(const std::set<pid_t>& known, std::set<std::pair<pid_t, unsigned long long>>& seen);

}  // namespace quorvane::tools::process
