// A scripted model server for tests: a loopback HTTP server that answers each request with
// the next reply of a script, speaking the streaming wire formats of the OpenAI Chat
// Completions and Responses APIs, the Anthropic Messages API and the Google Generative
// Language API as those services do. It records every request (method, target, headers,
// body) and can inject faults: error statuses with bodies, a connection cut or reset in the
// middle of a stream, a stall longer than the client's read time-out, a 200 that is not an
// event stream.
//
//   quorvane::testing::ScriptedModelServer server;
//   server.enqueue(scripted::openai_chat({.text = "Hello", .finish_reason = "stop"}));
//   settings.base_url = server.base_url();          // "http://127.0.0.1:<port>"
//   ... run the code under test ...
//   auto req = server.requests().at(0);             // req.path, req.header("authorization"), req.json()
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/nlohmann.hpp"

namespace quorvane::testing {

/// One request as the server received it.
struct RecordedRequest {
  std::string method;
  /// The request target: path and query ("/v1/messages", "/models/m:streamGenerateContent?alt=sse").
  std::string target;
  /// Headers in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The path part of `target`.
  std::string path() const;
  /// The first value of header `name` (case-insensitive), if present.
  std::optional<std::string> header(std::string_view name) const;
  /// The body parsed as JSON (discarded value when it is not JSON).
  nlohmann::json json() const;
};

/// How a reply misbehaves after its first `fault_after` body chunks.
enum class Fault {
  none,
  /// The connection is closed (FIN) without finishing the chunked body.
  cut,
  /// The connection is reset (RST).
  reset,
  /// Nothing more is sent for `stall`, then the connection is closed.
  stall,
};

/// One scripted reply.
struct ScriptedReply {
  int status = 200;
  /// Extra response headers (Content-Type among them).
  std::vector<std::pair<std::string, std::string>> headers;
  /// Body pieces, each written and flushed on its own (chunked transfer encoding when
  /// `chunked`, otherwise one body with a Content-Length).
  std::vector<std::string> chunks;
  bool chunked = true;
  /// The body has neither a length nor chunking: it ends where the server closes the
  /// connection (after the last chunk, or at the fault).
  bool close_delimited = false;
  /// Pause before each chunk.
  std::chrono::milliseconds chunk_delay{0};
  Fault fault = Fault::none;
  std::size_t fault_after = 0;
  std::chrono::milliseconds stall{0};

  /// A 200 event stream (text/event-stream) made of `chunks`.
  static ScriptedReply sse(std::vector<std::string> chunks);
  /// An error (or any) status with a JSON body, sent with a Content-Length.
  static ScriptedReply status_reply(int status, std::string body, std::string content_type = "application/json");
  /// A 200 whose body is not an event stream.
  static ScriptedReply not_sse(std::string body, std::string content_type = "text/html");
  /// Cuts the connection after `n` chunks.
  ScriptedReply&& cut_after(std::size_t n) &&;
  /// Resets the connection after `n` chunks.
  ScriptedReply&& reset_after(std::size_t n) &&;
  /// Stalls for `how_long` after `n` chunks, then closes.
  ScriptedReply&& stall_after(std::size_t n, std::chrono::milliseconds how_long) &&;
  /// Waits `delay` before each chunk.
  ScriptedReply&& with_chunk_delay(std::chrono::milliseconds delay) &&;
  /// Sends the body without a length or chunking, closing the connection after it.
  ScriptedReply&& until_close() &&;
  /// Splits the body differently: every chunk cut into pieces of at most `size` bytes.
  ScriptedReply&& rechunk(std::size_t size) &&;

  /// The reply as JSON (the script-file form) and back.
  nlohmann::json to_json() const;
  static ScriptedReply from_json(const nlohmann::json& value);
};

/// Builders of realistic streams for one model turn, per wire format.
namespace scripted {

/// One tool call of a turn; `arguments` is the argument JSON text, sent in pieces.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

/// What the model says in one turn.
struct Turn {
  std::string thinking;
  std::string text;
  std::vector<ToolCall> tool_calls;
  /// The provider's own stop reason; the format's usual one when empty.
  std::string finish_reason;
  /// Whether the format's end marker / stop event is sent (false: the stream just ends).
  bool send_finish = true;
  /// Size of the pieces text, thinking and arguments are cut into.
  std::size_t piece = 4;
};

/// Chat Completions chunks ("data: {...}" lines, "data: [DONE]").
ScriptedReply openai_chat(const Turn& turn);
/// Responses events (response.output_text.delta, function-call items, response.completed).
ScriptedReply openai_responses(const Turn& turn);
/// Anthropic Messages events (message_start ... message_stop).
ScriptedReply anthropic(const Turn& turn);
/// Google streamGenerateContent chunks (alt=sse).
ScriptedReply google(const Turn& turn);
/// The reply for `format` ("openai_chat", "openai_responses", "anthropic", "google").
ScriptedReply for_format(std::string_view format, const Turn& turn);
/// A turn read from its JSON form ({"text","thinking","tool_calls":[{"id","name","arguments"}],...}).
Turn turn_from_json(const nlohmann::json& value);

}  // namespace scripted

/// The server: binds 127.0.0.1 on a free port and serves on threads of its own until destroyed.
class ScriptedModelServer {
 public:
  ScriptedModelServer();
  ~ScriptedModelServer();
  ScriptedModelServer(const ScriptedModelServer&) = delete;
  ScriptedModelServer& operator=(const ScriptedModelServer&) = delete;

  /// The port it listens on.
  std::uint16_t port() const;
  /// "http://127.0.0.1:<port>".
  std::string base_url() const;

  /// Appends a reply to the script; requests take replies in order.
  void enqueue(ScriptedReply reply);
  /// The reply given when the script is used up (by default a 500 "no scripted reply left").
  void set_fallback(ScriptedReply reply);
  /// Appends a reply to the script of the requests whose path ends with `path_suffix`
  /// ("/sendMessage"); those take their replies from it first, then from its fallback, then
  /// from the common script.
  void enqueue_for(std::string path_suffix, ScriptedReply reply);
  /// The reply for requests whose path ends with `path_suffix` once their script is used up.
  void set_fallback_for(std::string path_suffix, ScriptedReply reply);

  /// Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  /// The number of requests received so far.
  std::size_t request_count() const;
  /// Waits until at least `n` requests arrived; whether they did within `timeout`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  /// Connections currently open.
  std::size_t open_connections() const;
  /// Connections accepted so far.
  std::size_t accepted_connections() const;
  /// Waits until no connection is open; whether that happened within `timeout`.
  bool wait_for_no_connections(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::testing
