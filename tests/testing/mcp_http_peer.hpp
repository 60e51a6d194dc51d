// A hostile MCP server over streamable HTTP on the loopback interface, for tests of the MCP
// client: it answers in event streams primed with an empty event, a comment and a retry
// field; in the stream of every tool call it sends the client requests of its own (a ping
// with a string id, a roots/list with a numeric id) and answers the call only once both
// were answered; it refuses a request whose id was used before in the session; it lists
// the tools it is given, and answers calls of "echo" with the arguments and of "rich" with
// resource links, an embedded text resource and an image.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::testing {

class McpHttpPeer {
 public:
  struct Options {
    /// The names of the tools it lists.
    std::vector<std::string> tools = {"echo"};
    /// Whether every event stream starts with an empty event, a comment and a retry field.
    bool prime_streams = true;
    /// Whether a tool call's stream carries the two requests of the server first.
    bool ask_during_calls = true;
    /// How long a call waits for the client's replies before it answers with an error.
    std::chrono::milliseconds reply_wait{10000};
  };

  McpHttpPeer();
  explicit McpHttpPeer(Options options);
  ~McpHttpPeer();
  McpHttpPeer(const McpHttpPeer&) = delete;
  McpHttpPeer& operator=(const McpHttpPeer&) = delete;

  /// "http://127.0.0.1:<port>/mcp".
  std::string url() const;
  /// The methods of the client's requests with their ids (compact JSON), "method id", in order.
  std::vector<std::string> requests() const;
  /// The replies the client posted to the server's requests (compact JSON), in order.
  std::vector<std::string> replies() const;
  /// The requests it refused for an id used before in the session.
  std::size_t reused_ids() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::testing
