// Frame reading and writing over Asio stream descriptors, and the texts of the transport's
// and the peer's errors.
#include "extension_sdk/runtime/transport.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "support/async/cancel.hpp"
#include "support/async/sync.hpp"
#include "support/async/task.hpp"

namespace quorvane::extension_sdk {

namespace asio = boost::asio;

/// One direction: its descriptor, its buffer (reading only) and the lock that keeps whole
/// frames together.
struct S5rTransport::Half {
  Half(support::Executor executor, int fd) : stream(executor, fd) {}
  support::AsyncMutex mutex;
  asio::posix::stream_descriptor stream;
  std::array<char, 8192> buffer{};
  std::size_t pos = 0;
  std::size_t len = 0;
  bool broken = false;  // writing: a frame was cut off by the deadline (under `mutex`)
};

namespace {

constexpr std::size_t kMaxHeaderBytes = 32;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Half = S5rTransport::Half;

// An aborted task unwinds instead of reporting the abort as a transport failure.
void rethrow_abort(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

TransportError os_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return {TransportError::Kind::Os, base::os_error_text(ec.value())};
  return {TransportError::Kind::Os, ec.message()};
}

// Refills the read buffer; false at the end of the stream.
support::Awaitable<std::expected<bool, TransportError>> refill(std::shared_ptr<Half> half) {
  auto read = half->stream.async_read_some(asio::buffer(half->buffer), kTuple);
  auto [ec, n] = co_await std::move(read);
  rethrow_abort(ec);
  if (ec == asio::error::eof || (!ec && n == 0)) co_return false;
  if (ec) co_return std::unexpected(os_error(ec));
  half->pos = 0;
  half->len = n;
  co_return true;
}

// The length a header announces, or the text of why it announces none.
std::expected<std::uint64_t, TransportError> parse_header(std::string_view header) {
  if (!base::utf8_valid(header)) {
    std::size_t at = base::utf8_valid_up_to(header);
    return std::unexpected(TransportError{TransportError::Kind::Other,
                                          fmt::format("invalid frame header utf8: invalid utf-8 sequence from index {}", at)});
  }
  std::string_view text = base::trim_white_space(header);
  if (text.empty()) return std::unexpected(TransportError{TransportError::Kind::Other, "empty frame header"});
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (!all_digits || ec != std::errc{} || end != digits.data() + digits.size())
    return std::unexpected(TransportError{TransportError::Kind::Other, fmt::format("invalid frame header: {}", text)});
  return value;
}

support::Awaitable<std::expected<std::string, TransportError>> read_locked(std::shared_ptr<Half> half) {
  std::string header;
  for (;;) {
    if (half->pos == half->len) {
      auto more = co_await refill(half);
      if (!more) co_return std::unexpected(std::move(more.error()));
      if (!*more) co_return std::unexpected(TransportError{TransportError::Kind::UnexpectedEof, {}});
    }
    char c = half->buffer[half->pos++];
    if (c == '\n') break;
    header.push_back(c);
    if (header.size() > kMaxHeaderBytes)
      co_return std::unexpected(TransportError{TransportError::Kind::InvalidData, "frame header too long"});
  }
  auto length = parse_header(header);
  if (!length) co_return std::unexpected(std::move(length.error()));
  // Refused before anything of the payload is read or allocated.
  if (*length > kMaxFramePayload)
    co_return std::unexpected(
        TransportError{TransportError::Kind::Other, fmt::format("frame size {} exceeds max {}", *length, kMaxFramePayload)});
  std::string payload(static_cast<std::size_t>(*length), '\0');
  std::size_t have = std::min(payload.size(), half->len - half->pos);
  std::copy_n(half->buffer.data() + half->pos, have, payload.data());
  half->pos += have;
  if (have < payload.size()) {
    // The rest goes straight into the payload: exactly what the frame still holds.
    auto rest = asio::async_read(half->stream, asio::buffer(payload.data() + have, payload.size() - have), kTuple);
    auto [ec, n] = co_await std::move(rest);
    rethrow_abort(ec);
    if (ec == asio::error::eof) co_return std::unexpected(TransportError{TransportError::Kind::UnexpectedEof, "early eof"});
    if (ec) co_return std::unexpected(os_error(ec));
  }
  co_return payload;
}

}  // namespace

std::string TransportError::to_string() const {
  if (text.empty() && kind == Kind::UnexpectedEof) return "unexpected end of file";
  if (text.empty() && kind == Kind::WriteZero) return "failed to write whole buffer";
  return text;
}

S5rTransport::S5rTransport(support::Executor executor, int write_fd, int read_fd,
                           std::chrono::milliseconds write_deadline)
    : reader_(std::make_shared<Half>(executor, read_fd)),
      writer_(std::make_shared<Half>(executor, write_fd)),
      write_deadline_(write_deadline) {
  // A write to a process that has gone must fail with EPIPE, not end this program; the
  // program's entry point ignores SIGPIPE already, embedders may not have.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
}

S5rTransport::~S5rTransport() = default;

support::Awaitable<std::expected<std::string, TransportError>> S5rTransport::read_frame() {
  auto half = reader_;
  auto guard = co_await half->mutex.lock();
  auto frame = co_await read_locked(half);
  co_return frame;
}

support::Awaitable<std::expected<void, TransportError>> S5rTransport::write_frame(std::string payload) {
  auto half = writer_;
  const std::chrono::milliseconds deadline = write_deadline_;
  std::string frame = fmt::format("{}\n", payload.size());
  frame.append(payload);
  auto guard = co_await half->mutex.lock();
  const std::string broken_text = fmt::format("frame not taken within {} ms", deadline.count());
  if (half->broken) co_return std::unexpected(TransportError{TransportError::Kind::TimedOut, broken_text});
  auto write = asio::async_write(half->stream, asio::buffer(frame), kTuple);
  auto bounded = co_await support::with_timeout(deadline, std::move(write));
  if (!bounded) {
    // Part of the frame may be out: nothing written after it could be read as a frame.
    half->broken = true;
    co_return std::unexpected(TransportError{TransportError::Kind::TimedOut, broken_text});
  }
  auto [ec, n] = *bounded;
  rethrow_abort(ec);
  if (ec) co_return std::unexpected(os_error(ec));
  if (n != frame.size()) co_return std::unexpected(TransportError{TransportError::Kind::WriteZero, {}});
  co_return std::expected<void, TransportError>{};
}

std::shared_ptr<S5rTransport> new_stdio_transport(int child_stdin_fd, int child_stdout_fd) {
  return std::make_shared<S5rTransport>(support::detail::ambient_executor("new_stdio_transport"), child_stdin_fd,
                                        child_stdout_fd);
}

std::string PeerError::to_string() const {
  switch (kind) {
    case Kind::Transport: return text;
    case Kind::Closed: return "peer closed";
    case Kind::TimedOut: return "request timed out";
    case Kind::Payload: return fmt::format("payload error: {}", text);
  }
  return text;
}

}  // namespace quorvane::extension_sdk
