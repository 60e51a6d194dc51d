// Probes of the processes a run of quorvane started, for end-to-end tests that check what
// outlives it: a scripted turn that leaves a terminal open, the pids its programs wrote, and
// a wait for a process to end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "testing/scripted_model_server.hpp"

namespace quorvane::testing {

/// The model steps of a turn that starts `bash` on a terminal and never closes it: the
/// terminal's shell writes its pid to `term.pid` in `project` (through an rc file written
/// here), a shell command waits for that file, then the model answers "Left it open.".
std::vector<scripted::Turn> open_terminal_turns(const std::filesystem::path& project);

/// The pid written in `file` (0 when it holds none).
pid_t read_pid(const std::filesystem::path& file);

/// Whether process `pid` has ended (gone, or a zombie nobody reaped yet) within `limit`.
bool process_ended(pid_t pid, std::chrono::milliseconds limit);

}  // namespace quorvane::testing
