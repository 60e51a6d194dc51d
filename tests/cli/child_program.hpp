// Runs the built `quorvane` executable as a child process for black-box tests: arguments,
// extra environment, working directory, captured standard output and error, the exit
// status, and a way to kill it part-way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::testing {

/// The built executable: QUORVANE_BINARY from the environment, else `../bin/quorvane` beside
/// the test executable's directory.
std::filesystem::path quorvane_binary();

/// How to start the program.
struct ProgramOptions {
  std::vector<std::string> args;
  /// Set on top of the test's own environment (which keeps PATH and the sanitizer settings).
  std::vector<std::pair<std::string, std::string>> env;
  /// Working directory; the test's own when empty.
  std::filesystem::path cwd;
  /// Killed with SIGKILL when it runs longer than this.
  std::chrono::milliseconds limit{std::chrono::seconds(60)};
  /// Standard input is a pipe the test writes to (`write_input`, `close_input`); otherwise
  /// it reads /dev/null.
  bool pipe_input = false;
  /// Standard output is left unread (the pipe fills and the program's writes stall) until
  /// `release_output`: a reader that has stopped reading.
  bool hold_output = false;
};

/// How it ended.
struct ProgramResult {
  /// The exit status, or 128 + the signal number when a signal ended it.
  int status = -1;
  std::string out;
  std::string err;
  /// Wall time from start to exit.
  std::chrono::microseconds wall{0};
};

/// A started program; the destructor kills and reaps it if it still runs.
class RunningProgram {
 public:
  explicit RunningProgram(const std::filesystem::path& binary, const ProgramOptions& options);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const;
  /// Sends `signal` to the program.
  void kill(int signal);
  /// Waits for the end (or the time limit) and returns what it printed.
  ProgramResult wait();

  /// Writes `text` to the program's standard input (`pipe_input` only); false when it fails.
  bool write_input(std::string_view text);
  /// Writes as much of `text` as the program takes without waiting longer than `stall` for
  /// it to take more (`pipe_input` only); the number of bytes written.
  std::size_t write_input_until_stalled(std::string_view text, std::chrono::milliseconds stall);
  /// Closes the program's standard input.
  void close_input();
  /// Starts reading the standard output held back by `hold_output`.
  void release_output();
  /// The program's resident memory in KiB, from /proc (0 once it has ended).
  std::size_t resident_kib() const;
  /// Waits until `ready` holds for the standard output printed so far; whether it did
  /// within `timeout`.
  bool wait_for_output(const std::function<bool(const std::string&)>& ready, std::chrono::milliseconds timeout);
  /// A copy of the standard output printed so far.
  std::string output_so_far() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Runs `quorvane_binary()` to its end.
ProgramResult run_quorvane(const ProgramOptions& options);

}  // namespace quorvane::testing
