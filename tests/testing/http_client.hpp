// A small blocking HTTP/1.1 client for tests of the local HTTP API: one request per call on
// a fresh connection, or several on one kept-alive connection, with full control over the
// headers sent (repeated headers included).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {

/// A reply as received.
struct HttpReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// The first value of header `name` (case-insensitive).
  std::optional<std::string> header(const std::string& name) const;
};

/// A request to send.
struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

/// One open connection to 127.0.0.1:`port`.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port);
  ~HttpConnection();
  /// Sends `call` and reads the whole reply; throws on a connection failure.
  HttpReply send(const HttpCall& call);
  /// Writes raw bytes.
  void write_raw(const std::string& bytes);
  /// Reads until the peer closes (or `max` bytes); returns what came.
  std::string read_until_close(std::size_t max = 1 << 20);
  /// Reads at least until `needle` appears (or the peer closes); returns all read so far.
  std::string read_until(const std::string& needle);
  /// Closes the connection.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// `call` on a fresh connection.
HttpReply http_call(std::uint16_t port, const HttpCall& call);

}  // namespace quorvane::testing
