// The MCP messages and result records (see protocol.hpp), read with the strict JSON reader.
#include "ext/mcp/protocol.hpp"

#include "core/json/json.hpp"
#include "core/version.hpp"

namespace quorvane::core::json {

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

}  // namespace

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

std::string InitializeResult::version_or_default() const {
  return protocol_version.value_or(std::string(kMcpProtocolVersion));
}

std::expected<CallToolResult, std::string> CallToolResult::deserialize(const nlohmann::json& value) {
  return read_value<CallToolResult>(value);
}

nlohmann::json build_initialize_request() {
  return {{"jsonrpc", "2.0"},
          {"id", std::uint64_t{1}},
          {"method", "initialize"},
          {"params",
           {{"capabilities", nlohmann::json::object()},
            {"clientInfo", {{"name", "quorvane"}, {"version", client_version()}}},
            {"protocolVersion", std::string(kMcpProtocolVersion)}}}};
}

nlohmann::json build_initialized_notification() {
  return {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", nlohmann::json::object()}};
}

nlohmann::json build_tools_list_request(std::uint64_t id, const std::optional<std::string>& cursor) {
  nlohmann::json params = nlohmann::json::object();
  if (cursor) params["cursor"] = *cursor;
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}, {"params", std::move(params)}};
}

nlohmann::json build_tools_call_request(std::uint64_t id, const std::string& tool_name, nlohmann::json arguments) {
  nlohmann::json params = nlohmann::json::object();
  params["arguments"] = std::move(arguments);
  params["name"] = tool_name;
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", std::move(params)}};
}

RenderedCallResult render_call_tool_result(const CallToolResult& result, const std::string& server_name,
                                           const std::string& tool_name) {
  RenderedCallResult out;
  bool any_text = false;
  for (const auto& item : result.content) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    auto text = item.find("text");
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    if (text == item.end() || !text->is_string()) continue;
    if (any_text) out.text += "\n";
    out.text += text->get_ref<const std::string&>();
    any_text = true;
  }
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
