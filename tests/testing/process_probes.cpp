// Probes of started processes: the open-terminal turn, pid files and process ends.
#include "testing/process_probes.hpp"

#include <signal.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <thread>

#include "testing/temp_dir.hpp"

namespace quorvane::testing {

std::vector<scripted::Turn> open_terminal_turns(const std::filesystem::path& project) {
  write_file(project / "term.rc", "echo $$ > term.pid\n");
  return {
      {.tool_calls = {{"call_t", "terminal", R"({"action":"start","command":"bash","args":["--rcfile","term.rc","-i"]})"}}},
      // Bounded, so that a terminal that never starts fails the check of its pid, not the run.
      {.tool_calls = {{"call_w", "shell",
                       R"({"command":"i=0; while [ ! -s term.pid ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done"})"}}},
      {.text = "Left it open.", .finish_reason = "stop"},
  };
}

pid_t read_pid(const std::filesystem::path& file) {
  std::istringstream in(read_file(file));
  pid_t pid = 0;
  in >> pid;
  return pid;
}

bool process_ended(pid_t pid, std::chrono::milliseconds limit) {
  auto ended = [pid] {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A zombie has ended; reaping it is the business of whoever adopted it.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ended()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ended();
}

}  // namespace quorvane::testing
