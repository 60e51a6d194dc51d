// Output pumps and the output-file append primitive of shell commands.
#include "tools/process/output_pump.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "support/async/blocking.hpp"
#include "support/async/task.hpp"

namespace quorvane::tools::process {

using base::utf8_lossy;

namespace {

namespace asio = boost::asio;

// Marks a pump ended however its task ends (a failure included), so nobody waits for it.
struct DoneOnExit {
  std::shared_ptr<PumpHandle> handle;
  ~DoneOnExit() { handle->mark_done(); }
};

// File-mode state of a pump: what was written and whether the cap was reached.
struct FileSink {
  std::filesystem::path path;
  std::uint64_t written = 0;
  bool truncated = false;

  // Writes one chunk under the cap; false when an append failed.
  asio::awaitable<bool> write(std::string_view chunk) {
    if (truncated) co_return true;
    std::size_t allowed = chunk.size();
    bool cut_now = false;
    if (written + chunk.size() > kMaxCaptureBytes) {
      truncated = true;
      cut_now = true;
      allowed = written <= kMaxCaptureBytes ? static_cast<std::size_t>(kMaxCaptureBytes - written) : 0;
    }
    if (allowed > 0) {
      std::string part(chunk.substr(0, allowed));
      auto appended = co_await append_to_output_file(path, std::move(part));
      if (!appended) co_return false;
      written += allowed;
    }
    if (cut_now) {
      std::string text = truncation_marker();
      auto marker = co_await append_to_output_file(path, std::move(text));
      (void)marker;
    }
    co_return true;
  }
};

// One read of up to `size` bytes, or nothing at end of stream / failure / stop.
asio::awaitable<std::optional<std::size_t>> read_some(asio::posix::stream_descriptor& stream, char* data,
                                                      std::size_t size, PumpHandle& handle) {
  if (handle.stop_requested().is_cancelled()) co_return std::nullopt;
  // The read never throws: end of stream and read errors come back as values, so the race
  // ends with the read instead of waiting for the stop request.
  auto read = stream.async_read_some(asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await support::with_cancellation(handle.stop_requested(), std::move(read));
  if (!outcome) co_return std::nullopt;
  auto [ec, n] = *outcome;
  if (ec || n == 0) co_return std::nullopt;
  co_return n;
}

// The bytes at the end of `bytes` that begin a character the next read may complete: the
// lead byte of a longer sequence followed only by continuation bytes (at most three).
std::size_t split_character_tail(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

std::string truncation_marker() { return fmt::format("\n[output truncated at {} bytes per stream]\n", kMaxCaptureBytes); }

void OutputSwitch::publish(std::filesystem::path path) {
  std::vector<support::CancellationToken> interrupts;
  {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
    interrupts.swap(interrupts_);
  }
  for (const auto& token : interrupts) token.cancel();
  published_.cancel();
}

void OutputSwitch::interrupt_on_publish(support::CancellationToken token) {
  {
    std::lock_guard lock(mutex_);
    if (!path_) {
      interrupts_.push_back(std::move(token));
      return;
    }
  }
  token.cancel();
}

std::optional<std::filesystem::path> OutputSwitch::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

void PumpHandle::finish(StreamCapture capture) {
  {
    std::lock_guard lock(mutex_);
    capture_ = std::move(capture);
  }
  done_.cancel();
}

StreamCapture PumpHandle::capture() const {
  std::lock_guard lock(mutex_);
  return capture_;
}

std::expected<void, std::string> append_to_output_file_sync(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  UniqueFd owned(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

asio::awaitable<std::expected<void, std::string>> append_to_output_file(std::filesystem::path path, std::string bytes) {
  auto job = [path = std::move(path), bytes = std::move(bytes)] { return append_to_output_file_sync(path, bytes); };
  auto result = co_await support::run_blocking(std::move(job));
  if (!result) co_return std::unexpected(result.error().message());
  co_return *result;
}

asio::awaitable<void> pump_background_output(UniqueFd stream_fd, std::filesystem::path path, bool is_stderr,
                                             std::shared_ptr<PumpHandle> handle) {
  DoneOnExit done{handle};
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor stream(executor, stream_fd.release());
  FileSink sink{std::move(path)};
  bool ok = true;
  if (is_stderr) {
    std::string text(kStderrSeparator);
    auto separator = co_await append_to_output_file(sink.path, std::move(text));
    ok = separator.has_value();
  }
  std::vector<char> buffer(kPumpReadSize);
  while (ok) {
    auto n = co_await read_some(stream, buffer.data(), buffer.size(), *handle);
    if (!n) break;
    ok = co_await sink.write(std::string_view(buffer.data(), *n));
  }
  handle->finish({});
}

asio::awaitable<void> pump_foreground_output(UniqueFd stream_fd, std::shared_ptr<OutputSwitch> output, bool is_stderr,
                                             std::shared_ptr<PumpHandle> handle) {
  DoneOnExit done{handle};
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor stream(executor, stream_fd.release());
  StreamCapture capture;
  // A character the last read cut at its end, decoded once the next read completes it.
  std::string split;
  bool draining = false;
  std::optional<FileSink> sink;
  std::vector<char> small(kPumpReadSize);
  std::vector<char> large;
  // A read into memory stops for a stop request or for the switch to the output file: one
  // token fired by either, so that each read races one token.
  auto interrupt = handle->stop_requested().child();
  output->interrupt_on_publish(interrupt);

  for (;;) {
    if (!sink) {
      if (auto path = output->path()) {
        sink.emplace(FileSink{*path});
        if (is_stderr) {
          std::string text(kStderrSeparator);
          auto separator = co_await append_to_output_file(sink->path, std::move(text));
          (void)separator;
        }
        if (!capture.text.empty() || !split.empty()) {
          auto copied = co_await append_to_output_file(sink->path, capture.text + split);
          (void)copied;
          sink->written = capture.text.size() + split.size();
          split.clear();
        }
      }
    }
    if (draining && large.empty()) large.resize(kPumpDrainReadSize);
    std::vector<char>& buffer = draining ? large : small;

    std::optional<std::size_t> n;
    if (sink) {
      n = co_await read_some(stream, buffer.data(), buffer.size(), *handle);
      if (!n) break;
    } else {
      if (handle->stop_requested().is_cancelled()) break;
      if (output->published().is_cancelled()) continue;  // switch at the top of the loop
      // The read never throws: end of stream and read errors come back as values.
      auto read = stream.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
      auto outcome = co_await support::with_cancellation(interrupt, std::move(read));
      if (!outcome) {
        if (handle->stop_requested().is_cancelled()) break;  // asked to stop
        continue;                                             // published: switch at the top of the loop
      }
      auto [ec, got] = *outcome;
      if (ec || got == 0) break;
      n = got;
    }

    std::string_view chunk(buffer.data(), *n);
    capture.total_bytes += chunk.size();
    if (sink) {
      bool ok = co_await sink->write(chunk);
      if (!ok) break;
      continue;
    }
    if (draining) continue;
    if (capture.text.size() + split.size() >= kMaxCaptureBytes) {
      capture.truncated = true;
      draining = true;
      continue;
    }
    // The cap counts input bytes: what the decoded text already holds is taken as input.
    std::size_t room = static_cast<std::size_t>(kMaxCaptureBytes - capture.text.size() - split.size());
    std::size_t take = std::min(chunk.size(), room);
    std::string bytes = std::move(split) + std::string(chunk.substr(0, take));
    split.clear();
    // A read may end inside a character: its first bytes wait for the rest, unless the
    // capture ends here.
    std::size_t held = take < chunk.size() ? 0 : split_character_tail(bytes);
    split.assign(bytes, bytes.size() - held, held);
    bytes.resize(bytes.size() - held);
    capture.text += utf8_lossy(bytes);
    if (take < chunk.size()) {
      capture.truncated = true;
      draining = true;
    }
  }
  if (!split.empty()) capture.text += utf8_lossy(split);
  handle->finish(std::move(capture));
}

std::shared_ptr<PumpHandle> spawn_background_pump(const support::Executor& executor, UniqueFd stream,
                                                  std::filesystem::path path, bool is_stderr) {
  auto handle = std::make_shared<PumpHandle>();
  support::spawn_named(executor, is_stderr ? "shell_stderr_pump" : "shell_stdout_pump",
                       pump_background_output(std::move(stream), std::move(path), is_stderr, handle));
  return handle;
}

std::shared_ptr<PumpHandle> spawn_foreground_pump(const support::Executor& executor, UniqueFd stream,
                                                  std::shared_ptr<OutputSwitch> output, bool is_stderr) {
  auto handle = std::make_shared<PumpHandle>();
  support::spawn_named(executor, is_stderr ? "shell_stderr_pump" : "shell_stdout_pump",
                       pump_foreground_output(std::move(stream), std::move(output), is_stderr, handle));
  return handle;
}

asio::awaitable<StreamCapture> await_pump(std::shared_ptr<PumpHandle> handle, std::chrono::steady_clock::duration grace) {
  auto capture = co_await await_pump_until(std::move(handle), std::chrono::steady_clock::now() + grace);
  co_return capture;
}

asio::awaitable<StreamCapture> await_pump_until(std::shared_ptr<PumpHandle> handle,
                                                std::chrono::steady_clock::time_point deadline) {
  // A pump that has ended already (its stream closed with the command) is not waited for.
  if (handle->done().is_cancelled()) co_return handle->capture();
  auto now = std::chrono::steady_clock::now();
  auto left = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
  auto ended = handle->done().cancelled();
  auto waited = co_await support::with_timeout(left, std::move(ended));
  if (!waited) {
    handle->stop();
    auto stopped = handle->done().cancelled();
    co_await std::move(stopped);
  }
  co_return handle->capture();
}

}  // namespace quorvane::tools::process
