// The MCP messages and result records (see protocol.hpp), read with the strict JSON reader.
#include "ext/mcp/protocol.hpp"

#include <cctype>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "core/version.hpp"

namespace quorvane::core::json {

// Ties the JSON names on the wire to the members of the struct; the strict reader works from this
// table. The names must match the protocol exactly, for example "inputSchema" for input_schema
// further down.
template <>
struct Record<ext::mcp::JsonRpcError> {
  using R = ext::mcp::JsonRpcError;
  static constexpr std::string_view name = "JsonRpcError";
  static constexpr auto fields =
      std::make_tuple(field("code", &R::code), field("message", &R::message), field("data", &R::data));
};

template <>
struct Record<ext::mcp::JsonRpcResponse> {
  using R = ext::mcp::JsonRpcResponse;
  static constexpr std::string_view name = "JsonRpcResponse";
  static constexpr auto fields =
      std::make_tuple(field("id", &R::id), field("result", &R::result), field("error", &R::error));
};

template <>
struct Record<ext::mcp::McpTool> {
  using R = ext::mcp::McpTool;
  static constexpr std::string_view name = "McpTool";
  static constexpr auto fields = std::make_tuple(field("name", &R::name), field("description", &R::description),
                                                 field("inputSchema", &R::input_schema));
};

// "nextCursor" is what leads to a further page: build_tools_list_request sends such a cursor back
// to the server.
template <>
struct Record<ext::mcp::ListToolsResult> {
  using R = ext::mcp::ListToolsResult;
  static constexpr std::string_view name = "ListToolsResult";
  static constexpr auto fields =
      std::make_tuple(field("tools", &R::tools, defaulted), field("nextCursor", &R::next_cursor));
};

template <>
struct Record<ext::mcp::InitializeResult> {
  using R = ext::mcp::InitializeResult;
  static constexpr std::string_view name = "InitializeResult";
  static constexpr auto fields = std::make_tuple(field("protocolVersion", &R::protocol_version));
};

template <>
struct Record<ext::mcp::CallToolResult> {
  using R = ext::mcp::CallToolResult;
  static constexpr std::string_view name = "CallToolResult";
  static constexpr auto fields =
      std::make_tuple(field("content", &R::content, defaulted), field("isError", &R::is_error, defaulted),
                      field("structuredContent", &R::structured_content), field("_meta", &R::meta));
};

}  // namespace quorvane::core::json

namespace quorvane::ext::mcp {
namespace {

// Turns the reader's error into plain text, the form in which the deserialize functions below
// report failures.
template <class T>
std::expected<T, std::string> read_value(const nlohmann::json& value) {
  auto read = core::json::from_value<T>(value);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

std::string client_version() {
  std::string version(core::version());
  if (version.starts_with("v")) version.erase(0, 1);
  return version;
}

// Leaves the kind at its default. `json` separates valid JSON that is no usable message from text
// that is not JSON: SseScanner skips the former while it waits for a response and reports the
// latter as an error.
IncomingMessage not_a_message(std::string reason, bool json = false) {
  IncomingMessage out;
  out.reason = std::move(reason);
  out.json = json;
  return out;
}

// A missing member, a member of another type and an empty string all give an empty result, so
// callers treat them alike.
std::string string_member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// The size of what base64 `data` decodes to (padding and line breaks left out).
std::size_t decoded_size(std::string_view data) {
  // Four symbols carry three bytes. "TWE=" has three symbols, 3 * 3 / 4 = 2 bytes; "TQ==" has two,
  // 6 / 4 = 1 byte. "-" and "_" belong to the URL form of base64.
  std::size_t symbols = 0;
  for (char c : data) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '-' || c == '_') ++symbols;
  }
  return symbols * 3 / 4;
}

// "[image: image/png, 68 bytes]": the kind, its media type when named, and the data's size.
std::string binary_text(std::string_view kind, const std::string& mime, std::string_view data) {
  if (mime.empty()) return fmt::format("[{}: {} bytes]", kind, decoded_size(data));
  return fmt::format("[{}: {}, {} bytes]", kind, mime, decoded_size(data));
}

// The text one content item contributes, if any. `resource_budget` is what embedded text
// resources may still add to the result.
std::optional<std::string> content_item_text(const nlohmann::json& item, std::size_t& resource_budget) {
  // No value means that the item adds nothing, not even a line break. That differs from an empty
  // text, which render_call_tool_result counts as text.
  if (!item.is_object()) return std::nullopt;
  const std::string type = string_member(item, "type");
  if (type == "text") {
    auto text = item.find("text");
    if (text == item.end() || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
  }
  if (type == "image" || type == "audio") {
    auto data = item.find("data");
    // An item whose data is missing or no string is still mentioned, with 0 bytes.
    std::string_view bytes = data != item.end() && data->is_string() ? std::string_view(data->get_ref<const std::string&>())
                                                                      : std::string_view();
    return binary_text(type, string_member(item, "mimeType"), bytes);
  }
  if (type == "resource_link") {
    std::string name = string_member(item, "name");
    std::string uri = string_member(item, "uri");
    if (name.empty()) return fmt::format("[resource link: {}]", uri);
    return fmt::format("[resource link: {} ({})]", name, uri);
  }
  if (type == "resource") {
    auto resource = item.find("resource");
    if (resource == item.end() || !resource->is_object()) return std::nullopt;
    std::string uri = string_member(*resource, "uri");
    auto text = resource->find("text");
    if (text != resource->end() && text->is_string()) {
      const auto& whole = text->get_ref<const std::string&>();
      // With 10 bytes of budget left, an ASCII text of 25 bytes keeps 10, the budget falls to 0
      // and the note says "cut at 10 of 25 bytes". A further non-empty resource then shows just
      // its note, with 0 bytes kept. The note itself is not charged to the budget.
      std::string kept(base::utf8_prefix(whole, resource_budget));
      resource_budget -= kept.size();
      if (kept.size() < whole.size()) {
        kept += fmt::format("{}[resource {} cut at {} of {} bytes]", kept.empty() ? "" : "\n", uri, kept.size(), whole.size());
      }
      return kept;
    }
    // Consulted only when there is no text; the blob's content is not shown, only its type and
    // size.
    auto blob = resource->find("blob");
    if (blob != resource->end() && blob->is_string()) {
      return binary_text("resource " + uri, string_member(*resource, "mimeType"), blob->get_ref<const std::string&>());
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Sorts a message by its method and id: a method with an id is a request, a method alone is a
// notification, an id alone is a response. An id of null counts as none.
IncomingMessage classify_message(std::string_view text) {
  auto value = core::json::parse_free(text, core::json::detail::kMaxDepth);
  if (!value) return not_a_message("not JSON: " + value.error().to_string());
  if (!value->is_object()) return not_a_message("not a JSON object", true);
  auto method = value->find("method");
  auto id = value->find("id");
  bool has_id = id != value->end() && !id->is_null();
  if (method != value->end()) {
    IncomingMessage out;
    out.json = true;
    out.kind = has_id ? IncomingMessage::Kind::Request : IncomingMessage::Kind::Notification;
    // A method that is not a string leaves the name empty, which reply_to_server_request answers
    // with "Invalid Request".
    if (method->is_string()) out.method = method->get<std::string>();
    // Kept as JSON, whatever its type, because the reply has to repeat the id unchanged.
    if (has_id) out.request_id = *id;
    return out;
  }
  if (!has_id) return not_a_message("a message without a method or an id", true);
  std::optional<std::uint64_t> ours;
  // Our ids are unsigned numbers. A non-negative integer held as signed is accepted too; strings,
  // negative numbers and fractions such as 1.5 cannot be ours.
  if (id->is_number_unsigned()) {
    ours = id->get<std::uint64_t>();
  } else if (id->is_number_integer() && id->get<std::int64_t>() >= 0) {
    ours = static_cast<std::uint64_t>(id->get<std::int64_t>());
  }
  if (!ours) return not_a_message(fmt::format("a response to an id of no request of ours ({})", compact_json(*id)), true);
  IncomingMessage out;
  out.json = true;
  out.kind = IncomingMessage::Kind::Response;
  out.response_id = *ours;
  return out;
}

// Ping is the one request that is served, with an empty object as its result. The two error codes
// are those of JSON-RPC for an invalid request and an unknown method.
nlohmann::json reply_to_server_request(const IncomingMessage& request) {
  nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", request.request_id}};
  if (request.method == "ping") {
    reply["result"] = nlohmann::json::object();
  } else if (request.method.empty()) {
    reply["error"] = {{"code", -32600}, {"message", "Invalid Request"}};
  } else {
    reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  return reply;
}

std::expected<JsonRpcResponse, std::string> JsonRpcResponse::parse(std::string_view bytes) {
  auto read = core::json::read<JsonRpcResponse>(bytes);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

std::expected<std::vector<McpTool>, std::string> McpTool::deserialize_list(const nlohmann::json& value) {
  return read_value<std::vector<McpTool>>(value);
}

std::expected<ListToolsResult, std::string> ListToolsResult::deserialize(const nlohmann::json& value) {
  return read_value<ListToolsResult>(value);
}

std::expected<InitializeResult, std::string> InitializeResult::deserialize(const nlohmann::json& value) {
  return read_value<InitializeResult>(value);
}

// A server that names no version is taken to speak the client's own.
std::string InitializeResult::version_or_default() const {
  return protocol_version.value_or(std::string(kMcpProtocolVersion));
}

std::expected<CallToolResult, std::string> CallToolResult::deserialize(const nlohmann::json& value) {
  return read_value<CallToolResult>(value);
}

nlohmann::json build_initialize_request() {
  // The id is fixed at 1, and McpHttpServer::initialize expects a response to exactly that id.
  return {{"jsonrpc", "2.0"},
          {"id", std::uint64_t{1}},
          {"method", "initialize"},
          {"params",
           {{"capabilities", nlohmann::json::object()},
            {"clientInfo", {{"name", "quorvane"}, {"version", client_version()}}},
            {"protocolVersion", std::string(kMcpProtocolVersion)}}}};
}

nlohmann::json build_initialized_notification() {
  // Carries no id, which is what makes it a notification in JSON-RPC.
  return {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", nlohmann::json::object()}};
}

nlohmann::json build_tools_list_request(std::uint64_t id, const std::optional<std::string>& cursor) {
  nlohmann::json params = nlohmann::json::object();
  // Absent for the first page; later pages pass the cursor of the page before.
  if (cursor) params["cursor"] = *cursor;
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}, {"params", std::move(params)}};
}

nlohmann::json build_tools_call_request(std::uint64_t id, const std::string& tool_name, nlohmann::json arguments) {
  nlohmann::json params = nlohmann::json::object();
  params["arguments"] = std::move(arguments);
  params["name"] = tool_name;
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", std::move(params)}};
}

// Joins the texts of the items by newlines. The metadata is filled in either way, so structured
// content remains available there even when the text came from the items.
RenderedCallResult render_call_tool_result(const CallToolResult& result, const std::string& server_name,
                                           const std::string& tool_name) {
  RenderedCallResult out;
  // Not the same as asking whether out.text is empty: an item with an empty text sets it, which
  // suppresses the fallback below and still gets its separator.
  bool any_text = false;
  // One budget for the whole result: the embedded resources share it in their order, while plain
  // text items are not counted.
  std::size_t resource_budget = kMaxResourceTextBytes;
  for (const auto& item : result.content) {
    auto text = content_item_text(item, resource_budget);
    if (!text) continue;
    if (any_text) out.text += "\n";
    out.text += *text;
    any_text = true;
  }
  // No item gave text, so the structured content is shown, or failing that the raw items as JSON.
  // With neither, the text stays empty.
  if (!any_text) {
    if (result.structured_content) {
      out.text = pretty_json(*result.structured_content);
    } else if (!result.content.empty()) {
      out.text = pretty_json(nlohmann::json(result.content));
    }
  }
  out.metadata["server"] = server_name;
  out.metadata["tool"] = tool_name;
  if (result.structured_content) out.metadata["structuredContent"] = *result.structured_content;
  if (result.meta) out.metadata["mcpMeta"] = *result.meta;
  out.is_error = result.is_error;
  return out;
}

nlohmann::json string_list_to_json(const std::vector<std::string>& texts) {
  // Starting from an array makes an empty list come out as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

std::string compact_json(const nlohmann::json& value) { return core::json::value_to_compact(value); }

std::string pretty_json(const nlohmann::json& value) {
  std::string out;
  core::json::write_pretty(out, value);
  return out;
}

}  // namespace quorvane::ext::mcp
