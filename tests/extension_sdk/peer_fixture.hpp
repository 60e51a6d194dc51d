// A peer under test over a socket pair: the peer on one end, and on the other either a
// second peer or a raw framed transport through which a test writes and reads exact frames.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "extension_sdk/runtime/peer.hpp"
#include "support/async.hpp"

/// ASSERT_TRUE / ASSERT_FALSE for the body of a test coroutine (gtest's return cannot be used there).
#define CO_ASSERT_TRUE(c)                               \
  do {                                                  \
    if (!(c)) {                                         \
      ADD_FAILURE() << "assertion failed: " #c;         \
      co_return;                                        \
    }                                                   \
  } while (0)
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))

namespace quorvane::extension_sdk::testing {

using namespace std::chrono_literals;
using support::Awaitable;

/// Two connected stream ends, each as (write fd, read fd) of its own.
struct SocketPair {
  int a_write = -1, a_read = -1, b_write = -1, b_read = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a_write = fds[0];
    a_read = ::dup(fds[0]);
    b_write = fds[1];
    b_read = ::dup(fds[1]);
  }
};

/// Polls `condition` on the runtime for up to two seconds.
inline Awaitable<bool> eventually(std::function<bool()> condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) co_return true;
    co_await support::sleep_for(1ms);
  }
  co_return condition();
}

class PeerTest : public ::testing::Test {
 protected:
  support::Runtime runtime{4};
  SocketPair pair;

  /// The peer under test on end A (read loop not started).
  std::shared_ptr<S5rPeer> make_peer(PeerOptions options = {}) {
    auto transport = std::make_shared<S5rTransport>(runtime.executor(), pair.a_write, pair.a_read);
    return S5rPeer::create(std::move(transport), options);
  }
  /// A second peer on end B.
  std::shared_ptr<S5rPeer> make_other_peer() {
    auto transport = std::make_shared<S5rTransport>(runtime.executor(), pair.b_write, pair.b_read);
    return S5rPeer::create(std::move(transport));
  }
  /// End B as a raw framed transport.
  std::shared_ptr<S5rTransport> make_raw() {
    return std::make_shared<S5rTransport>(runtime.executor(), pair.b_write, pair.b_read);
  }
};

/// Writes bytes straight to a descriptor (frames that a writer of this system never makes).
inline void write_raw(int fd, std::string_view bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

/// Reads the next frame from `raw` as a message, failing the test on anything else.
inline Awaitable<WireMessage> next_message(std::shared_ptr<S5rTransport> raw) {
  auto frame = co_await raw->read_frame();
  EXPECT_TRUE(frame.has_value()) << (frame ? "" : frame.error().to_string());
  if (!frame) co_return WireMessage(CancelMsg{"<no frame>"});
  auto message = deserialize_wire_message(*frame);
  EXPECT_TRUE(message.has_value()) << *frame;
  if (!message) co_return WireMessage(CancelMsg{"<not a message>"});
  co_return std::move(*message);
}

/// Writes one message to `raw`.
inline Awaitable<void> put(std::shared_ptr<S5rTransport> raw, WireMessage message) {
  auto written = co_await raw->write_frame(serialize_wire_message(message));
  EXPECT_TRUE(written.has_value());
}

}  // namespace quorvane::extension_sdk::testing
