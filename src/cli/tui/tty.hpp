// The controlling terminal: raw mode switched on and always switched back (on every return,
// and from the handler of SIGTERM, SIGHUP, SIGINT and SIGQUIT), the screen size, output to
// standard output, the start-up cursor probe, and a reader thread that turns tty input and
// window-size changes into events.
#pragma once

#include "cli/tui/terminal.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cli/tui/tui_event.hpp"

namespace quorvane::cli::tui {

/// The result of the cursor position probe, zero-based (column, row).
using CursorPosition = std::pair<std::uint16_t, std::uint16_t>;

/// Finds the first well-formed report ESC [ row ; col R in `buffer`.
std::optional<CursorPosition> parse_cursor_report(std::string_view buffer);

/// Asks the terminal on `reader`/`writer` where the cursor is, waiting at most 100 ms.
std::expected<std::optional<CursorPosition>, std::string> probe_cursor_position(int reader, int writer);

/// Writes to standard output on a thread of its own, everything in the order it was handed
/// over: the run loop goes on with its messages while the terminal reads a frame.
class TtyWriter {
 public:
  TtyWriter();
  ~TtyWriter();
  TtyWriter(const TtyWriter&) = delete;
  TtyWriter& operator=(const TtyWriter&) = delete;

  /// Queues `bytes`; the error of an earlier write that failed, if any (nothing is written
  /// after a failure).
  std::expected<void, std::string> write(std::string_view bytes);
  /// Whether everything handed over is written.
  bool idle() const { return idle_.load(std::memory_order_acquire); }
  /// When bytes are still being written: `on_idle` runs (on the writer's thread) once they
  /// are, and true is returned. False, and `on_idle` is dropped, when all is written already.
  bool notify_when_idle(std::function<void()> on_idle);
  /// Writes what is queued (unless a write failed) and joins the thread.
  void stop();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string queued_;
  std::optional<std::string> error_;
  std::function<void()> on_idle_;
  bool stopping_ = false;
  std::atomic<bool> idle_{true};
  std::thread thread_;
};

/// The terminal: /dev/tty in raw mode for input, standard output for the frames.
class Tty : public TerminalIo {
 public:
  /// Opens /dev/tty; an error when there is no terminal.
  static std::expected<std::unique_ptr<Tty>, std::string> open();
  ~Tty() override;

  /// Raw mode on, and the signal handlers that switch it off again.
  std::expected<void, std::string> enter_raw_mode();
  /// Raw mode off (the saved settings back); safe to call more than once.
  void leave_raw_mode();

  std::expected<void, std::string> write(std::string_view bytes) override;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> screen_size() override;

  int fd() const { return fd_; }

  /// From now on the frames go through `writer` (nullptr: written here again).
  void set_writer(TtyWriter* writer) { writer_ = writer; }

 private:
  explicit Tty(int fd) : fd_(fd) {}
  int fd_ = -1;
  TtyWriter* writer_ = nullptr;
  bool raw_ = false;
};

/// What the reader thread reports.
struct TtyInput {
  enum class Kind { Event, Ended, Signal };
  Kind kind = Kind::Event;
  TuiEvent event;
  /// For `Signal`: the terminating signal.
  int signal = 0;
};

/// Reads the tty on a thread of its own until stopped; each batch of input goes to `sink`.
class TtyReader {
 public:
  TtyReader(int tty_fd, std::function<void(std::vector<TtyInput>)> sink);
  ~TtyReader();
  TtyReader(const TtyReader&) = delete;
  TtyReader& operator=(const TtyReader&) = delete;

  /// Stops and joins the thread.
  void stop();

 private:
  void run();
  int tty_fd_;
  int wake_[2] = {-1, -1};
  std::function<void(std::vector<TtyInput>)> sink_;
  std::thread thread_;
};

}  // namespace quorvane::cli::tui
