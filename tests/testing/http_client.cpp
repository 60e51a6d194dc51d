// The blocking test client, over Boost.Beast's synchronous calls.
#include "testing/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>
#include <vector>

namespace quorvane::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Sends HTTP/1.1 requests over a blocking loopback socket and copies Beast's parsed responses into
// plain HttpReply values. A connection keeps its socket together with a buffer of bytes received
// but not yet used; send() and both raw reads start from that buffer, so whatever arrived behind
// one reply is not lost to the next read. When a send() runs out of time it closes the socket, so
// the connection cannot carry another call. Headers are kept in the order received, and a lookup
// returns the first match.
std::optional<std::string> HttpReply::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

nlohmann::json HttpReply::json() const { return nlohmann::json::parse(body, nullptr, false); }

std::vector<std::pair<std::string, std::string>> api_headers(std::string_view token, bool json_body) {
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + std::string(token)}};
  if (json_body) headers.emplace_back("Content-Type", "application/json");
  return headers;
}

// The socket is built on `io`, so `io` has to be declared first and destroyed last.
struct HttpConnection::Impl {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
};

HttpConnection::HttpConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect({asio::ip::make_address("127.0.0.1"), port});
}

HttpConnection::~HttpConnection() = default;

HttpReply HttpConnection::send(const HttpCall& call) {
  bhttp::request<bhttp::string_body> request{bhttp::string_to_verb(call.method), call.target, 11};
  // string_to_verb gives `unknown` for a method Beast has no verb for; setting the text keeps the
  // caller's own method name on the wire.
  if (request.method() == bhttp::verb::unknown) request.method_string(call.method);
  request.set(bhttp::field::host, "127.0.0.1");
  // insert() adds where set() would replace, so repeated names all go out, and a Host given by the
  // caller joins the one set above.
  for (const auto& [name, value] : call.headers) request.insert(name, value);
  request.body() = call.body;
  // An empty POST still gets "Content-Length: 0", while other calls without a body go out with
  // just the headers the caller gave.
  if (!call.body.empty() || call.method == "POST") request.prepare_payload();
  boost::system::error_code write_error;
  // Taking an error code keeps a failed write from throwing; if no reply came either, the read
  // below reports the failure.
  bhttp::write(impl_->socket, request, write_error);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(256u << 20);  // the largest reply a test asks for: a snapshot holding a maximal reply
  // A HEAD reply may announce a Content-Length but carries no body; without this the read would
  // wait for those bytes.
  if (call.method == "HEAD") parser.skip(true);
  if (!call.limit) {
    bhttp::read(impl_->socket, impl_->buffer, parser);
  } else {
    // Stays empty until the handler has run, which is how a timeout is told from a finished read.
    std::optional<boost::system::error_code> read_error;
    bhttp::async_read(impl_->socket, impl_->buffer, parser,
                      [&read_error](boost::system::error_code ec, std::size_t) { read_error = ec; });
    // The context stops when it runs out of work, as it does after an earlier call with a limit;
    // without a restart, run_for would return at once.
    impl_->io.restart();
    impl_->io.run_for(*call.limit);
    if (!read_error) {
      // Out of time: stop the read and let its handler run before the parser goes away.
      boost::system::error_code ignored;
      impl_->socket.close(ignored);
      impl_->io.restart();
      impl_->io.run();
      throw std::runtime_error("no reply to " + call.method + " " + call.target + " within the limit");
    }
    if (*read_error) throw boost::system::system_error(*read_error);
  }
  auto response = parser.release();
  HttpReply reply;
  reply.status = response.result_int();
  for (const auto& field : response) reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  reply.body = std::move(response.body());
  return reply;
}

void HttpConnection::write_raw(const std::string& bytes) { asio::write(impl_->socket, asio::buffer(bytes)); }

std::string HttpConnection::read_until_close(std::size_t max) {
  // Bytes read past the end of an earlier reply come first; flat_buffer keeps them in one
  // contiguous piece.
  std::string out(static_cast<const char*>(impl_->buffer.data().data()), impl_->buffer.size());
  impl_->buffer.consume(impl_->buffer.size());
  char chunk[4096];
  boost::system::error_code ec;
  // `max` is checked between reads, so the result can pass it: with a `max` of 5000 and 4096 bytes
  // held, another read may bring the total to 8192.
  while (out.size() < max) {
    auto n = impl_->socket.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    out.append(chunk, n);
  }
  return out;
}

std::string HttpConnection::read_until(const std::string& needle) {
  std::string out(static_cast<const char*>(impl_->buffer.data().data()), impl_->buffer.size());
  impl_->buffer.consume(impl_->buffer.size());
  // Only the newly read bytes (and the needle's length before them) are searched, so that a
  // long stream is read in linear time.
  std::vector<char> chunk(64 * 1024);
  boost::system::error_code ec;
  std::size_t searched = 0;
  while (out.find(needle, searched) == std::string::npos) {
    // Steps back one byte less than the needle's length: with 100 bytes held and a needle of 4 the
    // next search starts at 97, which finds a needle split across two reads.
    searched = out.size() >= needle.size() ? out.size() - needle.size() + 1 : 0;
    auto n = impl_->socket.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    out.append(chunk.data(), n);
  }
  // Bytes that came after the needle are returned too and don't go back into the buffer, so a
  // later read won't see them.
  return out;
}

// Errors are dropped, so closing twice or after the peer has gone does not throw.
void HttpConnection::close() {
  boost::system::error_code ec;
  impl_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  impl_->socket.close(ec);
}

HttpReply http_call(std::uint16_t port, const HttpCall& call) {
  HttpConnection connection(port);
  return connection.send(call);
}

}  // namespace quorvane::testing
