// The loopback HTTP(S) fake of the web tools' tests, on POSIX sockets and OpenSSL: an
// accept thread and one thread per connection, each reading one request and writing one
// answer before closing.
#include "testing/web_fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

#include "testing/temp_dir.hpp"

namespace quorvane::testing {

namespace {

// Runs a small HTTP/1.1 server on loopback, with or without TLS, whose answers come from the
// handler the test passes in. The constructor opens the listening socket and starts the accept
// thread, which gives each connection a thread of its own. That thread parses one request, records
// it, calls the handler and writes the answer. The request list and the thread list are shared
// between threads and guarded by one mutex. The destructor stops accepting first and then waits
// for the open connections.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string_view reason(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Reads and writes through TLS or the plain socket.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  long read(char* buf, int n) {
    if (ssl) return SSL_read(ssl, buf, n);
    return ::recv(fd, buf, n, 0);
  }
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // SSL_write takes an int length, so a TLS write is cut to 1 MiB and the loop sends the rest.
      // MSG_NOSIGNAL makes a plain send to a closed peer fail with an error instead of raising
      // SIGPIPE.
      long w = ssl ? SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)))
                   : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }
};

}  // namespace

std::filesystem::path WebFakeServer::ca_file() { return std::filesystem::path(data_dir()) / "web" / "ca.pem"; }

WebFakeServer::WebFakeServer(bool tls, Handler handler) : tls_(tls), handler_(std::move(handler)) {
  if (tls_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    auto dir = std::filesystem::path(data_dir()) / "web";
    if (SSL_CTX_use_certificate_chain_file(ctx, (dir / "server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (dir / "server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("web fake: cannot load the test certificate");
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("web fake: cannot listen");
  }
  // The port in addr was left at 0, so the system chose a free one at bind, and getsockname reads
  // it back.
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because serve and handle use the listening socket and the TLS context set above.
  acceptor_ = std::thread([this] { serve(); });
}

WebFakeServer::~WebFakeServer() {
  // The order matters. Joining the accept thread first means no worker can be added afterwards and
  // the listening descriptor is closed with no thread still polling it.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    // The threads are moved out under the lock but joined without it, since a worker takes the
    // same mutex to record its request and would otherwise deadlock with the join.
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  // Freed after the joins because workers create their SSL objects from this context.
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::vector<WebRequest> WebFakeServer::requests() {
  // Returns a copy, so the caller can look at it while workers go on adding requests.
  std::lock_guard lock(mutex_);
  return requests_;
}

void WebFakeServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Wakes at least every 100 ms, so the loop sees stopping_ even when nobody connects.
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

void WebFakeServer::handle(int fd) {
  // Each receive gives up after ten seconds, so a silent client cannot hold up the join in the
  // destructor for good.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Conn conn{fd};
  if (tls_) {
    conn.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(conn.ssl, fd);
    if (SSL_accept(conn.ssl) != 1) {
      SSL_free(conn.ssl);
      ::close(fd);
      return;
    }
  }
  std::string data;
  char buf[16384];
  std::size_t head_end = std::string::npos;
  // Reads until the blank line that ends the headers. If the client closes or times out before
  // that, nothing is recorded and no answer is sent.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    long n = conn.read(buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (head_end != std::string::npos) {
    WebRequest req;
    std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // A request without headers has no line break in head, so pos starts at the end and the loop
    // is skipped.
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Lower-case keys let the content-length lookup below match any spelling. For a repeated
        // header, emplace keeps the first value.
        req.headers.emplace(lower(line.substr(0, colon)), value);
      }
      if (e == std::string::npos) break;
      pos = e + 2;
    }
    // The last read may have gone past the headers, so the body begins with what is already in
    // data.
    std::string body = data.substr(head_end + 4);
    std::size_t want = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
    while (body.size() < want) {
      long n = conn.read(buf, sizeof buf);
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
    req.body = body;
    {
      // Recorded before the answer is written, so a client that has its answer can rely on its
      // request being listed. The lock ends before the handler runs, so handlers of several
      // connections may run at once.
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    WebResponse res = handler_(req);
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + std::string(reason(res.status)) + "\r\n";
    for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
    if (!res.close_delimited) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (conn.write_all(out)) conn.write_all(res.body);
  }
  if (conn.ssl) {
    // Sends the TLS close notice, which lets the client tell a finished body from a cut one when
    // no length was sent.
    SSL_shutdown(conn.ssl);
    SSL_free(conn.ssl);
  }
  ::close(fd);
}

}  // namespace quorvane::testing
