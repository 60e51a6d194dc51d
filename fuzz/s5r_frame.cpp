// Fuzz harness of the s5r frame reader: the input arrives on a socket as an extension would
// send it, and frames are read until the reader stops. No frame is above the payload limit,
// the frames never hold more than was sent, and each one written again by the frame writer
// reads back the same.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "extension_sdk/runtime/transport.hpp"
#include "fuzz_check.hpp"
#include "support/async/runtime.hpp"
#include "support/async/task.hpp"

namespace {

using namespace quorvane;

// Reads frames from `transport` until it fails (the end of the input included).
support::Awaitable<std::vector<std::string>> read_all(std::shared_ptr<extension_sdk::S5rTransport> transport) {
  std::vector<std::string> frames;
  for (;;) {
    auto reading = transport->read_frame();
    auto frame = co_await std::move(reading);
    if (!frame) co_return frames;
    frames.push_back(std::move(*frame));
  }
}

// Writes `frames` through one transport while they are read back through another.
support::Awaitable<std::vector<std::string>> round_trip(std::shared_ptr<extension_sdk::S5rTransport> writer,
                                                        std::shared_ptr<extension_sdk::S5rTransport> reader,
                                                        std::vector<std::string> frames) {
  const std::size_t count = frames.size();
  auto write_all = [](std::shared_ptr<extension_sdk::S5rTransport> writer,
                      std::vector<std::string> frames) -> support::Awaitable<void> {
    for (auto& frame : frames) {
      auto writing = writer->write_frame(std::move(frame));
      auto written = co_await std::move(writing);
      if (!written) co_return;
    }
  };
  auto writing = support::spawn_named("frame_writer", write_all(writer, std::move(frames)));
  std::vector<std::string> back;
  while (back.size() < count) {
    auto reading = reader->read_frame();
    auto read = co_await std::move(reading);
    if (!read) break;
    back.push_back(std::move(*read));
  }
  auto joining = writing.join();
  co_await std::move(joining);
  co_return back;
}

support::Runtime& runtime() {
  static support::Runtime shared(1);
  return shared;
}

// A connected pair; the first end is written, the second read.
std::pair<int, int> socket_pair() {
  int fds[2];
  fuzz::require(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
  return {fds[0], fds[1]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  auto [sender, receiver] = socket_pair();
  std::thread feeding([sender = sender, input] {
    std::size_t at = 0;
    while (at < input.size()) {
      ssize_t n = ::write(sender, input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(sender);
  });
  // The transport owns the descriptors it is given: the read end, and a spare for writing.
  auto transport = std::make_shared<extension_sdk::S5rTransport>(runtime().executor(), ::dup(receiver), receiver);
  std::vector<std::string> frames = runtime().block_on(read_all(transport));
  feeding.join();
  transport.reset();

  std::size_t held = 0;
  for (const auto& frame : frames) {
    fuzz::require(frame.size() <= extension_sdk::kMaxFramePayload, "a frame above the payload limit was read");
    held += frame.size() + 2;  // at least one digit and the line feed
  }
  fuzz::require(held <= input.size(), "the frames hold more than was sent", input);

  auto [to, from] = socket_pair();
  auto writer = std::make_shared<extension_sdk::S5rTransport>(runtime().executor(), to, ::dup(to));
  auto reader = std::make_shared<extension_sdk::S5rTransport>(runtime().executor(), ::dup(from), from);
  std::vector<std::string> back = runtime().block_on(round_trip(writer, reader, frames));
  fuzz::require(back == frames, "a frame written again reads back otherwise", input);
  return 0;
}
