// `quorvane server` against hostile clients and a hostile home: huge unauthorised bodies,
// heads that never end, trickling bodies, oversized heads, a FIFO planted as run.json and a
// linked `.quorvane`. Memory and descriptors are read from /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/exec_fixture.hpp"
#include "cli/server_fixture.hpp"
#include "core/json/nlohmann.hpp"
#include "testing/eventually.hpp"
#include "testing/hostile_peers.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

// How long a request sent right behind a flood of thousands of connections may wait: a
// second, with room for a loaded machine, and more for a sanitised build. There every
// connection costs several times as much, and more again when the server's threads contend
// on a busy machine: up to 2 ms a connection, some 8 s for the 4000 that the listen queue
// can hold ahead of the request. A server that left the flood to its head deadline (10 s,
// one cap of 1024 connections at a time) would take 30 s and more.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kBehindTheFlood = 20s;
#else
constexpr auto kBehindTheFlood = 3s;
#endif

// A plain loopback socket to `port` (blocking), or -1.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes or `limit` passes; what arrived and whether it closed.
std::pair<std::string, bool> read_until_closed(int fd, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {got, true};
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return {got, false};
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.configure("openai_chat");
    fx.start();
  }
  void TearDown() override {
    if (fx.server) fx.stop();
  }
  pid_t pid() const { return fx.server->pid(); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(fx.port); }

  // GET /api/sessions with the token on a fresh connection; how long the answer took. A
  // request left unanswered fails the test here rather than unwinding past the threads the
  // test still runs.
  std::chrono::milliseconds timed_list() {
    auto started = std::chrono::steady_clock::now();
    HttpReply reply;
    try {
      reply = fx.call("GET", "/api/sessions");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no answer: " << e.what();
    }
    EXPECT_EQ(reply.status, 200u);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  }

  ServerFixture fx;
};

// An unauthenticated request is answered 401 from its head and its connection closed; its
// body is never kept, so forty 31 MiB bodies leave the server's memory where it was.
TEST_F(HostileClients, UnauthorisedBodiesAreRefusedFromTheHeadAndNeverKept) {
  auto before = resident_bytes(pid()).value_or(0);
  std::uint64_t peak = 0;
  {
    PeakResidentSampler sampler(pid());
    std::vector<std::future<std::string>> posts;
    const std::string body(31 * kMiB, 'a');
    for (int i = 0; i < 40; ++i) {
      posts.push_back(std::async(std::launch::async, [&] {
        int fd = connect_to(port());
        if (fd < 0) return std::string("no connection");
        send_all(fd, "POST /api/sessions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n");
        // The answer comes from the head alone, before any of the body is sent.
        auto [got, closed] = read_until_closed(fd, 2000ms);
        send_all(fd, body);  // may fail once the server has closed
        ::close(fd);
        return got.substr(0, 12);
      }));
    }
    for (auto& post : posts) EXPECT_EQ(post.get(), "HTTP/1.1 401");
    peak = sampler.peak();
  }
  EXPECT_LT(peak, before + 150 * kMiB) << "before " << before / kMiB << " MiB, peak " << peak / kMiB << " MiB";

  // The refusal comes at once, before the body, and the connection is closed after it.
  int fd = connect_to(port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "POST /api/sessions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 1000000\r\n\r\n{"));
  auto [got, closed] = read_until_closed(fd, 10000ms);
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 401")) << got;
  EXPECT_NE(got.find("Invalid or missing auth token"), std::string::npos);
  EXPECT_TRUE(closed);
  EXPECT_LT(timed_list(), 1000ms);
}

// Thousands of connections that never finish their heads and hundreds of trickling bodies
// take neither all descriptors nor the server's attention: an authorised request is still
// answered within a second, and the slow ones are closed by their deadlines.
TEST_F(HostileClients, HalfOpenConnectionsAndTricklingBodiesDoNotStarveTheServer) {
  constexpr std::size_t kHalfOpen = 5000;
  constexpr std::size_t kTrickling = 200;
  if (!raise_descriptor_limit(kHalfOpen + kTrickling + 256)) GTEST_SKIP() << "descriptor limit too low";
  const auto baseline_fds = open_descriptors(pid()).value_or(0);

  std::vector<int> half_open;
  for (std::size_t i = 0; i < kHalfOpen; ++i) {
    int fd = connect_to(port());
    if (fd < 0) break;
    send_all(fd, "GET /api/sessions HTTP/1.1\r\nHost: x\r\n");
    half_open.push_back(fd);
  }
  EXPECT_EQ(half_open.size(), kHalfOpen);
  std::vector<int> trickling;
  const std::string head = "POST /api/sessions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                           std::string(kTestToken) + "\r\nContent-Type: application/json\r\n";
  for (std::size_t i = 0; i < kTrickling; ++i) {
    int fd = connect_to(port());
    if (fd < 0) break;
    // Half of them declare a length, half stream chunks that never end.
    send_all(fd, head + (i % 2 == 0 ? "Content-Length: 100000\r\n\r\n{" : "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n"));
    trickling.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (std::size_t i = 0; i < trickling.size(); ++i) send_all(trickling[i], i % 2 == 0 ? " " : "1\r\n \r\n");
      std::this_thread::sleep_for(500ms);
    }
  });

  // A request right behind the flood in the listen queue: the server turns the connections
  // that never send a head over as fast as it accepts them, instead of closing one and
  // waiting for it before it takes the next.
  auto behind = timed_list();
  EXPECT_LT(behind, kBehindTheFlood) << "answered " << behind.count() << " ms after the flood";

  // Once the flood has been taken in (the server holds its cap of connections), an
  // authorised request is answered at once.
  EXPECT_TRUE(eventually([&] { return listen_queue_length(port()).value_or(0) == 0; }, 60s));
  for (int i = 0; i < 3; ++i) EXPECT_LT(timed_list(), 1000ms) << "try " << i;
  auto fds = open_descriptors(pid()).value_or(0);
  EXPECT_LT(fds, baseline_fds + 1100) << "baseline " << baseline_fds;

  // Heads that never end and bodies that trickle are closed by their deadlines.
  EXPECT_TRUE(eventually([&] { return open_descriptors(pid()).value_or(0) < baseline_fds + 50; }, 60s))
      << open_descriptors(pid()).value_or(0) << " open, baseline " << baseline_fds;
  stop = true;
  trickle.join();
  for (int fd : half_open) ::close(fd);
  for (int fd : trickling) ::close(fd);
  EXPECT_LT(timed_list(), 1000ms);
}

// Oversized heads and targets are answered, not dropped.
TEST_F(HostileClients, OversizedHeadsAndTargetsAreAnswered431And414) {
  const std::string auth = "Authorization: Bearer " + std::string(kTestToken) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  std::vector<Case> cases = {
      {"long header", "GET /api/sessions HTTP/1.1\r\nHost: x\r\n" + auth + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"many headers", "GET /api/sessions HTTP/1.1\r\nHost: x\r\n" + [] {
         std::string many;
         for (int i = 0; i < 8000; ++i) many += "X-" + std::to_string(i) + ": yes\r\n";
         return many;
       }() + "\r\n", "HTTP/1.1 431"},
      {"long query", "GET /api/sessions?cursor=" + std::string(10000, '1') + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n",
       "HTTP/1.1 414"},
      {"request line past the head limit", "GET /api/" + std::string(70000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    send_all(fd, c.request);
    auto [got, closed] = read_until_closed(fd, 10000ms);
    ::close(fd);
    EXPECT_TRUE(got.starts_with(c.status)) << got.substr(0, 200);
    EXPECT_TRUE(closed);
  }
  EXPECT_LT(timed_list(), 1000ms);
}

// The open descriptors of process `pid`: number and what each refers to ("socket:[...]",
// a path, ...).
std::map<int, std::string> descriptors(pid_t pid) {
  std::map<int, std::string> open;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec);
    open.emplace(std::stoi(it->path().filename().string()), link_ec ? std::string() : target.string());
  }
  return open;
}

// The sockets among `open`.
std::set<std::string> sockets(const std::map<int, std::string>& open) {
  std::set<std::string> found;
  for (const auto& [fd, target] : open)
    if (target.starts_with("socket:")) found.insert(target);
  return found;
}

// The lowest descriptor number that process `pid` has free: a descriptor limit of this
// number leaves it none.
int lowest_free_descriptor(pid_t pid) {
  auto used = descriptors(pid);
  int free = 0;
  while (used.contains(free)) ++free;
  return free;
}

// A server out of descriptors fails every accept while connections wait; it says so at most
// once a second (not at each retry), lives through it, and takes the waiting connections
// once it has descriptors again.
TEST(HostileClientsAcceptErrors, FailingAcceptsAreLoggedAtMostOnceASecond) {
  ServerFixture fx;
  fx.configure("openai_chat");
  fx.start({{"QUORVANE_LOG", "warn"}});
  const pid_t pid = fx.server->pid();
  const auto port = static_cast<std::uint16_t>(fx.port);

  // The server is still starting for a moment after it wrote run.json, and the sanitised
  // build checks each dynamic type it meets for the first time by reading memory through a
  // pipe: without descriptors that check fails, is taken for a fault and ends the process.
  // So one request is served first (the start is over, the code that serves has run), and
  // the limit is lowered once the server's end of it is closed: no descriptor is freed
  // afterwards to let a waiting connection in early.
  const auto before = sockets(descriptors(pid));
  ASSERT_EQ(fx.call("GET", "/api/sessions").status, 200u);
  ASSERT_TRUE(eventually(
      [&] {
        auto now = sockets(descriptors(pid));
        return std::includes(before.begin(), before.end(), now.begin(), now.end());
      },
      10s));

  rlimit normal{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &normal), 0);
  rlimit none_left = normal;
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor(pid));
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &none_left, nullptr), 0);
  const auto lowered = std::chrono::steady_clock::now();
  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i) {
    int fd = connect_to(port);
    if (fd >= 0) waiting.push_back(fd);
  }
  ASSERT_FALSE(waiting.empty());
  std::this_thread::sleep_for(3s);
  // None was taken in while the server had no descriptor to take it with.
  const auto queued = listen_queue_length(port);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &normal, nullptr), 0);
  const auto failing_for = std::chrono::duration<double>(std::chrono::steady_clock::now() - lowered).count();

  // A connection that waited through the failures is served now.
  const bool sent = send_all(waiting[0], "GET /api/sessions HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                                             std::string(kTestToken) + "\r\n\r\n");
  auto [got, closed] = read_until_closed(waiting[0], 10000ms);
  for (int fd : waiting) ::close(fd);

  // Stopped by its shutdown route; one that died is waited for, to show what it printed.
  ProgramResult result;
  std::optional<std::string> no_shutdown;
  try {
    result = fx.stop();
  } catch (const std::exception& e) {
    no_shutdown = e.what();
    result = fx.server->wait();
  }
  // The sanitised build checks a dynamic type it has not met lately by reading memory through
  // a pipe; without a descriptor it cannot make one, takes the check for a fault and ends the
  // process, in whatever thread met the type (a thread starting, say). A server ended so says
  // nothing about how it handles running out of descriptors.
  if (result.status != 0 && result.err.find("<memory cannot be printed>") != std::string::npos &&
      result.err.find("runtime error: member call on address") != std::string::npos)
    GTEST_SKIP() << "the sanitizer could not check a type without descriptors:\n" << result.err;
  EXPECT_FALSE(no_shutdown) << "no shutdown: " << no_shutdown.value_or("");
  EXPECT_EQ(queued, waiting.size());
  EXPECT_TRUE(sent) << result.err;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200) << "\n" << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  std::size_t lines = 0;
  for (auto at = result.err.find("failed to accept connection"); at != std::string::npos;
       at = result.err.find("failed to accept connection", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u) << "the accepts never failed:\n" << result.err;
  // One line when the failures start, then at most one a second.
  EXPECT_LE(lines, static_cast<std::size_t>(failing_for) + 2) << result.err;
}

// Withdrawing run.json never blocks on what was planted under its name.
TEST(HostileHome, AFifoPlantedAsTheRunFileDoesNotHoldUpTheShutdown) {
  ServerFixture fx;
  fx.configure("openai_chat");
  fx.start();
  const auto run_file = fx.home / ".quorvane/run.json";
  std::filesystem::remove(run_file);
  ASSERT_EQ(::mkfifo(run_file.c_str(), 0600), 0);
  auto started = std::chrono::steady_clock::now();
  auto result = fx.stop();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  struct stat st {};
  ASSERT_EQ(::lstat(run_file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A `.quorvane` that is a symbolic link is left as it is: its target's mode is not changed.
TEST(HostileHome, ALinkedQuorvaneDirectoryKeepsItsTargetsMode) {
  ServerFixture fx;
  TempDir elsewhere;
  const auto target = elsewhere.path() / "shared";
  std::filesystem::create_directories(target);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  std::filesystem::create_directory_symlink(target, fx.home / ".quorvane");
  fx.configure("openai_chat");
  fx.start();
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((target / "run.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto result = fx.stop();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(target / "run.json"));
}

}  // namespace
}  // namespace quorvane::testing
