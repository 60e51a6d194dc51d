// The scripted model server: Beast over blocking loopback sockets, one thread per
// connection, and the stream builders of the four wire formats.
#include "testing/scripted_model_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace quorvane::testing {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using json = nlohmann::json;

// ---- RecordedRequest ----

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// Returns the first match in arrival order when a header was sent more than once, and nullopt when
// none matches. Both names are lowered, so a client's "Authorization" is found by "authorization".
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto lower = [](std::string_view s) {
    std::string out(s);
    // std::tolower is undefined for negative values, and a char above 0x7F may be negative, hence
    // the cast through unsigned char.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  auto want = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == want) return v;
  return std::nullopt;
}

// Exceptions are turned off in the parser, so an empty or malformed body gives a discarded value;
// test it with is_discarded() before reading fields.
json RecordedRequest::json() const { return json::parse(body, nullptr, false); }

// ---- ScriptedReply ----

ScriptedReply ScriptedReply::sse(std::vector<std::string> chunks) {
  // Status 200 and chunked transfer stay at their defaults, which is what lets write_reply send
  // the pieces separately.
  ScriptedReply r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.chunks = std::move(chunks);
  return r;
}

ScriptedReply ScriptedReply::status_reply(int status, std::string body, std::string content_type) {
  ScriptedReply r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.chunks = {std::move(body)};
  // With chunking off, write_reply joins the chunks into one body and sends a Content-Length.
  r.chunked = false;
  return r;
}

ScriptedReply ScriptedReply::not_sse(std::string body, std::string content_type) {
  return status_reply(200, std::move(body), std::move(content_type));
}

// This and the modifiers below change the temporary in place and hand back a reference to it, so
// they chain, as in sse(...).until_close().cut_after(2). The result must be moved into a value,
// such as enqueue's parameter, before the full expression ends.
ScriptedReply&& ScriptedReply::until_close() && {
  close_delimited = true;
  return std::move(*this);
}

// A reply holds one fault, so a later cut_after, reset_after or stall_after replaces an earlier
// one. With n = 0 the connection breaks after the response head, before any body chunk.
ScriptedReply&& ScriptedReply::cut_after(std::size_t n) && {
  fault = Fault::cut;
  fault_after = n;
  return std::move(*this);
}
ScriptedReply&& ScriptedReply::reset_after(std::size_t n) && {
  fault = Fault::reset;
  fault_after = n;
  return std::move(*this);
}
ScriptedReply&& ScriptedReply::stall_after(std::size_t n, std::chrono::milliseconds how_long) && {
  fault = Fault::stall;
  fault_after = n;
  stall = how_long;
  return std::move(*this);
}
ScriptedReply&& ScriptedReply::with_chunk_delay(std::chrono::milliseconds delay) && {
  chunk_delay = delay;
  return std::move(*this);
}
// The chunks are joined before they are cut, so a new piece can span two old ones: "abc", "de"
// with size 2 becomes "ab", "cd", "e". Cuts fall on bytes and may split an event or a multi-byte
// character. A fault position set before or after this call counts the new pieces.
ScriptedReply&& ScriptedReply::rechunk(std::size_t size) && {
  std::string all;
  for (const auto& c : chunks) all += c;
  chunks.clear();
  for (std::size_t i = 0; i < all.size(); i += std::max<std::size_t>(1, size)) chunks.push_back(all.substr(i, size));
  return std::move(*this);
}

namespace {
// These spellings must match the ones from_json compares against, or a fault would be lost when a
// reply is written out and read back.
std::string_view fault_name(Fault f) {
  switch (f) {
    case Fault::cut: return "cut";
    case Fault::reset: return "reset";
    case Fault::stall: return "stall";
    default: return "none";
  }
}
}  // namespace

json ScriptedReply::to_json() const {
  // Headers go out as an array of two-element arrays, which keeps their order and repeated names;
  // a JSON object would lose both.
  json h = json::array();
  for (const auto& [n, v] : headers) h.push_back(json::array({n, v}));
  return json{{"status", status},         {"headers", h},
              {"chunks", chunks},         {"chunked", chunked}, {"close_delimited", close_delimited},
              {"chunk_delay_ms", chunk_delay.count()}, {"fault", fault_name(fault)},
              {"fault_after", fault_after}, {"stall_ms", stall.count()}};
}

// Builds a base reply first, from "format" plus "turn" or else from "body", then lets the
// individual fields override it. "format" wins when both are given, and with neither the base is
// an empty chunked 200. A missing field keeps the base's value; a required conversion to the wrong
// type throws.
ScriptedReply ScriptedReply::from_json(const json& v) {
  ScriptedReply r;
  if (v.contains("format")) {
    r = scripted::for_format(v.at("format").get<std::string>(), scripted::turn_from_json(v.value("turn", json::object())));
  } else if (v.contains("body")) {
    // A body given as a JSON value instead of a string is serialized to text, so a script file can
    // hold it unescaped.
    r = status_reply(v.value("status", 200), v.at("body").is_string() ? v.at("body").get<std::string>() : v.at("body").dump(),
                     v.value("content_type", std::string("application/json")));
  }
  if (v.contains("status")) r.status = v.at("status").get<int>();
  if (v.contains("headers")) {
    // Given headers replace the base's whole list, Content-Type included; they are not merged.
    r.headers.clear();
    for (const auto& pair : v.at("headers")) r.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  }
  if (v.contains("chunks")) r.chunks = v.at("chunks").get<std::vector<std::string>>();
  if (v.contains("chunked")) r.chunked = v.at("chunked").get<bool>();
  if (v.contains("close_delimited")) r.close_delimited = v.at("close_delimited").get<bool>();
  r.chunk_delay = std::chrono::milliseconds(v.value("chunk_delay_ms", r.chunk_delay.count()));
  auto f = v.value("fault", std::string("none"));
  // An unknown fault name is read as no fault.
  r.fault = f == "cut" ? Fault::cut : f == "reset" ? Fault::reset : f == "stall" ? Fault::stall : Fault::none;
  r.fault_after = v.value("fault_after", r.fault_after);
  r.stall = std::chrono::milliseconds(v.value("stall_ms", r.stall.count()));
  return r;
}

// ---- wire formats ----

namespace scripted {

namespace {

// Cuts text into pieces of about `size` bytes, where 0 counts as 1 and empty text gives no pieces,
// so the builders emit no delta for it. A piece grows past `size` to finish a character: "héllo"
// with size 2 gives "hé" (3 bytes), "ll", "o". The pieces are put into JSON, and dump() throws on
// a split UTF-8 sequence.
std::vector<std::string> pieces(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  size = std::max<std::size_t>(1, size);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = std::min(size, text.size() - i);
    // Keep multi-byte characters whole: a provider sends text, not bytes.
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// dump() without indentation escapes line breaks inside strings, so the payload stays on one
// "data:" line; the blank line after it ends the event.
std::string data_line(const json& v) { return "data: " + v.dump() + "\n\n"; }
std::string named(std::string_view event, const json& v) { return fmt::format("event: {}\ndata: {}\n\n", event, v.dump()); }

}  // namespace

// Streams the role, then reasoning, text and tool calls, then the closing chunks. Leaving out
// send_finish drops the finish reason, the usage and "[DONE]" together, while the HTTP body itself
// still ends normally.
ScriptedReply openai_chat(const Turn& t) {
  std::vector<std::string> out;
  // The default nullptr becomes a JSON null finish_reason, the value carried by the chunks before
  // the closing one.
  auto chunk = [](json delta, json finish = nullptr) {
    return json{{"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"},
                {"created", 1700000000},
                {"model", "scripted"},
                {"choices", json::array({json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}})}};
  };
  out.push_back(data_line(chunk(json{{"role", "assistant"}, {"content", ""}})));
  for (const auto& p : pieces(t.thinking, t.piece)) out.push_back(data_line(chunk(json{{"reasoning_content", p}})));
  for (const auto& p : pieces(t.text, t.piece)) out.push_back(data_line(chunk(json{{"content", p}})));
  for (std::size_t i = 0; i < t.tool_calls.size(); ++i) {
    const auto& c = t.tool_calls[i];
    // The first delta of a call carries its id and name with empty arguments; the later ones carry
    // just the index and a fragment, so a client has to join them by index. With piece 4, {"a":1}
    // arrives as {"a" and :1}.
    out.push_back(data_line(chunk(json{{"tool_calls", json::array({json{{"index", i},
                                                                          {"id", c.id},
                                                                          {"type", "function"},
                                                                          {"function", {{"name", c.name}, {"arguments", ""}}}}})}})));
    for (const auto& p : pieces(c.arguments, t.piece))
      out.push_back(data_line(chunk(json{{"tool_calls", json::array({json{{"index", i}, {"function", {{"arguments", p}}}}})}})));
  }
  if (t.send_finish) {
    // An explicit reason wins; otherwise a turn with at least one tool call ends in "tool_calls"
    // and any other in "stop".
    std::string reason = !t.finish_reason.empty() ? t.finish_reason : t.tool_calls.empty() ? "stop" : "tool_calls";
    out.push_back(data_line(chunk(json::object(), reason)));
    // The usage chunk has an empty choices array, so a client that reads choices[0] without
    // checking fails here. The token counts are fixed and unrelated to the text.
    out.push_back(data_line(json{{"id", "chatcmpl-1"},
                                 {"object", "chat.completion.chunk"},
                                 {"choices", json::array()},
                                 {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 7}, {"total_tokens", 19},
                                            {"prompt_tokens_details", {{"cached_tokens", 0}}}}}}));
    out.push_back("data: [DONE]\n\n");
  }
  return ScriptedReply::sse(std::move(out));
}

ScriptedReply openai_responses(const Turn& t) {
  std::vector<std::string> out;
  int seq = 0;
  // Stamps the type into the body as well as the event line, and numbers the events from 0 in the
  // order they are emitted.
  auto ev = [&](std::string type, json body) {
    body["type"] = type;
    body["sequence_number"] = seq++;
    out.push_back(named(type, body));
  };
  ev("response.created", {{"response", {{"id", "resp_1"}, {"status", "in_progress"}, {"output", json::array()}}}});
  // Counts the output items actually emitted, so an absent part leaves no gap: with no thinking,
  // the text is item 0 and the first tool call item 1.
  int index = 0;
  if (!t.thinking.empty()) {
    ev("response.output_item.added", {{"output_index", index}, {"item", {{"id", "rs_1"}, {"type", "reasoning"}, {"summary", json::array()}}}});
    for (const auto& p : pieces(t.thinking, t.piece))
      ev("response.reasoning_summary_text.delta", {{"item_id", "rs_1"}, {"output_index", index}, {"summary_index", 0}, {"delta", p}});
    ev("response.output_item.done", {{"output_index", index}, {"item", {{"id", "rs_1"}, {"type", "reasoning"}}}});
    ++index;
  }
  if (!t.text.empty()) {
    ev("response.output_item.added",
       {{"output_index", index}, {"item", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", json::array()}}}});
    for (const auto& p : pieces(t.text, t.piece))
      ev("response.output_text.delta", {{"item_id", "msg_1"}, {"output_index", index}, {"content_index", 0}, {"delta", p}});
    ev("response.output_text.done", {{"item_id", "msg_1"}, {"output_index", index}, {"content_index", 0}, {"text", t.text}});
    ++index;
  }
  for (std::size_t i = 0; i < t.tool_calls.size(); ++i) {
    const auto& c = t.tool_calls[i];
    // A call has two ids: the generated item_id ("fc_1", "fc_2"), which ties its argument events
    // together, and the turn's own c.id, sent as call_id.
    std::string item_id = fmt::format("fc_{}", i + 1);
    ev("response.output_item.added",
       {{"output_index", index},
        {"item", {{"id", item_id}, {"type", "function_call"}, {"call_id", c.id}, {"name", c.name}, {"arguments", ""}, {"status", "in_progress"}}}});
    for (const auto& p : pieces(c.arguments, t.piece))
      ev("response.function_call_arguments.delta", {{"item_id", item_id}, {"output_index", index}, {"delta", p}});
    // The complete arguments are repeated here and in the done item, so a client may use either
    // the joined deltas or the final text.
    ev("response.function_call_arguments.done", {{"item_id", item_id}, {"output_index", index}, {"arguments", c.arguments}});
    ev("response.output_item.done",
       {{"output_index", index},
        {"item", {{"id", item_id}, {"type", "function_call"}, {"call_id", c.id}, {"name", c.name}, {"arguments", c.arguments}, {"status", "completed"}}}});
    ++index;
  }
  if (t.send_finish)
    ev("response.completed",
       {{"response", {{"id", "resp_1"}, {"status", "completed"},
                      {"usage", {{"input_tokens", 12}, {"output_tokens", 7}, {"input_tokens_details", {{"cached_tokens", 0}}}}}}}});
  return ScriptedReply::sse(std::move(out));
}

// Sends thinking, text and tool calls as content blocks, each opened, filled by deltas and stopped
// before the next begins, and all sharing one running index. Without send_finish the stream ends
// after the last block, with neither a stop reason nor message_stop.
ScriptedReply anthropic(const Turn& t) {
  std::vector<std::string> out;
  auto ev = [&](std::string type, json body) {
    body["type"] = type;
    out.push_back(named(type, body));
  };
  ev("message_start", {{"message", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", json::array()},
                                    {"model", "scripted"}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                                    {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}});
  int index = 0;
  if (!t.thinking.empty()) {
    ev("content_block_start", {{"index", index}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}});
    for (const auto& p : pieces(t.thinking, t.piece))
      ev("content_block_delta", {{"index", index}, {"delta", {{"type", "thinking_delta"}, {"thinking", p}}}});
    // The signature comes as a last delta inside the thinking block, so it must precede that
    // block's stop event.
    ev("content_block_delta", {{"index", index}, {"delta", {{"type", "signature_delta"}, {"signature", "c2lnbmF0dXJl"}}}});
    ev("content_block_stop", {{"index", index}});
    ++index;
  }
  // Sent on every turn, even an empty one; it belongs to no block and takes no index.
  out.push_back("event: ping\ndata: {\"type\": \"ping\"}\n\n");
  if (!t.text.empty()) {
    ev("content_block_start", {{"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    for (const auto& p : pieces(t.text, t.piece))
      ev("content_block_delta", {{"index", index}, {"delta", {{"type", "text_delta"}, {"text", p}}}});
    ev("content_block_stop", {{"index", index}});
    ++index;
  }
  for (const auto& c : t.tool_calls) {
    // The block opens with an empty input object; the real arguments follow as fragments of JSON
    // text, which parse only once joined.
    ev("content_block_start",
       {{"index", index}, {"content_block", {{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", json::object()}}}});
    for (const auto& p : pieces(c.arguments, t.piece))
      ev("content_block_delta", {{"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", p}}}});
    ev("content_block_stop", {{"index", index}});
    ++index;
  }
  if (t.send_finish) {
    std::string reason = !t.finish_reason.empty() ? t.finish_reason : t.tool_calls.empty() ? "end_turn" : "tool_use";
    ev("message_delta", {{"delta", {{"stop_reason", reason}, {"stop_sequence", nullptr}}}, {"usage", {{"output_tokens", 7}}}});
    ev("message_stop", json::object());
  }
  return ScriptedReply::sse(std::move(out));
}

ScriptedReply google(const Turn& t) {
  std::vector<std::string> out;
  // Events end in CRLF pairs here, unlike the bare newlines of the other builders, so a client's
  // event splitter has to accept both. A finish reason also brings the usage counts into the same
  // chunk.
  auto chunk = [&](json parts, std::optional<std::string> finish) {
    json candidate = {{"content", {{"parts", std::move(parts)}, {"role", "model"}}}, {"index", 0}};
    if (finish) candidate["finishReason"] = *finish;
    json body = {{"candidates", json::array({candidate})}, {"modelVersion", "scripted"}};
    if (finish) body["usageMetadata"] = {{"promptTokenCount", 12}, {"candidatesTokenCount", 7}, {"totalTokenCount", 19}};
    out.push_back("data: " + body.dump() + "\r\n\r\n");
  };
  for (const auto& p : pieces(t.thinking, t.piece)) chunk(json::array({json{{"text", p}, {"thought", true}}}), std::nullopt);
  for (const auto& p : pieces(t.text, t.piece)) chunk(json::array({json{{"text", p}}}), std::nullopt);
  // Calls are not streamed in pieces: they are gathered into one chunk, with the arguments as a
  // JSON object instead of text. Empty arguments become {}, and an empty id is left out.
  json calls = json::array();
  for (const auto& c : t.tool_calls) {
    json fc = {{"name", c.name}, {"args", json::parse(c.arguments.empty() ? "{}" : c.arguments, nullptr, false)}};
    if (!c.id.empty()) fc["id"] = c.id;
    calls.push_back(json{{"functionCall", fc}});
  }
  if (!calls.empty()) chunk(calls, std::nullopt);
  // The closing chunk carries an empty text part. Its default reason is "STOP" even when the turn
  // made tool calls.
  if (t.send_finish) chunk(json::array({json{{"text", ""}}}), t.finish_reason.empty() ? "STOP" : t.finish_reason);
  return ScriptedReply::sse(std::move(out));
}

// Any name other than the three tested here, misspelled ones included, gets the Chat Completions
// format.
ScriptedReply for_format(std::string_view format, const Turn& turn) {
  if (format == "openai_responses") return openai_responses(turn);
  if (format == "anthropic") return anthropic(turn);
  if (format == "google") return google(turn);
  return openai_chat(turn);
}

Turn turn_from_json(const json& v) {
  Turn t;
  t.thinking = v.value("thinking", std::string());
  t.text = v.value("text", std::string());
  t.finish_reason = v.value("finish_reason", std::string());
  t.send_finish = v.value("send_finish", true);
  t.piece = v.value("piece", std::size_t{4});
  for (const auto& c : v.value("tool_calls", json::array())) {
    // Arguments may be written as a string, which is passed on verbatim and so can hold
    // deliberately broken JSON, or as a JSON value, which is serialized. When missing they become
    // "{}".
    std::string args = c.contains("arguments") ? (c.at("arguments").is_string() ? c.at("arguments").get<std::string>()
                                                                                 : c.at("arguments").dump())
                                               : "{}";
    t.tool_calls.push_back({c.value("id", std::string()), c.value("name", std::string()), args});
  }
  return t;
}

}  // namespace scripted

// ---- the server ----

struct ScriptedModelServer::Impl {
  // Supplies the sockets' executor; it is never run, because the reads, writes and accepts here
  // are blocking calls on the server's own threads.
  net::io_context io;
  tcp::acceptor acceptor{io};
  // Written once before accept_thread starts, so it is read without the mutex.
  std::uint16_t port = 0;
  std::thread accept_thread;
  // Atomic because the accept loop and sleeping replies read it without holding the mutex.
  std::atomic<bool> stopping{false};

  // Guards the scripts, fallbacks, recorded requests, counters, sockets and connection threads
  // declared below.
  mutable std::mutex mutex;
  // Notified after a request is recorded and when a connection opens or ends; the two wait
  // functions sleep on it.
  mutable std::condition_variable changed;
  std::deque<ScriptedReply> script;
  std::optional<ScriptedReply> fallback;
  // Scripts of their own for requests whose path ends with the key (a peer with several
  // methods answered at once, in any order between them).
  std::map<std::string, std::deque<ScriptedReply>> routed;
  std::map<std::string, ScriptedReply> routed_fallback;
  std::vector<RecordedRequest> recorded;
  std::size_t open = 0;
  std::size_t accepted = 0;
  // The sockets of live connections, kept so that the destructor can wake threads blocked in a
  // read or write.
  std::list<std::shared_ptr<tcp::socket>> sockets;
  // Threads of ended connections stay here too and are joined in the destructor.
  std::vector<std::thread> connection_threads;

  // Caller holds the mutex.
  ScriptedReply next_reply_locked(const std::string& path) {
    // When several suffixes match, the first in map order that still has replies wins, not the
    // longest: for "/bot/send", the key "/bot/send" comes before "/send" because 'b' sorts before
    // 's'. A used-up script is passed over so that another match can answer.
    for (auto& [suffix, replies] : routed) {
      if (!path.ends_with(suffix) || replies.empty()) continue;
      auto r = std::move(replies.front());
      replies.pop_front();
      return r;
    }
    // Suffix fallbacks are copied, not consumed, so they answer any number of requests. They come
    // before the common script, which a matching path therefore never reaches.
    for (const auto& [suffix, reply] : routed_fallback) {
      if (path.ends_with(suffix)) return reply;
    }
    if (!script.empty()) {
      auto r = std::move(script.front());
      script.pop_front();
      return r;
    }
    if (fallback) return *fallback;
    return ScriptedReply::status_reply(500, R"({"error":{"message":"no scripted reply left"}})");
  }

  /// Sleeps up to `d`, returning early when the peer closed or the server stops; true when
  /// the peer is gone.
  bool sleep_watching(tcp::socket& socket, std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stopping && std::chrono::steady_clock::now() < until) {
      // Polling in steps of 10 ms bounds how long a stop request goes unnoticed during a long
      // pause.
      pollfd p{socket.native_handle(), POLLIN, 0};
      int rc = ::poll(&p, 1, 10);
      if (rc > 0) {
        if (p.revents & (POLLHUP | POLLERR)) return true;
        char c;
        // A closed peer also shows as readable, and a read of 0 bytes tells it from real data.
        // MSG_PEEK leaves the byte in place for the next request's parser.
        ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return true;
        // Unread data makes poll return at once, so without this sleep the loop would spin for the
        // rest of the pause.
        if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // A stopping server counts as a gone peer, so a delayed reply is abandoned instead of written
    // on.
    return stopping.load();
  }

  /// Writes one reply; false when the connection must close afterwards.
  bool write_reply(tcp::socket& socket, const ScriptedReply& reply, bool keep_alive) {
    boost::system::error_code ec;
    if (reply.close_delimited) {
      // No length and no chunking: the end of the body is the end of the connection.
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                     std::string(http::obsolete_reason(static_cast<http::status>(reply.status))));
      for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
      head += "Connection: close\r\n\r\n";
      net::write(socket, net::buffer(head), ec);
      for (std::size_t i = 0; !ec && i < reply.chunks.size(); ++i) {
        if (reply.fault != Fault::none && i == reply.fault_after) break;
        if (reply.chunk_delay.count() > 0 && sleep_watching(socket, reply.chunk_delay)) return false;
        net::write(socket, net::buffer(reply.chunks[i]), ec);
      }
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return false;
    }
    // A body with a length goes out in a single write, so chunk delays and fault positions play no
    // part in this branch.
    if (!reply.chunked) {
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      for (const auto& [n, v] : reply.headers) res.set(n, v);
      std::string body;
      for (const auto& c : reply.chunks) body += c;
      res.body() = std::move(body);
      res.keep_alive(keep_alive);
      // Computes Content-Length from the body, so it has to come after the body is set.
      res.prepare_payload();
      http::write(socket, res, ec);
      return !ec && keep_alive;
    }
    http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
    for (const auto& [n, v] : reply.headers) res.set(n, v);
    res.chunked(true);
    res.keep_alive(keep_alive);
    // Sends the head on its own; the loop below then frames the chunks by hand, which makes room
    // for pauses and faults between them.
    http::response_serializer<http::empty_body> sr{res};
    http::write_header(socket, sr, ec);
    if (ec) return false;
    // Runs one step past the last chunk so that a fault can strike after the whole body but before
    // the end marker: with 3 chunks and fault_after 3, it fires at i = 3. A larger fault_after is
    // never reached, and the reply completes normally.
    for (std::size_t i = 0; i <= reply.chunks.size(); ++i) {
      if (reply.fault != Fault::none && i == reply.fault_after) {
        if (reply.fault == Fault::stall) sleep_watching(socket, reply.stall);
        if (reply.fault == Fault::reset) {
          // Lingering for zero seconds turns the later close in serve() into a reset. There is no
          // shutdown on this path, since that would send an orderly FIN first.
          linger l{1, 0};
          ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else {
          socket.shutdown(tcp::socket::shutdown_both, ec);
        }
        return false;
      }
      if (i == reply.chunks.size()) break;
      if (reply.chunk_delay.count() > 0 && sleep_watching(socket, reply.chunk_delay)) return false;
      // A zero-length chunk is the end marker of a chunked body, so writing an empty piece would
      // finish the reply early. It still counts towards fault_after and still takes its delay.
      if (reply.chunks[i].empty()) continue;
      net::write(socket, http::make_chunk(net::buffer(reply.chunks[i])), ec);
      if (ec) return false;
    }
    net::write(socket, http::make_chunk_last(), ec);
    return !ec && keep_alive;
  }

  void serve(std::shared_ptr<tcp::socket> socket) {
    // Room for a large request body in a few reads: an empty buffer is read into 512 bytes at
    // a time, which turns a 30 KB request into some sixty system calls.
    boost::beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);
    for (;;) {
      // A parser handles one message, so each request gets a fresh one, while the buffer outlives
      // the loop because a read may already have taken in the start of the next request.
      http::request_parser<http::string_body> parser;
      // Beast's default limit for request bodies is 1 MB, which a long conversation could exceed.
      parser.body_limit(64 * 1024 * 1024);
      boost::system::error_code ec;
      http::read(*socket, buffer, parser, ec);
      // Ends the connection on a client's close as well as on the destructor's shutdown, which is
      // what unblocks an idle keep-alive read.
      if (ec) break;
      auto& req = parser.get();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      rec.body = req.body();
      bool keep_alive = req.keep_alive();
      // Taken before rec is moved into the list below.
      const std::string path = rec.path();
      // A request takes its reply as it is recorded, so that requests are answered in the
      // order a test saw them arrive.
      ScriptedReply reply;
      {
        std::lock_guard lock(mutex);
        recorded.push_back(std::move(rec));
        reply = next_reply_locked(path);
      }
      // Comes before the reply is written, so wait_for_requests can return while the client is
      // still waiting for its answer.
      changed.notify_all();
      if (!write_reply(*socket, reply, keep_alive)) break;
    }
    boost::system::error_code ec;
    // Closed before the count drops, so once wait_for_no_connections succeeds the sockets are
    // really closed; this close is also what sends the reset for Fault::reset.
    socket->close(ec);
    {
      std::lock_guard lock(mutex);
      --open;
      sockets.remove(socket);
    }
    changed.notify_all();
  }

  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*socket, ec);
      // Tested before the error, because the destructor's shutdown makes accept fail and a retry
      // would then loop.
      if (stopping) break;
      if (ec) continue;
      // Without this, Nagle's algorithm could hold back small chunks and merge them, blurring the
      // scripted timing.
      socket->set_option(tcp::no_delay(true), ec);
      // The lock is held until the thread is stored, so serve() cannot remove its socket or lower
      // the count before both are registered.
      std::lock_guard lock(mutex);
      ++open;
      ++accepted;
      sockets.push_back(socket);
      connection_threads.emplace_back([this, socket] { serve(socket); });
      changed.notify_all();
    }
  }
};

// Port 0 lets the system pick a free port, read back after the bind. The socket is listening
// before the constructor returns, so a client can connect at once. A failing open, bind or listen
// throws.
ScriptedModelServer::ScriptedModelServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last, since the loop uses the acceptor and serves connections as soon as it runs.
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

ScriptedModelServer::~ScriptedModelServer() {
  // The flag must be set before the shutdown that wakes the blocked accept, or the loop would take
  // the failure for a passing error and try again.
  impl_->stopping = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  boost::system::error_code ec;
  // After this join no connection can be added, so the socket list below is complete.
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& s : impl_->sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
    // The threads are moved out and joined without the lock, because serve() needs the mutex to
    // finish; joining under it would deadlock.
    threads.swap(impl_->connection_threads);
  }
  for (auto& t : threads) t.join();
}

std::uint16_t ScriptedModelServer::port() const { return impl_->port; }
std::string ScriptedModelServer::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

// May be called while the server is running; the reply goes to a later request that gets past the
// suffix scripts and suffix fallbacks.
void ScriptedModelServer::enqueue(ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->script.push_back(std::move(reply));
}

void ScriptedModelServer::set_fallback(ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(reply);
}

void ScriptedModelServer::enqueue_for(std::string path_suffix, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routed[std::move(path_suffix)].push_back(std::move(reply));
}

// A second call for the same suffix replaces the earlier reply.
void ScriptedModelServer::set_fallback_for(std::string path_suffix, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routed_fallback.insert_or_assign(std::move(path_suffix), std::move(reply));
}

// Returns a copy, so the caller can inspect it while further requests arrive.
std::vector<RecordedRequest> ScriptedModelServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t ScriptedModelServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

// Counts from the server's start, not from this call, so it returns true at once when n requests
// are already recorded.
bool ScriptedModelServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

// An idle keep-alive connection still counts as open until its thread has left serve().
std::size_t ScriptedModelServer::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

std::size_t ScriptedModelServer::accepted_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

// True at once when nothing has connected yet, so wait for a request first when the test means a
// connection that ended.
bool ScriptedModelServer::wait_for_no_connections(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->open == 0; });
}

}  // namespace quorvane::testing
