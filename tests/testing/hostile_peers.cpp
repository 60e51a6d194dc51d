// The endless model stream and the /proc readings.
#include "testing/hostile_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/json/nlohmann.hpp"

namespace quorvane::testing {

// Streams one chunk over and over to loopback clients, and measures from /proc and the resource
// limits what a process holds meanwhile. The constructor binds a listener and starts an accepting
// thread, which gives each connection a thread of its own in serve(). Those threads share the
// atomics `stopping` and `written`, while `mutex` guards `first` and the list of connection
// threads. Sockets are polled 100 ms at a time so that `stopping` is soon noticed; the destructor
// sets it, then joins the acceptor before the connections. The process readings are free functions
// that share no state with the server.
struct EndlessStreamServer::Impl {
  std::string chunk;
  std::chrono::microseconds pause{0};
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> written{0};
  mutable std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> first;
  std::thread acceptor;
  std::vector<std::thread> connections;

  void serve(int fd) {
    // The request head and whatever body arrived with it; the rest is not needed.
    std::string seen;
    char buffer[65536];
    while (seen.find("\r\n\r\n") == std::string::npos && !stopping) {
      pollfd p{fd, POLLIN, 0};
      // A timeout and an interrupted poll both come back here, so `stopping` is looked at again at
      // least about every 100 ms.
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex);
      if (!first) first = std::chrono::steady_clock::now();
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    // A short send counts as a failure: the stream loop is then skipped and the connection closed.
    bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    while (ok && !stopping) {
      std::size_t done = 0;
      while (done < chunk.size() && !stopping) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        // POLLOUT promises only some room, and a blocking send of a large chunk could wait on a
        // client that stops reading, deaf to `stopping`. MSG_NOSIGNAL turns a departed client into
        // an error instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          ok = false;
          break;
        }
        done += static_cast<std::size_t>(n);
        // Counted per partial send, so a chunk cut off midway still adds the bytes the kernel
        // took; the response head is not included.
        written += static_cast<std::uint64_t>(n);
      }
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    ::close(fd);
  }
};

EndlessStreamServer::EndlessStreamServer(std::string chunk, std::chrono::microseconds pause)
    : impl_(std::make_unique<Impl>()) {
  impl_->chunk = std::move(chunk);
  impl_->pause = pause;
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one, which getsockname then writes back into
  // `addr`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 16) != 0 || ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("EndlessStreamServer: cannot listen");
  impl_->port = ntohs(addr.sin_port);
  // The thread holds a plain pointer to Impl, which stays valid because the destructor joins all
  // threads before `impl_` is released.
  impl_->acceptor = std::thread([impl = impl_.get()] {
    while (!impl->stopping) {
      pollfd p{impl->listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(impl->mutex);
      impl->connections.emplace_back([impl, fd] { impl->serve(fd); });
    }
  });
}

EndlessStreamServer::~EndlessStreamServer() {
  impl_->stopping = true;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  // With the acceptor joined the list can no longer grow. It is swapped out because serve() locks
  // the same mutex: joining while holding it could deadlock.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  for (auto& t : connections) t.join();
  ::close(impl_->listener);
}

std::string EndlessStreamServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::optional<std::chrono::steady_clock::time_point> EndlessStreamServer::first_request() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->first;
}

std::uint64_t EndlessStreamServer::bytes_written() const { return impl_->written.load(); }

// dump() escapes line breaks inside `text`, so the JSON stays on a single data line and a newline
// in the text cannot end the event early.
std::string openai_text_chunk(const std::string& text) {
  nlohmann::json chunk = {{"id", "chatcmpl-endless"},
                          {"object", "chat.completion.chunk"},
                          {"choices", nlohmann::json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

namespace {

// The key includes its colon. For "VmRSS:    1234 kB" the text after the key is parsed: stoull
// skips the blanks and stops at " kB", giving 1234 * 1024 = 1263616 bytes. A missing file, a
// missing line or a value without digits gives none.
std::optional<std::uint64_t> status_kib(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    try {
      return std::stoull(line.substr(key.size())) * 1024;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> resident_bytes(pid_t pid) { return status_kib(pid, "VmRSS:"); }

std::optional<std::uint64_t> peak_resident_bytes(pid_t pid) { return status_kib(pid, "VmHWM:"); }

// Reading the calling process's own count includes the descriptor that the directory iteration
// itself holds open. An error midway gives none, not a partial count.
std::optional<std::size_t> open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++count;
  if (ec) return std::nullopt;
  return count;
}

// `thread_` is the last member declared, so `stop_` and `peak_` are initialised before the thread
// uses them.
PeakResidentSampler::PeakResidentSampler(pid_t pid)
    : thread_([this, pid] {
        while (!stop_) {
          // This thread is the sole writer of `peak_`, so the separate load and store lose
          // nothing. Once the process can't be read, the peak stays as it was.
          if (auto rss = resident_bytes(pid)) peak_ = std::max<std::uint64_t>(peak_, *rss);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }) {}

PeakResidentSampler::~PeakResidentSampler() {
  stop_ = true;
  thread_.join();
}

std::optional<std::size_t> listen_queue_length(std::uint16_t port) {
  // Lines: "sl local_address rem_address st tx_queue:rx_queue ..."; a listener has state 0A
  // and its rx_queue is the accept queue.
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // Drops the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    auto colon = local.find(':');
    if (colon == std::string::npos || state != "0A") continue;
    // Ports are in hexadecimal: "0100007F:1F90" is port 8080. Likewise queues of
    // "00000000:00000003" give a length of 3.
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    auto split = queues.find(':');
    if (split == std::string::npos) continue;
    return static_cast<std::size_t>(std::stoul(queues.substr(split + 1), nullptr, 16));
  }
  return std::nullopt;
}

bool raise_descriptor_limit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    // Asks for no more than the hard limit. With soft 1024, hard 4096 and `wanted` 10000 the soft
    // limit becomes 4096 and the result is false; a soft limit already high enough is left alone.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(limit.rlim_max, wanted);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  }
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted;
}

}  // namespace quorvane::testing
