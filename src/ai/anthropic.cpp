// Anthropic Messages requests and the decoding of their event streams.
#include "ai/anthropic.hpp"

#include <span>

#include "ai/json_depth.hpp"
#include "core/json/json.hpp"
#include "core/llm/message.hpp"

namespace quorvane::ai {

using nlohmann::json;
using core::llm::LlmContent;
using core::llm::LlmMessage;
using core::llm::LlmRole;
using core::llm::ReadToolInlinePayload;

namespace {

// The value of every `cache_control` marker in a request body: on the system blocks, on the last
// tool and on the last message's last block.
const json kEphemeral = {{"type", "ephemeral"}};

json text_block(std::string text) { return json{{"text", std::move(text)}, {"type", "text"}}; }
json image_block(std::string data, std::string media_type) {
  return json{{"source", {{"data", std::move(data)}, {"media_type", std::move(media_type)}, {"type", "base64"}}},
              {"type", "image"}};
}
json tool_result_block(std::string id, json content, bool is_error) {
  return json{{"content", std::move(content)}, {"is_error", is_error}, {"tool_use_id", std::move(id)}, {"type", "tool_result"}};
}
// Arguments come either as JSON text or as a JSON value. Both are brought to text first and parsed
// again, so one depth check and one fallback serve both: the text `{"a":1}` gives that object as
// `input`, while `abc` or an empty text gives `{}`.
json tool_use_block(const LlmContent::ToolCall& call) {
  // Arguments nested past the limit are treated as arguments that are no JSON: an empty
  // object (dumping or copying them would recurse that deep).
  std::string text;
  if (call.arguments.is_string()) {
    text = call.arguments.get<std::string>();
  } else if (!core::json::nests_deeper_than(call.arguments, kMaxJsonNesting)) {
    // The replace handler puts a substitute character where a string holds invalid UTF-8; the
    // default handler would throw here and lose the whole request.
    text = call.arguments.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  // The depth is checked on the text before the parser sees it. With exceptions off, a failed
  // parse also yields a discarded value, so both failures meet in the next line.
  json input = json_text_too_deep(text) ? json(json::value_t::discarded) : json::parse(text, nullptr, false);
  if (input.is_discarded()) input = json::object();
  return json{{"id", call.call_id}, {"input", std::move(input)}, {"name", call.name}, {"type", "tool_use"}};
}

// Decides whether a Tool message's results may join an item already converted. A turn that mixes
// text with results does not qualify, and neither does one with empty content.
bool all_tool_results(const json& message) {
  const auto& content = message["content"];
  if (!content.is_array() || content.empty()) return false;
  for (const auto& b : content)
    if (!b.is_object() || b.value("type", "") != "tool_result") return false;
  return true;
}

// An index that is missing, negative or not an integer counts as block 0.
std::uint64_t block_index(const json& data) {
  auto* i = json_member(data, "index");
  return i && i->is_number_unsigned() ? i->get<std::uint64_t>() : 0;
}

}  // namespace

namespace {

// The conversion of `messages` into `out`, with the index in `messages` of the message that
// starts each item of `out.messages` in `starts`; the last message's last block is marked.
void convert_anthropic_into(std::span<const LlmMessage> messages, AnthropicConversation& out, std::vector<std::size_t>& starts) {
  // `starts` and `out.messages` grow in step: a new item pushes to both, a merge to neither, so
  // `starts[i]` is the source of item i. System, User, Assistant, Tool, Tool gives three items
  // (user, assistant, user) with starts 1, 2, 3; the second Tool message joins the third item.
  for (std::size_t index = 0; index < messages.size(); ++index) {
    const LlmMessage& m = messages[index];
    switch (m.role) {
      case LlmRole::System: {
        std::string joined = joined_text_parts(m);
        // Every system block gets a marker here, whatever their number; the frame takes the
        // surplus away later. `frame_key` skips empty texts in the same way, and the two must
        // agree.
        if (!joined.empty())
          out.system.push_back(json{{"cache_control", kEphemeral}, {"text", std::move(joined)}, {"type", "text"}});
        break;
      }
      case LlmRole::User: {
        json blocks = json::array();
        for (const auto& p : m.content) {
          if (auto* t = p.get_if<LlmContent::Text>()) blocks.push_back(text_block(t->text.to_string()));
          else if (auto* i = p.get_if<LlmContent::Image>()) blocks.push_back(image_block(i->base64, i->media_type));
          else if (auto* r = p.get_if<LlmContent::ToolResult>())
            blocks.push_back(tool_result_block(r->tool_call_id, r->content, r->is_error));
        }
        // A message without usable parts still gives an item, here and in the two roles below.
        // `frame_key` relies on this when it takes any message but a system one as proof that the
        // array is not empty.
        if (blocks.empty()) blocks.push_back(text_block(""));
        out.messages.push_back(json{{"content", std::move(blocks)}, {"role", "user"}});
        starts.push_back(index);
        break;
      }
      case LlmRole::Assistant: {
        json blocks = json::array();
        for (const auto& p : m.content) {
          if (auto* t = p.get_if<LlmContent::Text>()) blocks.push_back(text_block(t->text.to_string()));
          else if (auto* c = p.get_if<LlmContent::ToolCall>()) blocks.push_back(tool_use_block(*c));
        }
        if (blocks.empty()) blocks.push_back(text_block(""));
        out.messages.push_back(json{{"content", std::move(blocks)}, {"role", "assistant"}});
        starts.push_back(index);
        break;
      }
      case LlmRole::Tool: {
        // Every result of the message is answered; the API wants each call's result.
        std::vector<json> blocks;
        for (const auto& p : m.content) {
          auto* r = p.get_if<LlmContent::ToolResult>();
          if (!r) continue;
          json content = r->content;
          // Where the result's text parses as an inline payload, the model receives an image block
          // in place of that text; otherwise the text goes out unchanged.
          if (auto image = ReadToolInlinePayload::parse(r->content))
            content = json::array({image_block(image->data, image->media_type)});
          blocks.push_back(tool_result_block(r->tool_call_id, std::move(content), r->is_error));
        }
        if (blocks.empty()) blocks.push_back(tool_result_block("", "", false));
        // Two Tool messages that answer two calls of one assistant turn thus become one user item
        // with two results. The joined message records no start, so `segments` counts it in the
        // run of the item it joined.
        if (!out.messages.empty() && out.messages.back()["role"] == "user" && all_tool_results(out.messages.back())) {
          for (auto& b : blocks) out.messages.back()["content"].push_back(std::move(b));
        } else {
          out.messages.push_back(json{{"content", json(std::move(blocks))}, {"role", "user"}});
          starts.push_back(index);
        }
        break;
      }
    }
  }
  if (!out.messages.empty()) {
    auto& content = out.messages.back()["content"];
    // The marker can only be set once all messages are converted, since a later Tool message may
    // still add blocks to the last item. It also means that an item's text changes when another
    // follows it, because the marker moves on.
    if (content.is_array() && !content.empty() && content.back().is_object()) content.back()["cache_control"] = kEphemeral;
  }
}

// The body without its messages (their key holds null), its markers counted as for a
// conversation with messages or without.
json anthropic_request_frame(const ProviderSettings& settings, std::vector<json> system, bool has_messages,
                             const std::vector<core::ToolDefinition>& tools) {
  json body = {{"max_tokens", settings.max_tokens}, {"messages", nullptr}, {"model", settings.model_id}, {"stream", true}};
  // The conversion has already put this marker on the last message; it is counted first so that
  // the system blocks can use only what is left of the limit.
  std::size_t markers = has_messages ? 1 : 0;
  if (!tools.empty()) {
    json array = json::array();
    for (const auto& t : tools)
      array.push_back(json{{"description", t.description}, {"input_schema", t.parameters}, {"name", t.name}});
    // A marker caches the prompt up to and including its block, so one on the last tool covers the
    // whole list.
    array.back()["cache_control"] = kEphemeral;
    ++markers;
    body["tools"] = std::move(array);
  }
  if (!system.empty()) {
    // The API refuses more than four markers: the system blocks nearest the end keep theirs.
    for (auto it = system.rbegin(); it != system.rend(); ++it) {
      // With messages and tools present, two markers are taken before the loop. Of five system
      // blocks the last two then keep theirs, reaching four, and the first three lose them.
      if (markers < kAnthropicCacheMarkerLimit)
        ++markers;
      else
        it->erase("cache_control");
    }
    body["system"] = std::move(system);
  }
  return body;
}

}  // namespace

AnthropicConversation convert_anthropic_messages(const std::vector<LlmMessage>& messages) {
  AnthropicConversation out;
  std::vector<std::size_t> starts;
  convert_anthropic_into(messages, out, starts);
  return out;
}

std::string anthropic_request_url(std::string_view base_url) {
  // Trailing slashes go first, so that a base ending in `/v1/` is judged like one ending in `/v1`.
  std::string base(trim_trailing_slashes(base_url));
  if (std::string_view(base).ends_with("/messages")) return base;
  auto slash = base.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(base) : std::string_view(base).substr(slash + 1);
  // A version is `v` followed by digits only. A base ending in `/v1` gains `/messages`, while one
  // ending in `/v1beta` or `/api` gains `/v1/messages`. The length test is needed because `all_of`
  // is true for an empty range and would accept a bare `v`.
  bool version = last.size() >= 2 && last[0] == 'v' &&
                 std::all_of(last.begin() + 1, last.end(), [](char c) { return c >= '0' && c <= '9'; });
  return base + (version ? "/messages" : "/v1/messages");
}

json anthropic_request_body(const ProviderSettings& settings, const std::vector<LlmMessage>& messages,
                            const std::vector<core::ToolDefinition>& tools) {
  auto conv = convert_anthropic_messages(messages);
  // Only the system blocks are moved out here; the messages stay in `conv` until the frame has
  // been told whether there are any.
  json body = anthropic_request_frame(settings, std::move(conv.system), !conv.messages.empty(), tools);
  body["messages"] = std::move(conv.messages);
  return body;
}

std::string AnthropicBodyLayout::frame_key(const std::vector<LlmMessage>& messages) const {
  // The system blocks, each after its length, and whether any message gives an item (every
  // message but a system one does).
  std::string key;
  bool has_messages = false;
  // Whether there are messages belongs in the key because it changes the marker count, and with it
  // which system blocks keep their markers.
  for (const LlmMessage& m : messages) {
    if (m.role != LlmRole::System) {
      has_messages = true;
      continue;
    }
    std::string joined = joined_text_parts(m);
    if (joined.empty()) continue;
    // The length keeps different splits of the same text apart: `ab` and `c` give `2:ab1:c`, while
    // `a` and `bc` give `1:a2:bc`.
    key += std::to_string(joined.size());
    key += ':';
    key += joined;
  }
  key += has_messages ? "|1" : "|0";
  return key;
}

json AnthropicBodyLayout::frame(const std::vector<LlmMessage>& messages,
                                const std::vector<core::ToolDefinition>& tools) const {
  // The whole conversation is converted, but only its system blocks and whether it has items reach
  // the frame. These are the two things `frame_key` records, so a change that lets the frame
  // depend on more must extend the key too.
  auto conv = convert_anthropic_messages(messages);
  return anthropic_request_frame(settings_, std::move(conv.system), !conv.messages.empty(), tools);
}

void AnthropicBodyLayout::segments(std::span<const LlmMessage> messages, std::vector<BodySegment>& out) const {
  AnthropicConversation conv;
  std::vector<std::size_t> starts;
  convert_anthropic_into(messages, conv, starts);
  // A run holds the message that starts an item and those up to the next such message; the
  // first run also the messages before it.
  for (std::size_t i = 0; i < conv.messages.size(); ++i) {
    // For System, User, Assistant, Tool, Tool the starts are 1, 2, 3 and the runs hold 2, 1 and 2
    // messages, five in all. A system message further on counts in the run before it, and a span
    // of system messages alone gives no segment.
    std::size_t begin = i == 0 ? 0 : starts[i];
    std::size_t end = i + 1 < starts.size() ? starts[i + 1] : messages.size();
    out.push_back(BodySegment{end - begin, dump_body_text(conv.messages[i])});
  }
}

json AnthropicBodyLayout::body(const std::vector<LlmMessage>& messages,
                               const std::vector<core::ToolDefinition>& tools) const {
  return anthropic_request_body(settings_, messages, tools);
}

// The result is false only when an emit returns false. Events and block types that are not
// handled, or that lack the expected members, return true and leave the stream running.
bool decode_anthropic_event(AnthropicStreamState& state, std::string_view name, const json& data, EventSink& sink) {
  auto emit = [&](LlmEvent e) { return sink.emit(std::move(e)); };
  if (name == "error") {
    auto* message = json_member(data, "error");
    const std::string* text = message ? json_string_member(*message, "message") : nullptr;
    // After an error the request has ended: no stop follows it.
    state.stop_sent = true;
    return emit(LlmEvent{LlmEvent::Error{text ? *text : std::string("unknown Anthropic error")}});
  }
  if (name == "message_delta") {
    auto* delta = json_member(data, "delta");
    auto* reason = delta ? json_string_member(*delta, "stop_reason") : nullptr;
    // The first stop reason wins; `stop_sent` keeps a second one, or the `message_stop` that
    // normally follows, from emitting another stop.
    if (reason && !state.stop_sent) {
      state.stop_sent = true;
      return emit(LlmEvent{LlmEvent::Stop{*reason}});
    }
    return true;
  }
  if (name == "message_stop") {
    if (state.stop_sent) return true;
    state.stop_sent = true;
    // Reached only when no stop reason came before the end of the message, so the receiver still
    // gets a stop.
    return emit(LlmEvent{LlmEvent::Stop{"stop"}});
  }
  if (name == "content_block_start") {
    auto* block = json_member(data, "content_block");
    if (!block || !block->is_object() || block->empty()) return true;
    auto* type = json_string_member(*block, "type");
    if (!type) return true;
    if (*type == "text" || *type == "thinking") {
      bool thinking = *type == "thinking";
      auto* initial = json_string_member(*block, thinking ? "thinking" : "text");
      // A block usually opens with empty text; text already present at the start is passed on like
      // a first delta.
      if (!initial || initial->empty()) return true;
      return thinking ? emit(LlmEvent{LlmEvent::ThinkingDelta{*initial}}) : emit(LlmEvent{LlmEvent::TextDelta{*initial}});
    }
    if (*type == "tool_use") {
      auto* id = json_string_member(*block, "id");
      auto* tool = json_string_member(*block, "name");
      std::string call_id = id ? *id : std::string();
      // Later deltas name their block by index alone, so the call's id is kept under it. A new
      // start at the same index replaces the older id, which matters because the state outlives a
      // single attempt.
      if (auto* i = json_member(data, "index"); i && i->is_number_unsigned()) state.tool_call_ids[i->get<std::uint64_t>()] = call_id;
      std::string arguments;
      // An empty `input` is the usual placeholder before the deltas. Passing it on as `{}` would
      // put it in front of the streamed pieces, and the joined text would no longer be valid JSON.
      if (auto* input = json_member(*block, "input"); input && input->is_object() && !input->empty())
        arguments = input->dump(-1, ' ', false, json::error_handler_t::replace);
      return emit(LlmEvent{LlmEvent::ToolCallStart{call_id, tool ? *tool : std::string(), std::move(arguments)}});
    }
    return true;
  }
  if (name == "content_block_delta") {
    auto* delta = json_member(data, "delta");
    if (!delta || !delta->is_object() || delta->empty()) return true;
    auto* type = json_string_member(*delta, "type");
    if (!type) return true;
    auto index = block_index(data);
    if (*type == "text_delta" || *type == "thinking_delta") {
      bool thinking = *type == "thinking_delta";
      // Every delta is new text, even one that repeats the text before it.
      auto* text = json_string_member(*delta, thinking ? "thinking" : "text");
      if (!text || text->empty()) return true;
      return thinking ? emit(LlmEvent{LlmEvent::ThinkingDelta{*text}}) : emit(LlmEvent{LlmEvent::TextDelta{*text}});
    }
    if (*type == "input_json_delta") {
      auto it = state.tool_call_ids.find(index);
      // A delta whose start was not recorded is reported under its index as text, for example `2`.
      std::string call_id = it != state.tool_call_ids.end() ? it->second : std::to_string(index);
      auto* partial = json_string_member(*delta, "partial_json");
      // Unlike text deltas, an empty fragment is passed on; only a missing one is skipped.
      if (!partial) return true;
      return emit(LlmEvent{LlmEvent::ToolCallDelta{call_id, *partial}});
    }
  }
  return true;
}

LlmHttpRequest AnthropicProvider::build_request(const std::vector<LlmMessage>& messages,
                                                const SharedToolList& tools) const {
  LlmHttpRequest request = make_request(anthropic_request_url(settings().base_url),
                                        {{"x-api-key", settings().api_key}, {"anthropic-version", "2023-06-01"}}, json());
  // The request is made with a null JSON body, and its text comes from the provider's cache, which
  // persists between requests. The layout holds its settings by reference, so it must not outlive
  // them; here it lives only for this call.
  request.body_text = bodies_->body_text(AnthropicBodyLayout(settings()), messages, tools);
  return request;
}

ReplyReaderFactory AnthropicProvider::reply_reader() const {
  // Each call makes fresh state, and copies of the handler share it through the pointer. Block ids
  // and `stop_sent` therefore carry over from event to event but not into a reader factory made by
  // another call.
  auto state = std::make_shared<AnthropicStreamState>();
  auto handler = [state](std::string_view name, const json& data, EventSink& sink) {
    return decode_anthropic_event(*state, name, data, sink);
  };
  return sse_reply_reader(handler, true);
}

}  // namespace quorvane::ai
