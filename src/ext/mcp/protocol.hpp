// The JSON-RPC 2.0 messages of the Model Context Protocol (version "2025-06-18") that the MCP
// client writes, and the records it reads back: a response with its error object, and the
// initialize, tools/list and tools/call results. Objects are written with their keys in
// ascending byte order (the free JSON type keeps them sorted), so a tools/call request reads
// id, jsonrpc, method, params and its params arguments, name. Also the sorting of what a
// server sends (responses, its own requests and notifications, and lines that are none of
// these), the replies to a server's requests, and the rendering of a call result into the
// text and metadata of a tool result.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/nlohmann.hpp"

namespace quorvane::ext::mcp {

/// The protocol version the client speaks and assumes when a server names none.
inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";

/// The error object of a response.
struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
};

/// One response as read back; every other member is skipped.
struct JsonRpcResponse {
  std::optional<std::uint64_t> id;
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;

  /// Reads exactly one JSON value (surrounding white space allowed) as a response.
  static std::expected<JsonRpcResponse, std::string> parse(std::string_view bytes);
};

/// One tool of a tools/list result.
struct McpTool {
  std::string name;
  std::optional<std::string> description;
  /// Kept exactly as the server sent it.
  std::optional<nlohmann::json> input_schema;

  /// Reads an array of tools.
  static std::expected<std::vector<McpTool>, std::string> deserialize_list(const nlohmann::json& value);
};

/// A tools/list result: its tools and the cursor of the next page, if any.
struct ListToolsResult {
  std::vector<McpTool> tools;
  std::optional<std::string> next_cursor;
  static std::expected<ListToolsResult, std::string> deserialize(const nlohmann::json& value);
};

/// An initialize result: only the protocol version is read.
struct InitializeResult {
  std::optional<std::string> protocol_version;
  static std::expected<InitializeResult, std::string> deserialize(const nlohmann::json& value);
  /// The server's version, or kMcpProtocolVersion when it named none.
  std::string version_or_default() const;
};

/// A tools/call result.
struct CallToolResult {
  std::vector<nlohmann::json> content;
  bool is_error = false;
  std::optional<nlohmann::json> structured_content;
  std::optional<nlohmann::json> meta;
  static std::expected<CallToolResult, std::string> deserialize(const nlohmann::json& value);
};

/// What one text from a server is. Only responses whose id is one of ours (an unsigned
/// integer) are responses; a request of the server keeps its id as sent (a string or a
/// number) for the reply.
struct IncomingMessage {
  enum class Kind : std::uint8_t { Response, Request, Notification, NotAMessage };
  Kind kind = Kind::NotAMessage;
  /// Response: the id it answers.
  std::uint64_t response_id = 0;
  /// Request: the id exactly as the server sent it.
  nlohmann::json request_id;
  /// Request or notification: the method (empty when it is not a string).
  std::string method;
  /// NotAMessage: why the text is none.
  std::string reason;
  /// Whether the text is JSON (a NotAMessage may still be, a response to an id not ours).
  bool json = false;
};

/// Sorts one text: a JSON object with a method is a request (with an id) or a notification;
/// one without a method but with one of our ids is a response (read in full only by the
/// request that waits for it); everything else is no message.
IncomingMessage classify_message(std::string_view text);

/// The reply to a request of the server, sent at once: `ping` gets an empty result, a
/// request without a string method "Invalid Request" (-32600), every other request "Method
/// not found" (-32601): the client offers the server no capabilities.
nlohmann::json reply_to_server_request(const IncomingMessage& request);

/// The initialize request (id 1).
nlohmann::json build_initialize_request();
/// The initialized notification (no id).
nlohmann::json build_initialized_notification();
/// A tools/list request; empty params for the first page, {"cursor"} for a later one.
nlohmann::json build_tools_list_request(std::uint64_t id, const std::optional<std::string>& cursor = std::nullopt);
/// A tools/call request; the arguments go out unchanged.
nlohmann::json build_tools_call_request(std::uint64_t id, const std::string& tool_name, nlohmann::json arguments);

/// A call result as tool-result parts.
struct RenderedCallResult {
  std::string text;
  /// "server", "tool", and "structuredContent" and "mcpMeta" when the server sent them.
  nlohmann::json metadata = nlohmann::json::object();
  bool is_error = false;
};

/// The most text that embedded text resources add to one rendered call result; a resource
/// text beyond it is cut.
inline constexpr std::size_t kMaxResourceTextBytes = std::size_t{1} << 20;

/// Renders a call result of tool `tool_name` on the server configured as `server_name`.
/// Text items give their text; every other item a short text of its own, so that nothing
/// the server returned is silently left out: a resource link its name and URI, an embedded
/// text resource its text (up to kMaxResourceTextBytes), an embedded binary resource, an
/// image or an audio item its type and size. Items of unknown kinds give nothing.
RenderedCallResult render_call_tool_result(const CallToolResult& result, const std::string& server_name,
                                           const std::string& tool_name);

/// A JSON array of the texts, in order.
nlohmann::json string_list_to_json(const std::vector<std::string>& texts);

/// The JSON text of `value` without insignificant white space.
std::string compact_json(const nlohmann::json& value);
/// The JSON text of `value` with two-space indentation.
std::string pretty_json(const nlohmann::json& value);

}  // namespace quorvane::ext::mcp
