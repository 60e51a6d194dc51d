// Google Generative Language requests and the parsing of their streamed chunks.
#include "ai/google.hpp"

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

json text_part(std::string text) { return json{{"text", std::move(text)}}; }
json inline_data_part(std::string data, std::string mime) {
  return json{{"inlineData", {{"data", std::move(data)}, {"mimeType", std::move(mime)}}}};
}
// Arguments arrive either as JSON text or as an already parsed value, and both end up as a JSON
// value under "args". The text `{"a":1}` becomes an object with one member, while the cut-off text
// `{"a":` becomes `{}`.
json function_call_part(const LlmContent::ToolCall& call) {
  // Arguments nested past the limit are treated as arguments that are no JSON: an empty
  // object (copying or dumping them would recurse that deep).
  json args = json::object();
  if (call.arguments.is_string()) {
    const auto& text = call.arguments.get_ref<const std::string&>();
    // The depth is checked on the raw text, before the parser runs. The last argument of parse
    // turns exceptions off, so malformed text gives a discarded value instead of a throw.
    if (!json_text_too_deep(text)) args = json::parse(text, nullptr, false);
    // A discarded value must not stay in the body, because dumping it does not give valid JSON.
    if (args.is_discarded()) args = json::object();
  } else if (!core::json::nests_deeper_than(call.arguments, kMaxJsonNesting)) {
    args = call.arguments;
  }
  return json{{"functionCall", {{"args", std::move(args)}, {"name", call.name}}}};
}
json function_response_part(std::string name, std::string output, bool error) {
  return json{{"functionResponse", {{"name", std::move(name)}, {"response", {{"error", error}, {"output", std::move(output)}}}}}};
}

// Blank means space or the control characters 0x09 to 0x0D, and an empty string has no non-space.
// The unsigned parameter makes bytes of multi-byte UTF-8 characters count as text.
bool has_non_space(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return !(c == ' ' || (c >= 0x09 && c <= 0x0D)); });
}

}  // namespace

namespace {

// The contents of `messages` into `contents`, with the index in `messages` of the message
// that starts each of them in `starts`, and the system texts that count.
void convert_google_into(std::span<const LlmMessage> messages, json& contents, std::vector<std::size_t>& starts,
                  std::vector<std::string>& system_texts) {
  // Function responses of successive tool messages gather here and become one user entry.
  // pending_start is the index of the first message of that group.
  json pending = json::array();
  std::size_t pending_start = 0;
  // Every push to contents is paired with one to starts, here and for user and assistant messages.
  // GoogleBodyLayout::segments indexes both with the same i, so a new kind of entry must keep the
  // pairing.
  auto flush = [&] {
    if (pending.empty()) return;
    contents.push_back(json{{"parts", std::move(pending)}, {"role", "user"}});
    starts.push_back(pending_start);
    pending = json::array();
  };
  for (std::size_t index = 0; index < messages.size(); ++index) {
    const LlmMessage& m = messages[index];
    switch (m.role) {
      case LlmRole::System: {
        // A system message does not flush, so tool results on both sides of one still share a
        // single user entry. Blank system texts are dropped.
        std::string joined = joined_text_parts(m);
        if (has_non_space(joined)) system_texts.push_back(std::move(joined));
        break;
      }
      case LlmRole::User:
      case LlmRole::Assistant: {
        // The gathered results go out before this turn, which keeps contents in conversation
        // order.
        flush();
        bool user = m.role == LlmRole::User;
        json parts = json::array();
        for (const auto& p : m.content) {
          // Parts keep their order in the message. Images are taken from user messages only and
          // tool calls from assistant messages only; other content is left out.
          if (auto* t = p.get_if<LlmContent::Text>()) parts.push_back(text_part(t->text.to_string()));
          else if (auto* i = p.get_if<LlmContent::Image>(); i && user) parts.push_back(inline_data_part(i->base64, i->media_type));
          else if (auto* c = p.get_if<LlmContent::ToolCall>(); c && !user) parts.push_back(function_call_part(*c));
        }
        // A message with nothing to convert still yields an entry with one empty text part, so
        // each user or assistant message has exactly one entry and one start.
        if (parts.empty()) parts.push_back(text_part(""));
        contents.push_back(json{{"parts", std::move(parts)}, {"role", user ? "user" : "model"}});
        starts.push_back(index);
        break;
      }
      case LlmRole::Tool: {
        // Every result of the message is answered, each under its own name.
        if (pending.empty()) pending_start = index;
        bool any = false;
        for (const auto& p : m.content) {
          auto* r = p.get_if<LlmContent::ToolResult>();
          if (!r) continue;
          any = true;
          // Without a name on the message, the call id stands in for the function name.
          std::string name = m.name ? *m.name : r->tool_call_id;
          if (auto image = ReadToolInlinePayload::parse(r->content)) {
            // An image result becomes two parts: a function response with a fixed text, then the
            // image bytes as inline data right after it.
            pending.push_back(function_response_part(name, "Read image file.", r->is_error));
            pending.push_back(inline_data_part(image->data, image->media_type));
          } else {
            pending.push_back(function_response_part(name, r->content, r->is_error));
          }
        }
        // A tool message without results still adds an empty response, so it opens or joins a
        // group like the others.
        if (!any) pending.push_back(function_response_part("", "", false));
        break;
      }
    }
  }
  // Results at the end of the conversation have no later turn to flush them.
  flush();
}

std::string joined_system_text(const std::vector<std::string>& system_texts) {
  std::string joined;
  for (std::size_t i = 0; i < system_texts.size(); ++i) joined += (i ? "\n\n" : "") + system_texts[i];
  return joined;
}

// The body without its contents (their key holds null).
json google_request_frame(std::uint32_t max_tokens, const std::vector<std::string>& system_texts,
                          const std::vector<core::ToolDefinition>& tools) {
  json body = {{"contents", nullptr}, {"generationConfig", {{"maxOutputTokens", max_tokens}}}};
  // Without system texts the key is left out altogether, and the same goes for tools below.
  if (!system_texts.empty()) {
    body["systemInstruction"] = {{"parts", json::array({text_part(joined_system_text(system_texts))})}};
  }
  if (!tools.empty()) {
    json declarations = json::array();
    for (const auto& t : tools)
      declarations.push_back(json{{"description", t.description}, {"name", t.name}, {"parameters", t.parameters}});
    body["tools"] = json::array({json{{"functionDeclarations", std::move(declarations)}}});
  }
  return body;
}

// This must pick the same texts as the system case of convert_google_into: the frame is built from
// this list, the whole body from that one, and a difference would make the two disagree.
std::vector<std::string> system_texts_of(const std::vector<LlmMessage>& messages) {
  std::vector<std::string> texts;
  for (const LlmMessage& m : messages) {
    if (m.role != LlmRole::System) continue;
    std::string joined = joined_text_parts(m);
    if (has_non_space(joined)) texts.push_back(std::move(joined));
  }
  return texts;
}

}  // namespace

// The starts are needed only for segments and are dropped here.
json build_google_body(std::uint32_t max_tokens, const std::vector<LlmMessage>& messages,
                       const std::vector<core::ToolDefinition>& tools) {
  std::vector<std::string> system_texts;
  json contents = json::array();
  std::vector<std::size_t> starts;
  convert_google_into(messages, contents, starts, system_texts);
  json body = google_request_frame(max_tokens, system_texts, tools);
  body["contents"] = std::move(contents);
  return body;
}

// The key is the very text the frame carries as its instruction, so texts split differently but
// joined alike ("a" and "b", or "a\n\nb") share both key and frame.
std::string GoogleBodyLayout::frame_key(const std::vector<LlmMessage>& messages) const {
  // The texts are not blank, so an empty key is a body without a system instruction.
  return joined_system_text(system_texts_of(messages));
}

json GoogleBodyLayout::frame(const std::vector<LlmMessage>& messages, const std::vector<core::ToolDefinition>& tools) const {
  return google_request_frame(max_tokens_, system_texts_of(messages), tools);
}

// For system, user, assistant, tool, tool the entries start at 1, 2 and 3, so the runs hold 2, 1
// and 2 messages, five in total. Messages that give no entry, such as system ones alone, add no
// run. The system texts are discarded, since the frame carries them.
void GoogleBodyLayout::segments(std::span<const LlmMessage> messages, std::vector<BodySegment>& out) const {
  json contents = json::array();
  std::vector<std::size_t> starts;
  std::vector<std::string> system_texts;
  convert_google_into(messages, contents, starts, system_texts);
  // A run holds the message that starts an entry and those up to the next such message; the
  // first run also the messages before it.
  for (std::size_t i = 0; i < contents.size(); ++i) {
    std::size_t begin = i == 0 ? 0 : starts[i];
    std::size_t end = i + 1 < starts.size() ? starts[i + 1] : messages.size();
    out.push_back(BodySegment{end - begin, dump_body_text(contents[i])});
  }
}

json GoogleBodyLayout::body(const std::vector<LlmMessage>& messages, const std::vector<core::ToolDefinition>& tools) const {
  return build_google_body(max_tokens_, messages, tools);
}

std::string google_request_url(std::string_view base_url, std::string_view model_id) {
  std::string base(trim_trailing_slashes(base_url));
  // Both spellings are needed because the search is case-sensitive: "streamGenerateContent" has a
  // capital G and does not contain "generateContent". A base that already names the method is used
  // without adding a model.
  if (base.find("generateContent") != std::string::npos || base.find("streamGenerateContent") != std::string::npos)
    return base;
  return base + "/models/" + std::string(model_id) + ":streamGenerateContent?alt=sse";
}

// True means keep reading, also for chunks that hold nothing of use; false comes only from a
// refused emit.
bool parse_google_chunk(GoogleStreamState& state, const json& data, EventSink& sink) {
  if (!data.is_object()) return true;
  // An error object in the stream ends the answer: it is reported, and no stop follows.
  if (auto* error = json_member(data, "error"); error && !error->is_null()) {
    // Without a message string the whole error object is reported as JSON. The replace handler
    // keeps dump from throwing on invalid UTF-8.
    auto* message = json_member(*error, "message");
    std::string text = message && message->is_string() ? message->get<std::string>()
                                                       : error->dump(-1, ' ', false, json::error_handler_t::replace);
    // Set before the emit, so that a finish reason in a later chunk queues no `Stop` after the
    // error.
    state.stop_sent = true;
    return sink.emit(LlmEvent{LlmEvent::Error{std::move(text)}});
  }
  auto* candidates = json_member(data, "candidates");
  if (!candidates || !candidates->is_array() || candidates->empty()) return true;
  for (const auto& candidate : *candidates) {
    auto* content = json_member(candidate, "content");
    auto* parts = content ? json_member(*content, "parts") : nullptr;
    // A candidate may carry its finish reason without any content: the reason still ends
    // the reply.
    static const json kNoParts = json::array();
    // The empty array is static, so the pointer stays valid and the loop below simply runs zero
    // times.
    if (!parts || !parts->is_array()) parts = &kNoParts;
    for (const auto& part : *parts) {
      if (!part.is_object() || part.empty()) continue;
      if (auto* text = json_member(part, "text"); text && text->is_string()) {
        auto* thought = json_member(part, "thought");
        // Only a boolean true marks reasoning; a missing or differently typed flag leaves the
        // piece as ordinary text.
        bool thinking = thought && thought->is_boolean() && thought->get<bool>();
        bool ok = thinking ? sink.emit(LlmEvent{LlmEvent::ThinkingDelta{text->get<std::string>()}})
                           : sink.emit(LlmEvent{LlmEvent::TextDelta{text->get<std::string>()}});
        if (!ok) return false;
      } else if (auto* call = json_member(part, "functionCall")) {
        auto* name = json_member(*call, "name");
        auto* id = json_member(*call, "id");
        // The service's own id is used when it is a non-empty string. Otherwise the counter
        // advances until the id is unused: with "call_1" already given by the service and the
        // counter at 0, the loop tries "call_1", then settles on "call_2".
        std::string call_id;
        if (id && id->is_string() && !id->get_ref<const std::string&>().empty())
          call_id = id->get<std::string>();
        else
          do call_id = "call_" + std::to_string(++state.tool_call_counter);
          while (state.call_ids.contains(call_id));
        state.call_ids.insert(call_id);
        auto* args = json_member(*call, "args");
        // The arguments come whole with the call, so they travel as text in the start event
        // itself, and a call without any gets an empty object.
        std::string arguments = args ? args->dump(-1, ' ', false, json::error_handler_t::replace) : "{}";
        if (!sink.emit(LlmEvent{LlmEvent::ToolCallStart{call_id, name && name->is_string() ? name->get<std::string>() : "",
                                                        std::move(arguments)}}))
          return false;
      }
    }
    // Read after the parts, so the `Stop` follows the candidate's own content. stop_sent lets just
    // the first non-empty reason through, whichever candidate or chunk it comes from.
    auto* reason = json_member(candidate, "finishReason");
    if (reason && reason->is_string() && !reason->get_ref<const std::string&>().empty() && !state.stop_sent) {
      state.stop_sent = true;
      if (!sink.emit(LlmEvent{LlmEvent::Stop{reason->get<std::string>()}})) return false;
    }
  }
  return true;
}

LlmHttpRequest GoogleGenAiProvider::build_request(const std::vector<LlmMessage>& messages,
                                                  const SharedToolList& tools) const {
  // The key travels in a header, not in the URL. The JSON body is left null because the next
  // statement sets the body as text, built through the cache with this provider's layout.
  LlmHttpRequest request = make_request(google_request_url(settings().base_url, settings().model_id),
                                        {{"x-goog-api-key", settings().api_key}}, json());
  request.body_text = bodies_->body_text(GoogleBodyLayout(settings().max_tokens), messages, tools);
  return request;
}

ReplyReaderFactory GoogleGenAiProvider::reply_reader() const {
  // Each reader factory gets a fresh state, held by shared pointer so that copies of the handler
  // go on using the same counter, ids and stop flag.
  auto state = std::make_shared<GoogleStreamState>();
  auto handler = [state](std::string_view, const json& data, EventSink& sink) { return parse_google_chunk(*state, data, sink); };
  return sse_reply_reader(handler, false);
}

}  // namespace quorvane::ai
