// The output pumps of shell commands: one task per standard stream that either captures
// the stream in memory (a foreground command, until it is moved to the background) or
// appends it to the background shell's output file, each stream capped at 512 KiB, with
// the standard-error separator and the truncation marker. Also the one append primitive of
// output files (`append_to_output_file`), used for the footer as well.
#pragma once

#include "tools/process/child_process.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/async/cancel.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::tools::process {

/// Bytes kept per stream, in memory and in the output file.
inline constexpr std::uint64_t kMaxCaptureBytes = 524288;
/// Read size of a pump.
inline constexpr std::size_t kPumpReadSize = 8192;
/// Read size of a foreground pump whose capture is full.
inline constexpr std::size_t kPumpDrainReadSize = 65536;
/// Written once before the first byte of standard error in an output file.
inline constexpr std::string_view kStderrSeparator = "\n--- STDERR ---\n";
/// How long the pumps may go on after the command itself has exited; a descendant that
/// keeps the pipes open does not hold the call or the background shell beyond it.
inline constexpr std::chrono::seconds kPumpGrace{2};

/// The truncation marker of an output file: "\n[output truncated at 524288 bytes per stream]\n".
std::string truncation_marker();

/// What a foreground pump collected from its stream.
struct StreamCapture {
  /// The captured prefix, decoded as UTF-8 with replacement, at most 524288 bytes of input.
  std::string text;
  /// Every byte read from the stream.
  std::uint64_t total_bytes = 0;
  /// Whether the capture was cut.
  bool truncated = false;
};

/// The switch of a foreground command's pumps from memory to its output file.
class OutputSwitch {
 public:
  /// Publishes the output file; the pumps copy their capture there and go on appending.
  void publish(std::filesystem::path path);
  /// Cancels `token` once a path is published (at once when one is).
  void interrupt_on_publish(support::CancellationToken token);
  /// The published path, if any.
  std::optional<std::filesystem::path> path() const;
  /// Fired once a path has been published.
  const support::CancellationToken& published() const { return published_; }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
  std::vector<support::CancellationToken> interrupts_;
  support::CancellationToken published_;
};

/// The shared state of one running pump: its end, a request to stop, and its capture.
class PumpHandle {
 public:
  /// Fired when the pump has ended.
  const support::CancellationToken& done() const { return done_; }
  /// Asks the pump to stop reading (its capture so far is kept).
  void stop() { stop_.cancel(); }
  /// Fired by `stop`.
  const support::CancellationToken& stop_requested() const { return stop_; }
  /// Stores the capture and marks the pump ended.
  void finish(StreamCapture capture);
  /// Marks the pump ended, keeping whatever capture it stored.
  void mark_done() { done_.cancel(); }
  /// The capture once the pump has ended (empty for a background pump).
  StreamCapture capture() const;

 private:
  support::CancellationToken done_;
  support::CancellationToken stop_;
  mutable std::mutex mutex_;
  StreamCapture capture_;
};

/// Appends `bytes` to `path` on the blocking pool (creating the file 0600); the error is the
/// operating system's text.
boost::asio::awaitable<std::expected<void, std::string>> append_to_output_file(std::filesystem::path path,
                                                                                std::string bytes);

/// Appends synchronously (for code already on the blocking pool).
std::expected<void, std::string> append_to_output_file_sync(const std::filesystem::path& path, std::string_view bytes);

/// Reads one stream into the output file until it ends (or `handle` asks it to stop).
boost::asio::awaitable<void> pump_background_output(UniqueFd stream, std::filesystem::path path, bool is_stderr,
                                                    std::shared_ptr<PumpHandle> handle);

/// Captures one stream in memory, switching to the output file once `output` publishes it;
/// stores its `StreamCapture` in `handle` when the stream ends (or it is asked to stop).
boost::asio::awaitable<void> pump_foreground_output(UniqueFd stream, std::shared_ptr<OutputSwitch> output,
                                                    bool is_stderr, std::shared_ptr<PumpHandle> handle);

/// Starts a pump as a task on `executor` and returns its handle.
std::shared_ptr<PumpHandle> spawn_background_pump(const support::Executor& executor, UniqueFd stream,
                                                  std::filesystem::path path, bool is_stderr);

/// Starts a foreground pump as a task on `executor` and returns its handle.
std::shared_ptr<PumpHandle> spawn_foreground_pump(const support::Executor& executor, UniqueFd stream,
                                                  std::shared_ptr<OutputSwitch> output, bool is_stderr);

/// Waits for a pump to end; after `grace` it is told to stop and waited for once more.
boost::asio::awaitable<StreamCapture> await_pump(std::shared_ptr<PumpHandle> handle,
                                                 std::chrono::steady_clock::duration grace = kPumpGrace);

/// Waits for a pump to end until `deadline`; then it is told to stop and waited for once more.
boost::asio::awaitable<StreamCapture> await_pump_until(std::shared_ptr<PumpHandle> handle,
                                                       std::chrono::steady_clock::time_point deadline);

}  // namespace quorvane::tools::process
