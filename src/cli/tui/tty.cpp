// Raw mode, the signal handlers that undo it, the cursor probe and the tty reader thread.
#include "cli/tui/tty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>

#include "base/os_error.hpp"
#include "cli/tui/input.hpp"
#include "log/log.hpp"

namespace quorvane::cli::tui {

namespace {

// How long a terminal may take to answer the start-up cursor query.
constexpr auto kProbeDeadline = std::chrono::milliseconds(100);
// How long a lone ESC waits for the rest of a sequence before it counts as the Esc key.
constexpr int kEscapeWaitMs = 50;
// Bytes read from the tty per call.
constexpr std::size_t kReadChunk = 4096;

// State the signal handlers use; set before the handlers are installed.
int g_tty_fd = -1;
// Filled by enter_raw_mode() and read by both on_signal() and leave_raw_mode(), so whichever runs
// first puts back the same settings.
termios g_saved_termios;
std::atomic<bool> g_raw{false};
// Write end of the running TtyReader's pipe, or -1 when there is none. Whoever swaps the
// descriptor out of here closes it, so it is taken out before the close and the handler finds -1
// rather than a closed descriptor.
std::atomic<int> g_signal_pipe{-1};

constexpr char kRestoreSequence[] = "\x1b[?25h\x1b[?2004l";

// Undoes raw mode at most once, because the exchange lets only the first terminating signal
// through, then passes the signal number to the reader thread as one byte. It doesn't end the
// process. SIGWINCH leaves the terminal raw and is only passed on.
void on_signal(int sig) {
  int saved_errno = errno;
  if (sig != SIGWINCH && g_raw.exchange(false)) {
    // Both calls are async-signal-safe: the terminal is cooked again even when the run
    // loop is busy and only gets to its own teardown later.
    (void)!::write(STDOUT_FILENO, kRestoreSequence, sizeof kRestoreSequence - 1);
    tcsetattr(g_tty_fd, TCSAFLUSH, &g_saved_termios);
  }
  int pipe_fd = g_signal_pipe.load();
  if (pipe_fd >= 0) {
    auto byte = static_cast<unsigned char>(sig);
    (void)!::write(pipe_fd, &byte, 1);
  }
  // The interrupted code may be about to test errno after its own system call, and the calls above
  // can overwrite it.
  errno = saved_errno;
}

// Installed by enter_raw_mode() and reset by leave_raw_mode() from this one list. on_signal()
// treats each entry other than SIGWINCH as a reason to restore the terminal.
constexpr int kHandledSignals[] = {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// Reads errno, so it has to run before any call that may change it. The probe below therefore
// builds its error text before restore().
std::string errno_text(const char* what) { return std::string(what) + ": " + base::os_error_text(errno); }

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value never exceeds 655359 and cannot wrap: "70000" is
    // refused at its fifth digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Other input may surround the report, so a candidate that doesn't parse only moves the search on.
// In ESC [ A ESC [ 5 ; 1 R the first try yields the row text "A ESC [ 5", which fails, and the
// second ESC gives row 5, column 1, returned as (0, 4).
std::optional<CursorPosition> parse_cursor_report(std::string_view buffer) {
  if (buffer.size() < 2) return std::nullopt;
  for (std::size_t i = 0; i + 1 < buffer.size(); ++i) {
    if (buffer[i] != '\x1b' || buffer[i + 1] != '[') continue;
    auto r = buffer.find('R', i + 2);
    if (r == std::string_view::npos) continue;
    std::string_view inner = buffer.substr(i + 2, r - i - 2);
    auto semi = inner.find(';');
    if (semi == std::string_view::npos) continue;
    auto row = parse_u16(inner.substr(0, semi));
    auto col = parse_u16(inner.substr(semi + 1));
    if (!row || !col) continue;
    return CursorPosition{static_cast<std::uint16_t>(*col > 0 ? *col - 1 : 0),
                          static_cast<std::uint16_t>(*row > 0 ? *row - 1 : 0)};
  }
  return std::nullopt;
}

// The reply carries no newline, so the terminal must already be in raw mode for it to be readable
// here. No answer in time is an empty optional, not an error.
std::expected<std::optional<CursorPosition>, std::string> probe_cursor_position(int reader, int writer) {
  int flags = fcntl(reader, F_GETFL);
  if (flags < 0 || fcntl(reader, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(errno_text("probe cursor position"));
  // The flags belong to the open file description, not just this descriptor, so each way out from
  // here on puts them back.
  auto restore = [&] { fcntl(reader, F_SETFL, flags); };
  static constexpr char query[] = "\x1b[6n";
  std::size_t sent = 0;
  while (sent < sizeof query - 1) {
    ssize_t n = ::write(writer, query + sent, sizeof query - 1 - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      restore();
      return std::unexpected(std::string("failed to write whole buffer"));
    }
    if (n < 0) {
      auto error = errno_text("probe cursor position");
      restore();
      return std::unexpected(error);
    }
    sent += static_cast<std::size_t>(n);
  }
  auto deadline = std::chrono::steady_clock::now() + kProbeDeadline;
  std::string buffer;
  for (;;) {
    char chunk[256];
    // Drains what has arrived before parsing, since a report can come split over several reads.
    // The buffer is kept across rounds for the same reason.
    for (;;) {
      ssize_t n = ::read(reader, chunk, sizeof chunk);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        auto error = errno_text("probe cursor position");
        restore();
        return std::unexpected(error);
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (auto found = parse_cursor_report(buffer)) {
      restore();
      return found;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The cast truncates to whole milliseconds, so with 0.7 ms left this is 0 and the probe gives
    // up.
    if (left <= 0) break;
    pollfd p{reader, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      auto error = errno_text("probe cursor position");
      restore();
      return std::unexpected(error);
    }
    if (ready == 0) break;
  }
  restore();
  return std::optional<CursorPosition>{};
}

std::expected<std::unique_ptr<Tty>, std::string> Tty::open() {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno_text("open /dev/tty"));
  return std::unique_ptr<Tty>(new Tty(fd));
}

// Raw mode goes first because restoring the settings needs fd_ still open.
Tty::~Tty() {
  leave_raw_mode();
  int pipe_fd = g_signal_pipe.exchange(-1);
  if (pipe_fd >= 0) ::close(pipe_fd);
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> Tty::enter_raw_mode() {
  termios saved;
  if (tcgetattr(fd_, &saved) != 0) return std::unexpected(errno_text("enable raw mode"));
  g_tty_fd = fd_;
  g_saved_termios = saved;
  termios raw = saved;
  cfmakeraw(&raw);
  // A read returns as soon as one byte is there, with no timer between bytes.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Handlers first, so that a signal arriving right after the switch still undoes it.
  struct sigaction action {};
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  // Interrupted reads and writes resume by themselves, but poll() still returns EINTR, which its
  // callers handle.
  action.sa_flags = SA_RESTART;
  for (int sig : kHandledSignals) sigaction(sig, &action, nullptr);
  g_raw = true;
  if (tcsetattr(fd_, TCSANOW, &raw) != 0) {
    g_raw = false;
    return std::unexpected(errno_text("enable raw mode"));
  }
  raw_ = true;
  return {};
}

// raw_ makes a second call do nothing. Clearing g_raw before the restore keeps a late signal from
// restoring again, and the handled signals then go back to their default action.
void Tty::leave_raw_mode() {
  if (!raw_) return;
  raw_ = false;
  g_raw = false;
  tcsetattr(fd_, TCSAFLUSH, &g_saved_termios);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int sig : kHandledSignals) sigaction(sig, &action, nullptr);
}

namespace {

// A terminal may accept only part of the bytes, so the rest is offered again until nothing is
// left.
std::expected<void, std::string> write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errno_text("write terminal"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> Tty::write(std::string_view bytes) {
  if (writer_) return writer_->write(bytes);
  return write_stdout(bytes);
}

TtyWriter::TtyWriter() { thread_ = std::thread([this] { run(); }); }

TtyWriter::~TtyWriter() { stop(); }

// Success means queued, not written: a failed write shows up in the next call. The error test
// precedes the empty test, so an empty write still reports an earlier failure.
std::expected<void, std::string> TtyWriter::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  if (bytes.empty()) return {};
  queued_.append(bytes);
  idle_.store(false, std::memory_order_release);
  wake_.notify_one();
  return {};
}

bool TtyWriter::notify_when_idle(std::function<void()> on_idle) {
  std::lock_guard lock(mutex_);
  // Tested under the mutex that run() holds when it sets idle_, so the last write cannot finish
  // unnoticed between this test and storing the callback. A later callback replaces one still
  // waiting.
  if (idle_.load(std::memory_order_acquire)) return false;
  on_idle_ = std::move(on_idle);
  return true;
}

// Must not be called from the on_idle callback, which runs on the thread joined here. A callback
// still waiting is dropped, but one already running is waited for.
void TtyWriter::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    on_idle_ = nullptr;
  }
  wake_.notify_one();
  thread_.join();
}

void TtyWriter::run() {
  std::string writing;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
    // Reached with an empty queue only when stopping, so bytes queued before stop() are still
    // written.
    if (queued_.empty()) return;
    // Whatever was queued meanwhile goes out in one write.
    writing.clear();
    writing.swap(queued_);
    // Unlocked during the write, so write() can go on queueing while the terminal is slow.
    lock.unlock();
    auto written = write_stdout(writing);
    lock.lock();
    if (!written) {
      error_ = written.error();
      queued_.clear();
    }
    // More bytes may have been queued during the write; then the writer isn't idle yet and the
    // loop goes round again.
    if (queued_.empty()) {
      idle_.store(true, std::memory_order_release);
      if (auto notify = std::move(on_idle_)) {
        on_idle_ = nullptr;
        // The callback runs unlocked, so it may itself call write() or notify_when_idle() without
        // deadlocking.
        lock.unlock();
        notify();
        lock.lock();
      }
    }
  }
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> Tty::screen_size() {
  winsize ws{};
  // A terminal can report a size of zero when it doesn't know it; that counts as unknown.
  if (ioctl(fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return std::pair<std::uint16_t, std::uint16_t>{ws.ws_col, ws.ws_row};
}

TtyReader::TtyReader(int tty_fd, std::function<void(std::vector<TtyInput>)> sink) : tty_fd_(tty_fd), sink_(std::move(sink)) {
  // Non-blocking at both ends: a full pipe must not hang the signal handler, nor an empty one the
  // reader.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_[0] = wake_[1] = -1;
  } else {
    int old = g_signal_pipe.exchange(wake_[1]);
    if (old >= 0) ::close(old);
  }
  thread_ = std::thread([this] { run(); });
}

TtyReader::~TtyReader() { stop(); }

void TtyReader::stop() {
  if (!thread_.joinable()) return;
  if (wake_[1] >= 0) {
    // No signal has number 0, so a zero byte can mark the stop request in the same pipe.
    unsigned char zero = 0;
    (void)!::write(wake_[1], &zero, 1);
  }
  thread_.join();
  // The write end belongs to the signal handlers until they are gone.
  if (g_signal_pipe.compare_exchange_strong(wake_[1], -1)) ::close(wake_[1]);
  if (wake_[0] >= 0) ::close(wake_[0]);
  wake_[0] = wake_[1] = -1;
}

void TtyReader::run() {
  InputParser parser;
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    pollfd fds[2] = {{tty_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Waits without limit unless the parser holds an unfinished sequence. Then a timeout, ready ==
    // 0, makes the flush below settle it as it stands.
    int ready = poll(fds, wake_[0] >= 0 ? 2 : 1, parser.pending() ? kEscapeWaitMs : -1);
    if (ready < 0 && errno == EINTR) continue;
    std::vector<TtyInput> batch;
    std::vector<TuiEvent> events;
    auto now = Clock::now();
    if (ready < 0) {
      log::error("quorvane::tui::frame::event_stream", "terminal poll failed", {{"error", base::os_error_text(errno)}});
      sink_({TtyInput{TtyInput::Kind::Ended, {}, 0}});
      return;
    }
    if (ready == 0) parser.flush(now, events);
    if (wake_[0] >= 0 && (fds[1].revents & POLLIN)) {
      unsigned char signals[64];
      ssize_t n = ::read(wake_[0], signals, sizeof signals);
      for (ssize_t i = 0; i < n; ++i) {
        // Stopping drops the batch gathered in this round; the sink isn't called again.
        if (signals[i] == 0) return;
        if (signals[i] == SIGWINCH) {
          TuiEvent resize;
          resize.kind = TuiEvent::Kind::Resize;
          resize.read_at = now;
          events.push_back(resize);
        } else {
          // Moves the earlier events over first to keep the order of arrival: SIGWINCH, SIGTERM,
          // SIGWINCH reach the sink as Resize, Signal, Resize.
          for (auto& e : events) batch.push_back({TtyInput::Kind::Event, std::move(e), 0});
          events.clear();
          batch.push_back({TtyInput::Kind::Signal, {}, signals[i]});
        }
      }
    }
    bool ended = false;
    // A hang-up or error is also met with a read, which returns any remaining input or shows that
    // the terminal is gone.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(tty_fd_, buffer.data(), buffer.size());
      if (n > 0) {
        parser.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), now, events);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (n < 0)
          log::error("quorvane::tui::frame::event_stream", "terminal read failed", {{"error", base::os_error_text(errno)}});
        ended = true;
      }
    }
    for (auto& e : events) batch.push_back({TtyInput::Kind::Event, std::move(e), 0});
    // Ended comes last, after the input read before it, and the thread finishes once the sink has
    // it.
    if (ended) batch.push_back({TtyInput::Kind::Ended, {}, 0});
    if (!batch.empty()) sink_(std::move(batch));
    if (ended) return;
  }
}

}  // namespace quorvane::cli::tui
