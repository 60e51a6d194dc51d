// A small HTTP(S) server on loopback for the web tools' tests: TLS with the test CA's
// server certificate (names fetch.quorvane.test, www.fetch.quorvane.test,
// other.quorvane.test, search.quorvane.test) or plain HTTP, one request per connection,
// answers made by a handler from the recorded request.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

/// One request as received.
struct WebRequest {
  std::string method;
  /// The request target ("/path?query").
  std::string target;
  /// Header names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
};

/// One answer.
struct WebResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Sends no Content-Length and ends the body by closing the connection.
  bool close_delimited = false;
};

class WebFakeServer {
 public:
  using Handler = std::function<WebResponse(const WebRequest&)>;
  /// Starts listening on 127.0.0.1 on a free port.
  WebFakeServer(bool tls, Handler handler);
  ~WebFakeServer();
  WebFakeServer(const WebFakeServer&) = delete;
  WebFakeServer& operator=(const WebFakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<WebRequest> requests();

  /// The test CA's certificate file.
  static std::filesystem::path ca_file();

 private:
  void serve();
  void handle(int fd);

  bool tls_;
  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  void* ssl_ctx_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<WebRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace quorvane::testing
