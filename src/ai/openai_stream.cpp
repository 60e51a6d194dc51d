// Decoding of OpenAI streaming replies, Chat Completions chunks and Responses events alike,
// into model events.
#include <fmt/format.h>

#include "ai/json_depth.hpp"
#include "base/utf8.hpp"
#include "ai/openai.hpp"
#include "ai/stream_decoder.hpp"
#include "core/json/nlohmann.hpp"
#include "log/log.hpp"

namespace quorvane::ai {

using nlohmann::json;

namespace {

// Turns a streamed reply into model events. `OpenAiReplyReader` splits the chunks into lines,
// `handle_openai_sse_line` keeps the "data:" ones, and `parse_data` reads the payload, by a short
// cut for plain Chat Completions text or by the full parser and `decode_openai_event`.
// `OpenAiStreamState` lives for one reply: it gathers tool calls until their name is known and
// remembers whether the end was already announced. Bytes kept for unfinished calls are counted at
// the sink and given back when the reader is destroyed.
constexpr std::string_view kOpenAiStreamTarget = "quorvane_ai::providers::openai";

/// The value at a JSON pointer made of object keys, or nullptr.
const json* at_path(const json& v, std::initializer_list<std::string_view> path) {
  const json* cur = &v;
  for (auto key : path) {
    cur = json_member(*cur, key);
    if (!cur) return nullptr;
  }
  return cur;
}

// The `replace` handler keeps invalid UTF-8 from throwing during the dump.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string_view protocol_label(OpenAiApiMode mode) {
  return mode == OpenAiApiMode::responses ? "Responses" : "Chat Completions";
}

// Every delta is new text, even one that repeats the text before it; an empty one adds
// nothing.
void emit_text(EventSink& sink, std::string_view incoming, bool thinking) {
  if (incoming.empty()) return;
  if (thinking)
    sink.emit(LlmEvent{LlmEvent::ThinkingDelta{std::string(incoming)}});
  else
    sink.emit(LlmEvent{LlmEvent::TextDelta{std::string(incoming)}});
}

// The id fixed at the start of the call wins, then the service's id, then the index as text, so a
// call at index 2 without any id is known as "2".
std::string chat_call_id(std::uint64_t index, const OpenAiChatToolCall& call) {
  if (call.call_id) return *call.call_id;
  if (call.id) return *call.id;
  return std::to_string(index);
}

std::size_t text_size(const std::optional<std::string>& text) { return text ? text->size() : 0; }

// Brings the count of `entry`'s bytes toward the reply's size to `kept`: what a decoder keeps
// of a call is bounded like what it emits, arguments still waiting for the call's name too.
template <typename Entry>
void recount(Entry& entry, std::size_t kept, EventSink& sink) {
  if (kept > entry.counted) {
    // `counted` moves only when the sink accepts the bytes, so what is later given back matches
    // what was taken.
    if (sink.hold(kept - entry.counted)) entry.counted = kept;
  } else {
    sink.unhold(entry.counted - kept);
    entry.counted = kept;
  }
}

std::size_t kept_bytes(const OpenAiChatToolCall& c) {
  return c.pending_arguments.size() + text_size(c.id) + text_size(c.call_id) + text_size(c.name);
}

std::size_t kept_bytes(const std::string& key, const OpenAiResponseToolCall& c) {
  return key.size() + c.pending_arguments.size() + text_size(c.call_id) + text_size(c.name);
}

// The entry of the call at `key`, made when it is new; nullptr once the reply has more calls
// than its limit (the reply then ends with that limit's error).
template <typename Map>
typename Map::mapped_type* call_entry(Map& calls, const typename Map::key_type& key, OpenAiStreamState& state,
                                      EventSink& sink) {
  // Looked up before the limit is asked about, so calls already begun can still grow when no new
  // one may be added.
  if (auto it = calls.find(key); it != calls.end()) return &it->second;
  if (!sink.may_gather_tool_call(calls.size())) {
    state.failed = true;
    return nullptr;
  }
  // Map nodes stay where they are when others are inserted, so the returned pointer remains valid
  // while the call is handled.
  return &calls.try_emplace(key).first->second;
}

// Merges one piece of a call into its entry. A first piece with id "c1" and name "f" emits the
// start; later pieces with {"a": and 1} are passed on at once as deltas under "c1". Pieces that
// come before the name wait in `pending_arguments`.
void accumulate_chat_tool_call(OpenAiStreamState& state, std::uint64_t index, const std::string* id,
                               std::optional<std::string_view> fallback_id, const json& function, EventSink& sink) {
  auto* found = call_entry(state.chat_tool_calls, index, state, sink);
  if (!found) return;
  auto& entry = *found;
  if (id) {
    // An id from the service replaces an earlier one, while the fallback only fills a gap.
    entry.id = *id;
  } else if (fallback_id && !entry.id) {
    entry.id = std::string(*fallback_id);
  }
  std::optional<std::string> arguments;
  if (function.is_object()) {
    if (auto* name = json_string_member(function, "name")) entry.name = *name;
    arguments = openai_arguments_text(json_member(function, "arguments"));
  }
  if (!entry.started && entry.name) {
    std::string call_id = chat_call_id(index, entry);
    // Fixes the id at the moment it is announced. `chat_call_id` prefers this field, so a
    // different `id` in a later piece cannot split the call in two.
    entry.call_id = call_id;
    entry.started = true;
    sink.emit(LlmEvent{LlmEvent::ToolCallStart{call_id, *entry.name, ""}});
    if (!entry.pending_arguments.empty()) {
      // The waiting text is older than this piece's arguments, so it has to go out first; the code
      // below sends the new ones after it.
      std::string pending = std::exchange(entry.pending_arguments, std::string());
      // The arguments leave the entry for the event, which counts them in their turn.
      recount(entry, kept_bytes(entry), sink);
      sink.emit(LlmEvent{LlmEvent::ToolCallDelta{call_id, std::move(pending)}});
    }
  }
  if (arguments && !arguments->empty()) {
    if (entry.started)
      sink.emit(LlmEvent{LlmEvent::ToolCallDelta{chat_call_id(index, entry), std::move(*arguments)}});
    else
      entry.pending_arguments += *arguments;
  }
  // Runs on each piece, since the id and the name change the kept size as well as the waiting
  // arguments.
  recount(entry, kept_bytes(entry), sink);
}

// Announces the call once and returns its id, or nothing while the name is unknown. A call already
// started just returns its stored id, so repeated calls emit nothing.
std::optional<std::string> start_response_tool_call(const std::string& key, OpenAiResponseToolCall& entry, EventSink& sink) {
  if (entry.started) return entry.call_id;
  if (!entry.name) return std::nullopt;
  // Without a `call_id` the item's key serves as the id.
  std::string call_id = entry.call_id ? *entry.call_id : key;
  entry.started = true;
  sink.emit(LlmEvent{LlmEvent::ToolCallStart{call_id, *entry.name, ""}});
  // These pieces came before the start event and would refer to an unannounced call had they been
  // sent earlier.
  if (!entry.pending_arguments.empty()) {
    std::string pending = std::exchange(entry.pending_arguments, std::string());
    // The arguments leave the entry for the event, which counts them in their turn.
    recount(entry, kept_bytes(key, entry), sink);
    sink.emit(LlmEvent{LlmEvent::ToolCallDelta{call_id, std::move(pending)}});
  }
  return call_id;
}

// Only writes a debug log entry and emits no event. Usage is looked for at the top level first and
// then under `response`, with the token names of either protocol.
void read_usage(const json& event) {
  const json* usage = json_member(event, "usage");
  if (!usage) usage = at_path(event, {"response", "usage"});
  if (!usage || !usage->is_object()) return;
  auto count = [](const json* v) -> std::optional<std::uint64_t> {
    // Negative, fractional and non-numeric counts are treated as absent.
    if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
    return std::nullopt;
  };
  const json* prompt = json_member(*usage, "prompt_tokens");
  if (!prompt) prompt = json_member(*usage, "input_tokens");
  const json* cached = at_path(*usage, {"prompt_tokens_details", "cached_tokens"});
  if (!cached) cached = at_path(*usage, {"input_tokens_details", "cached_tokens"});
  auto p = count(prompt);
  auto c = count(cached);
  if (!p && !c) return;
  std::vector<log::Field> fields;
  if (p) fields.emplace_back("prompt_tokens", *p);
  if (c) fields.emplace_back("cached_tokens", *c);
  log::debug(kOpenAiStreamTarget, "LLM prompt cache usage reported", std::move(fields));
}

bool is_error_event(const json& event) {
  // A member "error": null means no error, so its mere presence does not decide.
  if (auto* e = json_member(event, "error"); e && !e->is_null()) return true;
  if (auto* e = at_path(event, {"response", "error"}); e && !e->is_null()) return true;
  if (auto* type = json_string_member(event, "type"); type && (*type == "error" || *type == "response.failed")) return true;
  return false;
}

// Takes the most specific text there is: the nested message, then a top-level `message` if no
// nested one exists, then `error` as a plain string. The last resort is the whole event as JSON,
// so the message is not empty.
std::string error_message(const json& event) {
  const json* nested = at_path(event, {"error", "message"});
  if (!nested) nested = at_path(event, {"response", "error", "message"});
  if (nested && nested->is_string()) return nested->get<std::string>();
  if (!nested)
    if (auto* m = json_string_member(event, "message")) return *m;
  if (auto* e = json_string_member(event, "error")) return *e;
  return compact(event);
}

void decode_chat(const json& event, OpenAiStreamState& state, EventSink& sink) {
  const json* choices = json_member(event, "choices");
  // A chunk with an empty `choices` array has nothing to decode.
  if (!choices || !choices->is_array() || choices->empty()) return;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) continue;
    if (const json* delta = json_member(choice, "delta"); delta && delta->is_object()) {
      if (auto* content = json_string_member(*delta, "content")) emit_text(sink, *content, false);
      for (auto name : {"reasoning_content", "reasoning", "thinking"}) {
        if (const json* r = json_member(*delta, name)) {
          if (r->is_string()) emit_text(sink, r->get_ref<const std::string&>(), true);
          // Stops at the first of the three names that is present, so text sent under two of them
          // is emitted once.
          break;
        }
      }
      if (const json* details = json_member(*delta, "reasoning_details"); details && details->is_array()) {
        std::string joined;
        // The pieces are joined into one event; entries without a text add nothing.
        for (const auto& d : *details)
          if (auto* t = json_string_member(d, "text")) joined += *t;
        emit_text(sink, joined, true);
      }
      if (const json* calls = json_member(*delta, "tool_calls"); calls && calls->is_array()) {
        for (const auto& call : *calls) {
          const json* function = json_member(call, "function");
          if (!function) continue;
          const json* index = json_member(call, "index");
          std::uint64_t i = index && index->is_number_unsigned() ? index->get<std::uint64_t>() : 0;
          accumulate_chat_tool_call(state, i, json_string_member(call, "id"), std::nullopt, *function, sink);
        }
      }
      // The single-call form has neither index nor id, so it uses entry 0 and the fixed id
      // "function_call".
      if (const json* fc = json_member(*delta, "function_call"))
        accumulate_chat_tool_call(state, 0, nullptr, "function_call", *fc, sink);
    }
    // Read after the delta, so text or arguments in the same chunk come before the stop. The flag
    // also keeps a following "[DONE]" from sending a second one.
    if (auto* reason = json_string_member(choice, "finish_reason"); reason && !state.finished) {
      state.finished = true;
      sink.emit(LlmEvent{LlmEvent::Stop{*reason}});
    }
  }
}

// Dispatches on the event's `type`; types not listed are ignored. Error events do not get here,
// because `decode_openai_event` handles them first.
void decode_responses(const json& event, OpenAiStreamState& state, EventSink& sink) {
  auto* type_ptr = json_string_member(event, "type");
  if (!type_ptr) return;
  const std::string& type = *type_ptr;
  if (type == "response.completed") {
    if (!state.finished) {
      state.finished = true;
      sink.emit(LlmEvent{LlmEvent::Stop{"stop"}});
    }
  } else if (type == "response.output_text.delta") {
    if (auto* d = json_string_member(event, "delta")) emit_text(sink, *d, false);
  } else if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
    if (auto* d = json_string_member(event, "delta")) emit_text(sink, *d, true);
  } else if (type == "response.output_item.added") {
    const json* item = json_member(event, "item");
    if (!item || !item->is_object()) return;
    auto* item_type = json_string_member(*item, "type");
    if (!item_type || *item_type != "function_call") return;
    // The key is the item's id, by which the later argument events find the entry through their
    // `item_id`. It is not the id the emitted events carry: with item "fc_1" and `call_id`
    // "call_9", the map uses the first and the events the second.
    std::string key;
    if (auto* id = json_string_member(*item, "id"))
      key = *id;
    else if (auto* item_id = json_string_member(event, "item_id"))
      key = *item_id;
    auto* found = call_entry(state.response_tool_calls, key, state, sink);
    if (!found) return;
    auto& entry = *found;
    auto* call_id = json_string_member(*item, "call_id");
    entry.call_id = call_id ? *call_id : key;
    auto* name = json_string_member(*item, "name");
    // A missing name is stored as an empty string rather than left unset, since an unset name
    // would hold back the start event.
    entry.name = name ? *name : std::string();
    recount(entry, kept_bytes(key, entry), sink);
    auto arguments = openai_arguments_text(json_member(*item, "arguments"));
    auto announced = start_response_tool_call(key, entry, sink);
    if (announced && arguments && !arguments->empty()) {
      // Marks the arguments as delivered, so the "done" event does not send them again.
      entry.arguments_seen = true;
      sink.emit(LlmEvent{LlmEvent::ToolCallDelta{*announced, std::move(*arguments)}});
    }
  } else if (type == "response.function_call_arguments.delta") {
    auto* item_id = json_string_member(event, "item_id");
    std::string key = item_id ? *item_id : std::string();
    auto fragment = openai_arguments_text(json_member(event, "delta"));
    // Tested before the entry is looked up, so an empty fragment does not create one.
    if (!fragment || fragment->empty()) return;
    auto* found = call_entry(state.response_tool_calls, key, state, sink);
    if (!found) return;
    auto& entry = *found;
    std::string call_id = entry.call_id ? *entry.call_id : key;
    entry.arguments_seen = true;
    if (entry.started)
      sink.emit(LlmEvent{LlmEvent::ToolCallDelta{call_id, std::move(*fragment)}});
    else
      entry.pending_arguments += *fragment;
    recount(entry, kept_bytes(key, entry), sink);
  } else if (type == "response.function_call_arguments.done") {
    auto* item_id = json_string_member(event, "item_id");
    std::string key = item_id ? *item_id : std::string();
    auto* found = call_entry(state.response_tool_calls, key, state, sink);
    if (!found) return;
    auto& entry = *found;
    if (auto* c = json_string_member(event, "call_id")) entry.call_id = *c;
    if (auto* n = json_string_member(event, "name")) entry.name = *n;
    recount(entry, kept_bytes(key, entry), sink);
    std::string call_id = entry.call_id ? *entry.call_id : key;
    // A call that was not announced by "output_item.added" gets its start here, provided a name is
    // known by now.
    if (!entry.started)
      if (auto announced = start_response_tool_call(key, entry, sink)) call_id = *announced;
    // The "done" event repeats the full arguments. After the deltas {"a": and 1} it carries
    // {"a":1}, which would double the text; it is used only when no piece came before.
    if (!entry.arguments_seen) {
      auto arguments = openai_arguments_text(json_member(event, "arguments"));
      if (arguments && !arguments->empty()) sink.emit(LlmEvent{LlmEvent::ToolCallDelta{call_id, std::move(*arguments)}});
    }
  }
}

// A reader of the shape nearly every Chat Completions chunk of a streamed answer has:
//   {"id":"…","object":"…","created":1,"model":"…",
//    "choices":[{"index":0,"delta":{"role":"…","content":"…"},"finish_reason":null}]}
// with any of those members missing and in any order. It takes the delta's text out without
// building a document, which is most of the cost of a chunk. Anything else (another member,
// no choice or two, a finish reason, a surrogate escape, a control character, text that is
// not valid UTF-8, a duplicated member) is declined and goes through the full parser.
class PlainChatChunk {
 public:
  explicit PlainChatChunk(std::string_view text) : s_(text) {}

  /// True when the whole text has the shape; `content` is then the delta's text, if any.
  bool read(std::optional<std::string>& content) {
    // Checked once for the whole text, so `string` can copy bytes without validating them.
    if (!base::utf8_valid(s_)) return false;
    bool ok = object([&](std::string_view key) {
      if (key == "choices") return once(kChoices) && choices(content);
      if (key == "created") return once(kCreated) && number();
      if (key == "id") return once(kId) && string(nullptr);
      if (key == "object") return once(kObject) && string(nullptr);
      if (key == "model") return once(kModel) && string(nullptr);
      if (key == "system_fingerprint") return once(kFingerprint) && string(nullptr);
      return false;
    });
    skip_space();
    // Trailing white space is allowed, but anything else after the closing brace declines the
    // chunk.
    return ok && i_ == s_.size();
  }

 private:
  enum Seen : unsigned {
    kChoices = 1u << 0, kCreated = 1u << 1, kId = 1u << 2, kObject = 1u << 3, kModel = 1u << 4,
    kFingerprint = 1u << 5, kIndex = 1u << 6, kDelta = 1u << 7, kFinish = 1u << 8, kLogprobs = 1u << 9,
    kRole = 1u << 10, kContent = 1u << 11,
  };

  bool once(Seen member) {
    // A repeated member is declined, which leaves the choice between the two values to the full
    // parser.
    if (seen_ & member) return false;
    seen_ |= member;
    return true;
  }

  // Accepts exactly one choice: an empty array fails at the opening brace, a second choice at the
  // closing bracket.
  bool choices(std::optional<std::string>& content) {
    if (!take('[')) return false;
    bool ok = object([&](std::string_view key) {
      if (key == "delta") return once(kDelta) && delta(content);
      if (key == "index") return once(kIndex) && number();
      // Only null passes, so a chunk with a real finish reason reaches the full decoder, which
      // emits the stop.
      if (key == "finish_reason") return once(kFinish) && null();
      if (key == "logprobs") return once(kLogprobs) && null();
      return false;
    });
    return ok && take(']');
  }

  bool delta(std::optional<std::string>& content) {
    return object([&](std::string_view key) {
      if (key == "content") {
        if (!once(kContent)) return false;
        skip_space();
        // An "n" can only begin null here. `content` then stays unset, whereas "" sets it to an
        // empty string.
        if (i_ < s_.size() && s_[i_] == 'n') return null();
        content.emplace();
        return string(&*content);
      }
      if (key == "role") return once(kRole) && string(nullptr);
      return false;
    });
  }

  // An object whose every member `member` reads (it is called after the colon).
  template <typename F>
  bool object(F&& member) {
    if (!take('{')) return false;
    skip_space();
    // The empty object is handled before the loop, because the loop demands a member after each
    // comma and so declines {"a":1,}.
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      std::string_view key;
      if (!plain_key(key) || !take(':') || !member(key)) return false;
      skip_space();
      if (i_ >= s_.size()) return false;
      char c = s_[i_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  // A member name without escapes.
  bool plain_key(std::string_view& key) {
    if (!take('"')) return false;
    // Finds the first quote or backslash. If the backslash comes first the name holds an escape,
    // and the chunk is declined instead of comparing an undecoded name.
    std::size_t end = s_.find_first_of("\"\\", i_);
    if (end == std::string_view::npos || s_[end] != '"') return false;
    key = s_.substr(i_, end - i_);
    for (unsigned char c : key)
      if (c < 0x20) return false;
    i_ = end + 1;
    return true;
  }

  // A string, decoded into `out` when given.
  bool string(std::string* out) {
    if (!take('"')) return false;
    for (;;) {
      std::size_t start = i_;
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      // Plain stretches are copied whole between escapes: ab\ncd is appended as "ab", a newline
      // and "cd".
      if (out) out->append(s_.substr(start, i_ - start));
      if (i_ >= s_.size()) return false;
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\' || i_ >= s_.size()) return false;  // a raw control character
      char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          // Makes sure four characters remain before the loop reads them unchecked.
          if (i_ + 4 > s_.size()) return false;
          std::uint32_t cp = 0;
          for (int k = 0; k < 4; ++k) {
            char h = s_[i_++];
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') cp |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') cp |= static_cast<std::uint32_t>(h - 'A' + 10);
            else return false;
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // pairs are left to the full parser
          if (out) append_utf8(*out, cp);
          // The character is already written, so the single-character append after the switch must
          // be skipped.
          continue;
        }
        default: return false;
      }
      if (out) out->push_back(plain);
    }
  }

  // Three bytes suffice because four hex digits reach at most 0xFFFF and surrogates are declined
  // before. 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A JSON number.
  bool number() {
    skip_space();
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return false;
    // A leading zero stands alone, as JSON demands. In 01 the number ends after the 0, and the
    // caller then fails on the 1, which is neither a comma nor a closing brace.
    if (s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() {
    std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    // At least one digit is required, so "1." and "1e" are declined.
    return i_ > start;
  }

  bool null() {
    skip_space();
    // `i_` never passes the end, so `substr` cannot throw; near the end it just yields a shorter
    // text that does not match.
    if (s_.substr(i_, 4) != "null") return false;
    i_ += 4;
    return true;
  }

  bool take(char c) {
    skip_space();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // Borrows the payload, which must outlive the reader. The position and the seen members are not
  // reset, so an object reads one chunk.
  std::string_view s_;
  std::size_t i_ = 0;
  // One set of bits serves all levels, since the shape has just one choice and one delta.
  unsigned seen_ = 0;
};

void parse_data(std::string_view payload, OpenAiStreamState& state, OpenAiApiMode mode, EventSink& sink) {
  if (mode == OpenAiApiMode::chat_completions) {
    std::optional<std::string> content;
    // Nothing is emitted while reading, so a declined chunk can go to the full parser from the
    // start. `content` may hold part of the text then and must not be used.
    if (PlainChatChunk(payload).read(content)) {
      // What the full decoder does with such a chunk: no usage to report, no error, its text.
      state.usage_inspected = true;
      if (content) emit_text(sink, *content, false);
      return;
    }
  }
  // Refused before parsing: the decoder copies and dumps what it reads, recursively.
  if (json_text_too_deep(payload)) {
    state.finished = true;
    // Makes the reader stop after this line and ignore the lines that follow.
    state.failed = true;
    sink.emit(LlmEvent{LlmEvent::Error{LlmError::stream_parse(too_deep_event_text()).to_string()}});
    return;
  }
  // Exceptions are switched off, so invalid text gives a discarded value instead of a throw.
  auto value = json::parse(payload, nullptr, false);
  if (value.is_discarded()) {
    auto cleaned = strip_control_characters(payload);
    // Raw control characters inside strings are invalid JSON, so a second try can succeed without
    // them. If nothing was removed, the same text would only fail again.
    if (cleaned.size() != payload.size()) value = json::parse(cleaned, nullptr, false);
  }
  if (value.is_discarded()) {
    log::warn(kOpenAiStreamTarget, fmt::format("Failed to parse {} SSE data: {} bytes, preview: {:?}", protocol_label(mode),
                                   payload.size(), std::string(base::utf8_prefix(payload, 80))));
    // An unreadable event is dropped with the warning and the stream goes on.
    return;
  }
  decode_openai_event(value, state, mode, sink);
}

/// The reading step: lines of one response through a fresh decoder state.
class OpenAiReplyReader final : public ReplyReader {
 public:
  OpenAiReplyReader(const ResponseHead& head, EventSink& sink, OpenAiApiMode mode) : head_(head), sink_(sink), mode_(mode) {}
  // A retried request decodes its next reply afresh: what this one kept no longer counts.
  ~OpenAiReplyReader() override {
    for (const auto& [index, call] : state_.chat_tool_calls) sink_.unhold(call.counted);
    for (const auto& [key, call] : state_.response_tool_calls) sink_.unhold(call.counted);
  }
  OpenAiReplyReader(const OpenAiReplyReader&) = delete;
  OpenAiReplyReader& operator=(const OpenAiReplyReader&) = delete;

  bool on_chunk(std::string_view chunk) override {
    // Once reading has failed or stopped, later chunks are refused without being counted or
    // decoded.
    if (failure_ || stopped_) return false;
    bytes_read_ += chunk.size();
    preview_.take(chunk);
    if (!lines_.feed(chunk)) {
      failure_ = LlmError::stream_parse(buffer_limit_text());
      return false;
    }
    while (auto line = lines_.next_line()) {
      handle(*line);
      // Tested after each line, because one chunk can hold many and the rest must not be decoded
      // once the reply has ended.
      if (sink_.receiver_gone() || state_.failed || sink_.over_limit()) {
        stopped_ = true;
        return false;
      }
    }
    return true;
  }

  std::expected<void, LlmError> finish() override {
    // Order matters here. A stored failure is returned first, while a deliberate stop counts as
    // success and leaves the remaining text undecoded.
    if (failure_) return std::unexpected(*failure_);
    if (stopped_ || sink_.receiver_gone()) return {};
    // Closes the splitter before asking for more, so lines it still holds are handled ahead of the
    // unfinished one.
    if (!lines_.finish()) return std::unexpected(LlmError::stream_parse(buffer_limit_text()));
    while (auto line = lines_.next_line()) handle(*line);
    if (auto last = lines_.take_partial_line()) {
      // A body that ends where the connection closes and stops inside a line was cut; the
      // provider's own stop, when it came first, stands.
      if (head_.close_delimited && state_.finished) return {};
      if (auto cut = cut_line_failure(head_, sink_, bytes_read_, *last, saw_data_)) return std::unexpected(*cut);
      // A last line without a line break that was not judged cut is decoded like the others.
      handle(*last);
    }
    // A success status whose body is no event stream at all (a proxy's page, say) is a failure.
    if (bytes_read_ > 0 && !saw_data_)
      return std::unexpected(LlmError::stream_parse(not_sse_text(head_.content_type, bytes_read_, preview_.text())));
    // A body that ends without a finish reason, "[DONE]" or "response.completed" is left
    // unfinished: the driver takes it for a cut transfer.
    return {};
  }

  LlmError read_failure(std::string_view client_error, std::string_view cause_chain) const override {
    return LlmError::transport(body_read_failure_text(head_, bytes_read_, client_error, cause_chain));
  }

 private:
  void handle(std::string_view line) {
    // The loop in `finish` does not test for this itself, so the check here keeps lines after a
    // refused event from being decoded.
    if (state_.failed) return;
    // Set even when the payload later fails to parse: the flag says that the body is an event
    // stream, not that its events were good.
    if (base::trim_white_space(line).starts_with("data:")) saw_data_ = true;
    handle_openai_sse_line(line, state_, mode_, sink_);
  }

  ResponseHead head_;
  // Held by reference and still used in the destructor, so the sink must outlive the reader.
  EventSink& sink_;
  OpenAiApiMode mode_;
  OpenAiStreamState state_;
  SseLineSplitter lines_;
  std::uint64_t bytes_read_ = 0;
  BodyPreview preview_;
  bool saw_data_ = false;
  bool stopped_ = false;
  std::optional<LlmError> failure_;
};

}  // namespace

std::string strip_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20) {
      // These are the white-space controls: tab, line feed, vertical tab, form feed and carriage
      // return.
      if (c == '\t' || c == '\n' || c == 0x0B || c == 0x0C || c == '\r') out.push_back(static_cast<char>(c));
      continue;
    }
    if (c == 0x7F) continue;
    // The control characters U+0080 to U+009F are two bytes in UTF-8, C2 and then 80 to 9F, and
    // both are dropped together. C2 85, the next-line character, counts as white space and stays.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F && next != 0x85) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::optional<std::string> openai_arguments_text(const json* value) {
  if (!value || value->is_null()) return std::nullopt;
  // A string is taken as the argument text itself, without quotes, because a streamed piece such
  // as {"a": is not complete JSON. An object that arrives whole is dumped below instead.
  if (value->is_string()) return strip_control_characters(value->get_ref<const std::string&>());
  return compact(*value);
}

void handle_openai_sse_line(std::string_view line, OpenAiStreamState& state, OpenAiApiMode mode, EventSink& sink) {
  auto trimmed = base::trim_white_space(line);
  // Other lines, such as "event:" lines, comments and blank separators, are skipped; the Responses
  // decoder takes the event type from the JSON.
  if (!trimmed.starts_with("data:")) return;
  auto rest = base::trim_white_space(trimmed.substr(5));  // its end is trimmed already
  if (rest == "[DONE]") {
    // Chat Completions normally gave its finish reason already; this stop is for replies that end
    // without one.
    if (!state.finished) {
      state.finished = true;
      sink.emit(LlmEvent{LlmEvent::Stop{"stop"}});
    }
    return;
  }
  parse_data(rest, state, mode, sink);
}

void decode_openai_event(const json& event, OpenAiStreamState& state, OpenAiApiMode mode, EventSink& sink) {
  if (is_error_event(event)) {
    // Marks the reply as ended, so a "[DONE]" after the error does not add a normal stop.
    state.finished = true;
    sink.emit(LlmEvent{LlmEvent::Error{error_message(event)}});
    return;
  }
  if (!state.usage_inspected) {
    read_usage(event);
    state.usage_inspected = true;
  }
  if (mode == OpenAiApiMode::responses)
    decode_responses(event, state, sink);
  else
    decode_chat(event, state, sink);
}

ReplyReaderFactory openai_reply_reader(OpenAiApiMode mode) {
  // `mode` is captured by value, so the factory can be kept and called again, with each call
  // giving a reader that has its own state.
  return [mode](const ResponseHead& head, EventSink& sink) -> std::unique_ptr<ReplyReader> {
    return std::make_unique<OpenAiReplyReader>(head, sink, mode);
  };
}

}  // namespace quorvane::ai
