// The controlling terminal: raw mode switched on and always switched back (on every return,
// and from the handler of SIGTERM, SIGHUP, SIGINT and SIGQUIT), the screen size, output to
// standard output, the start-up cursor probe, and a reader thread that turns tty input and
// window-size changes into events.
#pragma once

#include "cli/tui/terminal.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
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

 private:
  explicit Tty(int fd) : fd_(fd) {}
  int fd_ = -1;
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
