// Small hostile peers for tests of the limits against peers: a model server whose streamed
// reply never ends, and the process readings (resident memory, open descriptors) that show
// whether a peer made a process grow.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quorvane::testing {

/// A loopback model server that answers every request with a 200 event stream (ended by
/// closing the connection) in which `chunk` is written again and again, as fast as the
/// client reads it (after `pause`, when set), until the client goes or the server is
/// destroyed. It never sends the provider's end of reply.
class EndlessStreamServer {
 public:
  explicit EndlessStreamServer(std::string chunk, std::chrono::microseconds pause = std::chrono::microseconds(0));
  ~EndlessStreamServer();
  EndlessStreamServer(const EndlessStreamServer&) = delete;
  EndlessStreamServer& operator=(const EndlessStreamServer&) = delete;

  /// "http://127.0.0.1:<port>".
  std::string base_url() const;
  /// When the first request's head arrived, if one did.
  std::optional<std::chrono::steady_clock::time_point> first_request() const;
  /// Bytes of stream written so far, over all connections.
  std::uint64_t bytes_written() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// A Chat Completions chunk ("data: {...}\n\n") carrying `text` as content.
std::string openai_text_chunk(const std::string& text);

/// The resident set of process `pid` in bytes (VmRSS), none when it cannot be read.
std::optional<std::uint64_t> resident_bytes(pid_t pid);
/// The peak resident set of process `pid` in bytes (VmHWM), none when it cannot be read.
std::optional<std::uint64_t> peak_resident_bytes(pid_t pid);
/// The number of open descriptors of process `pid` (entries of /proc/<pid>/fd).
std::optional<std::size_t> open_descriptors(pid_t pid);

/// Samples the resident set of process `pid` every 20 ms while it lives; the largest value
/// seen (VmHWM would also count what the process held before the sampling began).
class PeakResidentSampler {
 public:
  explicit PeakResidentSampler(pid_t pid);
  ~PeakResidentSampler();
  PeakResidentSampler(const PeakResidentSampler&) = delete;
  PeakResidentSampler& operator=(const PeakResidentSampler&) = delete;
  std::uint64_t peak() const { return peak_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::thread thread_;
};

/// The connections waiting to be accepted on the loopback listener of `port` (from
/// /proc/net/tcp), none when no such listener is found.
std::optional<std::size_t> listen_queue_length(std::uint16_t port);

/// Raises this process's soft descriptor limit to at least `wanted` (within the hard
/// limit); whether the limit now allows `wanted`.
bool raise_descriptor_limit(std::size_t wanted);

}  // namespace quorvane::testing
