// Conversation and tools to the JSON of the Chat Completions and Responses APIs.

#include "ai/json_depth.hpp"
#include "core/json/json.hpp"
#include "ai/openai.hpp"
#include "core/json/nlohmann.hpp"
#include "core/llm/message.hpp"

namespace quorvane::ai {

using nlohmann::json;
using core::llm::LlmRole;
using core::llm::ReadToolInlinePayload;

namespace {

// Turns messages and tool definitions into the JSON of the two protocols. Each protocol has an
// append function that converts one message, and the whole-conversation functions just call it in
// order, so converting message by message gives the same items. Chat Completions keeps tool calls
// inside the assistant message, while Responses makes them items of their own. In both, a tool
// result that parses as an inline image payload is sent as a short text and a data URL instead of
// its raw content.
std::string data_url(std::string_view media_type, std::string_view data) {
  std::string url = "data:";
  url += media_type;
  url += ";base64,";
  url += data;
  return url;
}

std::optional<json> chat_content_part(const LlmContent& part) {
  if (auto* t = part.get_if<LlmContent::Text>()) return json{{"text", t->text}, {"type", "text"}};
  if (auto* i = part.get_if<LlmContent::Image>())
    return json{{"image_url", {{"url", data_url(i->media_type, i->base64)}}}, {"type", "image_url"}};
  // Tool calls and tool results are not content parts; the caller skips them here and they are
  // serialised elsewhere.
  return std::nullopt;
}

void add_reasoning_content(const LlmMessage& message, json& object) {
  if (message.reasoning_content) object["reasoning_content"] = *message.reasoning_content;
}

// A null `result` gives a message whose id and content are both empty strings;
// `append_openai_chat_items` uses this for a tool message without results.
json chat_tool_message(const LlmContent::ToolResult* result) {
  json message = {{"role", "tool"}, {"tool_call_id", ""}, {"content", ""}};
  if (!result) return message;
  message["tool_call_id"] = result->tool_call_id;
  // The payload is recognised from the result's text alone. When parsing fails, the text goes out
  // unchanged.
  if (auto image = ReadToolInlinePayload::parse(result->content)) {
    message["content"] = json::array({json{{"text", "Read image file."}, {"type", "text"}},
                                      json{{"image_url", {{"url", data_url(image->media_type, image->data)}}},
                                           {"type", "image_url"}}});
  } else {
    message["content"] = result->content;
  }
  return message;
}

}  // namespace

std::string openai_arguments_json_text(const json& arguments) {
  // Arguments nested past the limit cannot be written (the dump recurses); like arguments
  // that are no JSON at all, they go out as an empty object.
  if (core::json::nests_deeper_than(arguments, kMaxJsonNesting)) return "{}";
  // With the `replace` handler, invalid UTF-8 becomes replacement characters; the default handler
  // would throw.
  return arguments.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string openai_system_text(const std::vector<LlmMessage>& messages) {
  std::string out;
  // The flag, not the length of `out`, decides on the separator, so an empty first part still
  // counts: "" and "B" give "\n\nB".
  bool first = true;
  for (const auto& m : messages) {
    if (m.role != LlmRole::System) continue;
    for (const auto& part : m.content) {
      auto* t = part.get_if<LlmContent::Text>();
      if (!t) continue;
      if (!first) out += "\n\n";
      out += t->text;
      first = false;
    }
  }
  return out;
}

json openai_chat_content(const std::vector<LlmContent>& parts) {
  bool has_image = false;
  // The form depends on all parts, so they are scanned before anything is built: one image turns
  // the texts around it into array entries too.
  for (const auto& p : parts) has_image |= p.is<LlmContent::Image>();
  if (has_image) {
    json array = json::array();
    for (const auto& p : parts)
      if (auto part = chat_content_part(p)) array.push_back(std::move(*part));
    return array;
  }
  // Without an image the texts are joined with nothing between them, so "a" and "b" become "ab";
  // no text at all gives an empty string.
  std::string text;
  for (const auto& p : parts)
    if (auto* t = p.get_if<LlmContent::Text>()) text += t->text;
  return text;
}

std::vector<json> openai_chat_tool_calls(const std::vector<LlmContent>& parts) {
  std::vector<json> calls;
  for (const auto& p : parts) {
    auto* c = p.get_if<LlmContent::ToolCall>();
    if (!c) continue;
    // `arguments` is JSON text inside a string, not a nested object: {"a":1} is sent as
    // "{\"a\":1}".
    calls.push_back(json{{"function", {{"arguments", openai_arguments_json_text(c->arguments)}, {"name", c->name}}},
                         {"id", c->call_id},
                         {"type", "function"}});
  }
  return calls;
}

void append_openai_chat_items(const LlmMessage& m, std::vector<json>& out) {
  switch (m.role) {
    case LlmRole::System:
    case LlmRole::User:
      out.push_back(json{{"content", openai_chat_content(m.content)}, {"role", core::llm::role_name(m.role)}});
      break;
    case LlmRole::Assistant: {
      json object = {{"content", openai_chat_content(m.content)}, {"role", "assistant"}};
      auto calls = openai_chat_tool_calls(m.content);
      // The member is left out when there are no calls, so an empty `tool_calls` array is not
      // sent.
      if (!calls.empty()) object["tool_calls"] = std::move(calls);
      add_reasoning_content(m, object);
      out.push_back(std::move(object));
      break;
    }
    case LlmRole::Tool: {
      // The API pairs each result with its call by one tool message per result.
      bool any = false;
      for (const auto& p : m.content) {
        if (auto* r = p.get_if<LlmContent::ToolResult>()) {
          out.push_back(chat_tool_message(r));
          any = true;
        }
      }
      // Keeps a tool message from vanishing when it holds no result; the Responses path adds
      // nothing in that case.
      if (!any) out.push_back(chat_tool_message(nullptr));
      break;
    }
  }
}

std::vector<json> openai_chat_messages(const std::vector<LlmMessage>& messages) {
  std::vector<json> out;
  for (const auto& m : messages) append_openai_chat_items(m, out);
  return out;
}

// The text type follows the speaker: "input_text" for the user, "output_text" for the assistant.
// Images are kept only for the user, so an assistant message holding just an image gives an empty
// array.
json openai_responses_content(const std::vector<LlmContent>& parts, bool from_user) {
  json array = json::array();
  for (const auto& p : parts) {
    if (auto* t = p.get_if<LlmContent::Text>()) {
      array.push_back(json{{"text", t->text}, {"type", from_user ? "input_text" : "output_text"}});
    } else if (auto* i = p.get_if<LlmContent::Image>(); i && from_user) {
      array.push_back(json{{"image_url", data_url(i->media_type, i->base64)}, {"type", "input_image"}});
    }
  }
  return array;
}

std::vector<json> openai_responses_tool_outputs(const std::vector<LlmContent>& parts) {
  std::vector<json> out;
  for (const auto& p : parts) {
    auto* r = p.get_if<LlmContent::ToolResult>();
    if (!r) continue;
    json output;
    if (auto image = ReadToolInlinePayload::parse(r->content)) {
      output = json::array({json{{"text", "Read image file."}, {"type", "input_text"}},
                            json{{"image_url", data_url(image->media_type, image->data)}, {"type", "input_image"}}});
    } else {
      output = r->content;
    }
    // `call_id` ties the output to the `function_call` item sent with the same id.
    out.push_back(json{{"call_id", r->tool_call_id}, {"output", std::move(output)}, {"type", "function_call_output"}});
  }
  return out;
}

void append_openai_responses_items(const LlmMessage& m, std::vector<json>& items) {
  switch (m.role) {
    case LlmRole::System:
      // Nothing is added here because `openai_request_frame` sends the system text as
      // `instructions`.
      break;
    case LlmRole::User:
      items.push_back(json{{"content", openai_responses_content(m.content, true)}, {"role", "user"}});
      break;
    case LlmRole::Assistant: {
      auto content = openai_responses_content(m.content, false);
      // An assistant message made only of tool calls gives no message item, just its
      // `function_call` items.
      if (!content.empty()) items.push_back(json{{"content", std::move(content)}, {"role", "assistant"}});
      // Calls follow the text wherever they stood among the parts: a call, a text and a call give
      // the text item first, then both calls in their order.
      for (const auto& p : m.content) {
        if (auto* c = p.get_if<LlmContent::ToolCall>())
          items.push_back(json{{"arguments", openai_arguments_json_text(c->arguments)},
                               {"call_id", c->call_id},
                               {"name", c->name},
                               {"type", "function_call"}});
      }
      break;
    }
    case LlmRole::Tool:
      for (auto& item : openai_responses_tool_outputs(m.content)) items.push_back(std::move(item));
      break;
  }
}

std::vector<json> serialize_openai_messages(const std::vector<LlmMessage>& messages) {
  std::vector<json> items;
  for (const auto& m : messages) append_openai_responses_items(m, items);
  return items;
}

// Chat Completions nests name, description and parameters under `function`; the Responses form
// below has them at the top level. No tools give an empty array, which the prompt-cache key still
// hashes.
json openai_chat_tools(const std::vector<ToolDefinition>& tools) {
  json array = json::array();
  for (const auto& t : tools)
    array.push_back(json{{"function", {{"description", t.description}, {"name", t.name}, {"parameters", t.parameters}}},
                         {"type", "function"}});
  return array;
}

json openai_responses_tools(const std::vector<ToolDefinition>& tools) {
  json array = json::array();
  for (const auto& t : tools)
    array.push_back(json{{"description", t.description},
                         {"name", t.name},
                         {"parameters", t.parameters},
                         {"strict", false},
                         {"type", "function"}});
  return array;
}

}  // namespace quorvane::ai
