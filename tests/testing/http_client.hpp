// A small blocking HTTP/1.1 client for tests of the local HTTP API: one request per call on
// a fresh connection, or several on one kept-alive connection, with full control over the
// headers sent (repeated headers included).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/nlohmann.hpp"

namespace quorvane::testing {

/// A reply as received.
struct HttpReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// The first value of header `name` (case-insensitive).
  std::optional<std::string> header(const std::string& name) const;
  /// The body as JSON (a discarded value when it is not JSON).
  nlohmann::json json() const;
};

/// A request to send.
struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// How long to wait for the reply once the request is written; none: as long as it takes.
  std::optional<std::chrono::milliseconds> limit;
};

/// The headers of a call to the local API: the bearer `token`, and the JSON content type when
/// the call carries a body.
std::vector<std::pair<std::string, std::string>> api_headers(std::string_view token, bool json_body);

/// One open connection to 127.0.0.1:`port`.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port);
  ~HttpConnection();
  /// Sends `call` and reads the whole reply; throws on a connection failure or when no reply
  /// came within the call's limit. A reply is still read when writing the body failed: a
  /// server may answer (413) and close before it has read all of a large body.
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
