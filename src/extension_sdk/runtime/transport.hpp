// The framed transport of s5r over a pair of pipes (or any pair of stream descriptors): each
// frame is the payload length in decimal ASCII, one line feed, then exactly that many payload
// bytes, back to back. The reader is lenient about the header (at most 32 bytes, white space
// around it, a leading '+', leading zeros) and refuses any frame above 8 MiB before reading
// its payload; the writer always puts the plain length. Each direction has its own 8 KiB
// buffer behind its own async mutex, so frames never interleave and the two directions never
// wait for each other.
//
// Also `PeerError`, the error of everything built on the transport (the peer, the loader).
#pragma once

#include "support/async/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace quorvane::extension_sdk {

/// The largest payload a reader accepts (8388608 bytes; one more is refused).
inline constexpr std::size_t kMaxFramePayload = 8 * 1024 * 1024;

/// How long writing one frame may take. The other side reads what it is sent while it waits
/// for it (calls into it go one at a time), so a frame that stays unread this long means a
/// process that has stopped reading: the write is given up and the stream is left broken.
inline constexpr std::chrono::milliseconds kFrameWriteDeadline{10000};

/// A failed frame read or write: what kind of failure and, for the frame-level ones, a text.
struct TransportError {
  enum class Kind {
    UnexpectedEof,  ///< the stream ended before a frame was complete
    InvalidData,    ///< a header longer than 32 bytes
    Other,          ///< a header that is not a length, or a length above the limit
    Os,             ///< the pipe itself failed
    WriteZero,      ///< a write that accepted no bytes
    TimedOut,       ///< a frame not taken within the write deadline (the stream is broken since)
  };
  Kind kind = Kind::Other;
  std::string text;

  /// The text, or "unexpected end of file" for an end of stream without one.
  std::string to_string() const;
  bool operator==(const TransportError&) const = default;
};

/// The two halves of one process's standard streams, framed. Shared by its users; the
/// descriptors close when the last holder lets go.
class S5rTransport {
 public:
  /// Takes ownership of `write_fd` (the child's standard input) and `read_fd` (its standard
  /// output); both must be stream descriptors (pipes, sockets). Runs on `executor`.
  S5rTransport(support::Executor executor, int write_fd, int read_fd,
               std::chrono::milliseconds write_deadline = kFrameWriteDeadline);
  ~S5rTransport();
  S5rTransport(const S5rTransport&) = delete;
  S5rTransport& operator=(const S5rTransport&) = delete;

  /// The payload of the next frame (exactly its length), or why it could not be read. A read
  /// that is abandoned half way leaves the stream inside a frame.
  support::Awaitable<std::expected<std::string, TransportError>> read_frame();

  /// Writes `payload` as one whole frame and flushes it to the descriptor, within the write
  /// deadline; after a write that passed it every later write fails at once.
  support::Awaitable<std::expected<void, TransportError>> write_frame(std::string payload);

  struct Half;

 private:
  std::shared_ptr<Half> reader_;
  std::shared_ptr<Half> writer_;
  std::chrono::milliseconds write_deadline_;
};

/// A transport over the child's standard input (written) and output (read), on the ambient
/// runtime; takes ownership of both descriptors.
std::shared_ptr<S5rTransport> new_stdio_transport(int child_stdin_fd, int child_stdout_fd);

/// The error of every peer operation and of the loader's handshake wait.
struct PeerError {
  enum class Kind {
    Transport,  ///< a message could not be encoded or its frame written (the text says which)
    Closed,     ///< "peer closed"
    TimedOut,   ///< "request timed out"
    Payload,    ///< "payload error: {}": the other side answered with a failure
  };
  Kind kind = Kind::Closed;
  std::string text;

  static PeerError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static PeerError closed() { return {Kind::Closed, {}}; }
  static PeerError timed_out() { return {Kind::TimedOut, {}}; }
  static PeerError payload(std::string text) { return {Kind::Payload, std::move(text)}; }

  /// The display text: the text, "peer closed", "request timed out", "payload error: {}".
  std::string to_string() const;
  bool operator==(const PeerError&) const = default;
};

}  // namespace quorvane::extension_sdk
