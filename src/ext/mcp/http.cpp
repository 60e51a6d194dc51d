// The HTTP side of the MCP transport (see transport.hpp): one POST per message on libcurl
// (TLS verification on; http and https URLs only), run on the blocking pool. The whole
// exchange, body included, is bounded by the request time-out; a body is read up to
// kMaxHttpBodyBytes. An event-stream reply is read as it arrives and the exchange ends as
// soon as the expected response came, so a server that keeps the stream open does not hold
// the request; a request the server sends in the stream is answered at once with a POST of
// its own, within the same time-out. Every request of a connection has an id of its own.
// Error texts show at most kMaxErrorBodyBytes of a body and the URL without user info and
// query.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "ext/mcp/transport.hpp"
#include "log/log.hpp"
#include "support/async/blocking.hpp"

namespace quorvane::ext::mcp {
namespace {

// The cast to unsigned char matters: std::tolower on a negative char is undefined, and bytes above
// 0x7f are negative where char is signed.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// True for an empty text too, so a caller that needs content must check for it itself, as
// on_header does for the session id. Tab, space and 0x21 to 0x7e pass; other control characters,
// DEL and bytes of 0x80 and above do not.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

// Texts up to the limit come back whole. A longer one is cut by utf8_prefix instead of substr, so
// that the cut does not fall inside a multi-byte character, and the full size is named after it.
std::string shown_body(const std::string& body) {
  if (body.size() <= kMaxErrorBodyBytes) return body;
  std::string cut(base::utf8_prefix(body, kMaxErrorBodyBytes));
  return cut + fmt::format("… ({} bytes in all)", body.size());
}

// Reads event-stream lines as they come and keeps the first event that answers the post.
// Lines follow the event-stream rules: a line that starts with ":" is a comment; any other
// is a field, its name up to the first ":" (the whole line when there is none); only "data"
// fields are read ("event", "id", "retry" and unknown fields are ignored). An event whose
// data is empty (or only white space: priming and keep-alive events) is no message. A
// request of the server in the stream goes to `answer` and the stream is read on; its
// notifications and responses to other ids are skipped.
class SseScanner {
 public:
  using Answer = std::function<void(const nlohmann::json& reply)>;

  // Without an `answer` the scanner still skips requests of the server but sends nothing back.
  // `url` goes into error texts as it is, so callers pass one that is already fit to show.
  SseScanner(std::uint64_t expected_id, bool notification, std::string url, Answer answer = {})
      : expected_id_(expected_id), notification_(notification), url_(std::move(url)), answer_(std::move(answer)) {}

  // Feeds more bytes; true once an outcome is known.
  bool feed(std::string_view bytes) {
    // Network chunks end anywhere, so a line may arrive in pieces. After "data: {" the text waits
    // in pending_ until a later chunk brings the newline, and only then does line() see it.
    pending_.append(bytes);
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = pending_.find('\n', start);
      if (nl == std::string::npos) break;
      line(std::string_view(pending_).substr(start, nl - start));
      start = nl + 1;
      // Once the outcome is known the rest of the bytes does not matter; a later event must not
      // replace the first answer.
      if (outcome_) break;
    }
    // The consumed lines are erased in one go after the loop, since line() gets views into
    // pending_ that an earlier erase would shift.
    pending_.erase(0, start);
    return outcome_.has_value();
  }
  // The end of the stream: a last line and an event not ended by an empty line.
  void finish() {
    // What is left in pending_ is a last line without its newline. It is added to the event first,
    // then end_event() closes an event that no empty line ended.
    if (!outcome_ && !pending_.empty()) line(pending_);
    pending_.clear();
    if (!outcome_) end_event();
  }
  const std::optional<McpResult<McpHttpOutcome>>& outcome() const { return outcome_; }

 private:
  // Takes one line without its newline. Trailing "\r" is stripped first, so a line of just "\r"
  // counts as empty and streams with "\r\n" line ends work as well.
  void line(std::string_view text) {
    while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) {
      end_event();
      return;
    }
    if (text.front() == ':') return;  // a comment
    // When there is no colon, find gives npos, substr(0, npos) is the whole line, and a bare
    // "data" becomes a data field with an empty value.
    std::size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    if (name != "data") return;
    std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // A copy is stored, because `value` points into pending_, whose bytes go away at the end of
    // feed() while the event may go on in the next chunk.
    data_.emplace_back(value);
  }
  // Decides what a finished event means. It either sets outcome_, which ends the scan, or returns
  // with data_ emptied so that the next event starts afresh.
  void end_event() {
    if (outcome_ || data_.empty()) {
      data_.clear();
      return;
    }
    // Several data lines make one text joined by newlines: "data: {" and "data: }" give "{", a
    // newline and "}", which still parses as one JSON object.
    std::string joined;
    for (std::size_t i = 0; i < data_.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += data_[i];
    }
    // Cleared before the returns below; otherwise a skipped event would leak its lines into the
    // next one.
    data_.clear();
    if (base::is_blank(joined)) return;
    IncomingMessage message = classify_message(joined);
    if (message.kind == IncomingMessage::Kind::Request) {
      // This runs inside feed(), so during a live exchange the reading of the stream waits until
      // the reply is posted. The outcome stays open, as the response to our own post is still to
      // come.
      if (answer_) answer_(reply_to_server_request(message));
      return;
    }
    if (message.kind == IncomingMessage::Kind::Notification) return;
    // For a notification no id is compared: there is no response to wait for, so the first
    // response of the stream settles it.
    if (message.kind == IncomingMessage::Kind::Response && !notification_ && message.response_id != expected_id_) return;
    // JSON that answers none of our ids (a foreign id, none at all) answers no request.
    if (message.kind == IncomingMessage::Kind::NotAMessage && message.json && !notification_) return;
    // Reached by the expected response, by data that is not JSON and, for a notification, by JSON
    // that is no message. Data that cannot be read as a response ends the scan with an error
    // instead of being skipped.
    auto response = JsonRpcResponse::parse(joined);
    if (!response) {
      outcome_ = std::unexpected(McpError::http_failed(fmt::format("parse SSE JSON-RPC response from {}: {}; data: {}",
                                                                   url_, response.error(), shown_body(joined))));
      return;
    }
    if (!notification_ && response->id != expected_id_) return;  // a message of the server's own
    auto result = response_to_result(*response, expected_id_, notification_);
    if (!result) {
      outcome_ = std::unexpected(std::move(result.error()));
    } else {
      // The scanner knows nothing of the headers, so the session id stays empty here and
      // post_blocking fills it in.
      outcome_ = McpHttpOutcome{std::move(*result), std::nullopt};
    }
  }

  std::uint64_t expected_id_;
  bool notification_;
  std::string url_;
  Answer answer_;
  // Bytes after the last newline seen, that is, a line still incomplete.
  std::string pending_;
  // The data values of the event being read, one entry per line.
  std::vector<std::string> data_;
  // Empty while undecided. Once set it holds either the result or an error, and both of them stop
  // the reading.
  std::optional<McpResult<McpHttpOutcome>> outcome_;
};

using HttpClock = std::chrono::steady_clock;

// What one transfer collects. libcurl hands it to on_header and on_body as their user pointer, so
// it has to outlive curl_easy_perform; post_blocking keeps it on its stack. The expected id,
// notification flag, URL and answer are inputs, set before the transfer so that on_body can build
// the scanner.
struct Exchange {
  // The raw bytes so far, for event streams too, so the size limit counts a stream as a whole and
  // not each event.
  std::string body;
  std::string content_type;
  std::optional<std::string> session_id;
  long status = 0;
  // Tells post_blocking that on_body broke off the transfer because of the size and not because of
  // a finished answer.
  bool too_large = false;
  bool headers_done = false;
  std::optional<SseScanner> sse;
  // Marks the break-off in on_body as success: libcurl reports a write error for it, which
  // post_blocking then ignores.
  bool sse_done = false;
  std::uint64_t expected_id = 0;
  bool notification = false;
  std::string url;
  SseScanner::Answer answer;
};

// libcurl calls this once per header line, with data that is not null-terminated, hence the view
// with an explicit length. Each path returns the full byte count, since a different number would
// make libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new status line (after a 100 Continue): start over
    ex.content_type.clear();
    ex.session_id.reset();
    std::size_t space = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives "200" and so 200.
    // A line without a space gives 0, which on_body does not count as success.
    ex.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    if (line.empty()) ex.headers_done = true;
    return size * count;
  }
  // Header names are case-insensitive, and HTTP/2 sends them in lower case, so they are compared
  // in lower case.
  std::string name = lower(std::string(line.substr(0, colon)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // The id is sent back as a header in later posts, so a blank one or one with control characters
  // or non-ASCII bytes is ignored, as if the server had sent none.
  if (name == "mcp-session-id" && visible_ascii(value) && !base::trim_white_space(value).empty()) {
    ex.session_id = std::string(value);
  } else if (name == "content-type" && visible_ascii(value)) {
    ex.content_type = std::string(value);
  }
  return size * count;
}

// Returning a count other than `n` makes libcurl stop with CURLE_WRITE_ERROR. Both reasons for
// doing so leave a flag in the exchange, too_large or sse_done, by which post_blocking tells them
// apart.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::size_t n = size * count;
  // Checked before appending, so the buffer does not grow past the limit; a body of exactly
  // kMaxHttpBodyBytes is still accepted.
  if (ex.body.size() + n > kMaxHttpBodyBytes) {
    ex.too_large = true;
    return 0;
  }
  ex.body.append(data, n);
  // An error status with an event-stream type is not scanned; its body is just collected, to be
  // shown in the error text.
  bool success = ex.status >= 200 && ex.status <= 299;
  if (!ex.sse && success && lower(ex.content_type).starts_with("text/event-stream")) {
    ex.sse.emplace(ex.expected_id, ex.notification, ex.url, ex.answer);
    // The scanner starts with the first chunk, when ex.body holds just that chunk. Later chunks
    // are fed from `data` alone, or earlier events would be read twice.
    if (ex.sse->feed(ex.body)) {
      ex.sse_done = true;
      return 0;
    }
  } else if (ex.sse && ex.sse->feed(std::string_view(data, n))) {
    ex.sse_done = true;
    return 0;  // the answer is in: stop reading a stream the server may keep open
  }
  return n;
}

// Claims all bytes as written. Without a write function libcurl would print the body to standard
// output.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Names that post_headers sets itself. Configured headers with these names, in whatever case, are
// left out, so they are not sent twice and cannot contradict the protocol version or the session.
bool fixed_header(const std::string& name) {
  std::string l = lower(name);
  return l == "content-type" || l == "accept" || l == "mcp-protocol-version" || l == "mcp-session-id";
}

// The headers of every post: the configured ones, then the four fixed ones.
curl_slist* post_headers(const McpHttpPost& post) {
  // A null pointer is libcurl's empty list; the first append creates it. The caller owns the
  // result and frees it after the transfer, because the handle refers to the list without copying
  // it.
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : post.headers) {
    if (fixed_header(name)) continue;
    headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
  }
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
  // Before the handshake has settled a version, as in the initialize post, the client's own
  // kMcpProtocolVersion is sent.
  headers = curl_slist_append(
      headers, fmt::format("MCP-Protocol-Version: {}", post.protocol_version.value_or(std::string(kMcpProtocolVersion)))
                   .c_str());
  if (post.session_id) headers = curl_slist_append(headers, fmt::format("Mcp-Session-Id: {}", *post.session_id).c_str());
  // A header without a value tells libcurl to leave it out. It would otherwise send "Expect:
  // 100-continue" with larger bodies and hold the body back while it waits for the server's
  // go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  return headers;
}

// The URL's scheme in lower case ("" when it names none).
std::string url_scheme(const std::string& url) {
  // The result is in lower case, so "HTTPS" passes the check in post_blocking. A URL without "://"
  // gives an empty scheme and is refused there.
  std::size_t end = url.find("://");
  return end == std::string::npos ? std::string() : lower(url.substr(0, end));
}

// The options every exchange shares: only http and https (redirects are not followed, and
// could lead nowhere else), TLS verification on, no signals, the time-out.
void common_options(CURL* curl, const std::string& url, curl_slist* headers, const std::string& payload,
                    std::chrono::milliseconds timeout) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy the POST data, so `payload` must stay alive and unchanged until the
  // transfer is over. The size is given explicitly, so the length is not taken from a terminating
  // null.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // For libcurl 0 means no time-out at all, so a time-out of 0 ms or less is raised to 1 ms.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
  // The transfers run on pool threads, where libcurl must not use signals for its time-outs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host of the URL, beyond being issued by a
  // trusted authority.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
}

// Posts `reply`, the answer to a request the server sent in the stream of `post`, with the
// same headers (its session included), before `deadline`; the server's answer (202) is
// dropped unread.
void post_reply_blocking(const McpHttpPost& post, const nlohmann::json& reply, HttpClock::time_point deadline) {
  // The reply gets what is left of the outer exchange: with a time-out of 20 s and a request that
  // arrives after 5 s, about 15 s. When nothing is left it is dropped without a log line.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - HttpClock::now());
  if (left.count() <= 0) return;
  // A handle of its own is required, as this runs inside a write callback of the outer transfer
  // and libcurl does not allow a handle to be used recursively from its callbacks.
  CURL* curl = curl_easy_init();
  if (!curl) return;
  std::string payload = compact_json(reply);
  curl_slist* headers = post_headers(post);
  common_options(curl, post.url, headers, payload, left);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // A failed reply is only logged. The outer exchange goes on, since the expected response may
  // still arrive in its stream.
  if (rc != CURLE_OK || status < 200 || status > 299) {
    log::warn(kLogTarget, fmt::format("answering a request of the MCP server at {} failed: {}", redact_url(post.url),
                                      rc != CURLE_OK ? std::string(curl_easy_strerror(rc)) : status_text(status)));
  }
}

// Runs one exchange to its end on the calling thread. `status_out` is set once the transfer has
// been tried; the early returns for a bad scheme or a failed init leave it untouched.
McpResult<McpHttpOutcome> post_blocking(const McpHttpPost& post, long& status_out) {
  const std::string shown_url = redact_url(post.url);
  const auto deadline = HttpClock::now() + post.timeout;
  if (std::string scheme = url_scheme(post.url); scheme != "http" && scheme != "https") {
    return std::unexpected(McpError::http_failed(
        fmt::format("send request to {}: the URL scheme is not http or https", shown_url)));
  }
  Exchange ex;
  ex.expected_id = post.expected_id;
  ex.notification = post.notification;
  ex.url = shown_url;
  // Captures `post` by reference, which holds because the callback and the scanner that copies it
  // live in `ex` and end with this function.
  ex.answer = [&post, deadline](const nlohmann::json& reply) { post_reply_blocking(post, reply, deadline); };
  std::string payload = compact_json(post.message);

  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(McpError::http_failed(fmt::format("send request to {}: curl init failed", shown_url)));
  curl_slist* headers = post_headers(post);
  common_options(curl, post.url, headers, payload, post.timeout);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  // libcurl writes its detailed message here and may leave it empty, in which case the general
  // text of the code is used below. The buffer has to live as long as the handle uses it.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Must be asked before curl_easy_cleanup, which destroys the handle and what it knows.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  status_out = status;
  std::string curl_text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));

  // A write error with sse_done set is our own early stop after the answer came, so it goes on as
  // a success. A stop for size does not set sse_done and ends up here.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.sse_done)) {
    if (ex.too_large) {
      return std::unexpected(McpError::http_failed(
          fmt::format("read response body: body of {} exceeds {} bytes", shown_url, kMaxHttpBodyBytes)));
    }
    // A status of 0 means that no response line arrived, so the request itself failed or timed
    // out. With a status the failure came while the body was being read, and the text says so.
    if (status == 0) {
      if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(McpError::http_timeout(shown_url));
      return std::unexpected(McpError::http_failed(fmt::format("send request to {}: {}", shown_url, curl_text)));
    }
    return std::unexpected(McpError::http_failed(fmt::format("read response body: {}", curl_text)));
  }
  std::string text = base::utf8_lossy(ex.body);
  // Accepted is the normal reply to a notification, so its body is not looked at. For a request a
  // 202 goes on to the checks below and needs a response in its body.
  if (status == 202 && post.notification) return McpHttpOutcome{std::nullopt, ex.session_id};
  if (status < 200 || status > 299) {
    return std::unexpected(
        McpError::http_failed(fmt::format("HTTP {} from {}; body: {}", status_text(status), shown_url, shown_body(text))));
  }
  // A notification is content with an empty 2xx reply, such as 204; a request without a body has
  // no answer and fails.
  if (base::trim_white_space(text).empty()) {
    if (post.notification) return McpHttpOutcome{std::nullopt, ex.session_id};
    return std::unexpected(McpError::http_failed(fmt::format("empty JSON-RPC response body from {}", shown_url)));
  }
  if (lower(ex.content_type).starts_with("text/event-stream")) {
    if (!ex.sse) {
      ex.sse.emplace(post.expected_id, post.notification, shown_url, ex.answer);
      ex.sse->feed(text);
    }
    // The stream ended before an outcome was known, so the last event may lack its closing empty
    // line; finish() gives it a chance to count.
    if (!ex.sse->outcome()) ex.sse->finish();
    if (!ex.sse->outcome()) {
      return std::unexpected(McpError::http_failed(
          fmt::format("SSE response from {} did not contain the expected JSON-RPC response", shown_url)));
    }
    auto outcome = *ex.sse->outcome();
    if (outcome) outcome->session_id = ex.session_id;
    return outcome;
  }
  // A plain JSON body is the whole answer. Unlike in a stream, a foreign id cannot be skipped
  // here, and response_to_result turns it into an id mismatch.
  auto response = JsonRpcResponse::parse(text);
  if (!response) {
    return std::unexpected(McpError::http_failed(fmt::format("parse JSON-RPC response from {}: {}; body: {}", shown_url,
                                                             response.error(), shown_body(text))));
  }
  auto result = response_to_result(*response, post.expected_id, post.notification);
  if (!result) return std::unexpected(std::move(result.error()));
  return McpHttpOutcome{std::move(*result), ex.session_id};
}

}  // namespace

// For "u:p@host/mcp?k=v" host_start is 0, the host part ends at 8 and the "@" is at 3, so the
// first four characters go, then all from the "?" on: "host/mcp" is left.
std::string redact_url(const std::string& url) {
  std::string out = url;
  std::size_t scheme = out.find("://");
  std::size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t host_end = out.find_first_of("/?#", host_start);
  // The search runs backwards from the end of the host part: a password that contains "@" is
  // removed whole, while an "@" in the path or query is not taken for user info.
  std::size_t at = out.rfind('@', host_end == std::string::npos ? std::string::npos : host_end);
  if (at != std::string::npos && at >= host_start) out.erase(host_start, at + 1 - host_start);
  std::size_t query = out.find_first_of("?#");
  if (query != std::string::npos) out.erase(query);
  return out;
}

// 404 gives "404 Not Found"; a code without an entry, such as 299, keeps its number and is marked
// as unknown. The table is built once, on first use.
std::string status_text(long status) {
  static const std::map<long, std::string_view> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"}};
  auto found = phrases.find(status);
  if (found == phrases.end()) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, found->second);
}

// An error object is looked at before the id, so an error that names a foreign id is still
// reported with its own code and message. A response with neither error nor result yields JSON
// null.
McpResult<nlohmann::json> response_to_result(const JsonRpcResponse& response, std::uint64_t expected_id,
                                             bool notification) {
  if (response.error) return std::unexpected(McpError::json_rpc(response.error->code, response.error->message, ""));
  if (notification || response.id == expected_id) return response.result.value_or(nlohmann::json());
  return std::unexpected(McpError::id_mismatch(expected_id, response.id, ""));
}

// Scans a body that is already complete. There is no answer callback, so requests of the server in
// it are passed over, and the outcome carries no session id.
McpResult<McpHttpOutcome> parse_sse_body(const std::string& body, std::uint64_t expected_id, bool notification,
                                         const std::string& url) {
  SseScanner scanner(expected_id, notification, url);
  scanner.feed(body);
  if (!scanner.outcome()) scanner.finish();
  if (scanner.outcome()) return *scanner.outcome();
  return std::unexpected(McpError::http_failed(
      fmt::format("SSE response from {} did not contain the expected JSON-RPC response", url)));
}

// `post` is taken by value and moved into the task, so it belongs to the pool thread while the
// caller is suspended. `status_404` may be null; otherwise it has to stay valid until the
// awaitable finishes.
support::Awaitable<McpResult<McpHttpOutcome>> mcp_http_post(McpHttpPost post, bool* status_404) {
  auto posting = support::run_blocking([post = std::move(post)] {
    long status = 0;
    auto outcome = post_blocking(post, status);
    return std::make_pair(std::move(outcome), status);
  });
  auto ran = co_await std::move(posting);
  if (!ran) co_return std::unexpected(McpError::http_failed(ran.error().message()));
  // True only for a failed exchange with status 404. If the pool could not run the task, the flag
  // keeps the caller's value.
  if (status_404) *status_404 = ran->second == 404 && !ran->first;
  co_return std::move(ran->first);
}

// The server object is handed out only after a successful initialize(), so a caller does not see
// one without a negotiated version.
support::Awaitable<McpResult<std::shared_ptr<McpHttpServer>>> McpHttpServer::connect(McpServerConfig config,
                                                                                     std::chrono::milliseconds timeout) {
  auto server = std::make_shared<McpHttpServer>();
  server->url_ = config.url.value_or("");
  for (const auto& pair : config.headers) server->headers_.push_back(pair);
  server->timeout_ = timeout;
  auto initializing = server->initialize();
  auto initialized = co_await std::move(initializing);
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  co_return server;
}

// Does the handshake in its required order: the initialize request, then the initialized
// notification, then the new state. request() calls it again when the server has lost the session.
support::Awaitable<McpResult<void>> McpHttpServer::initialize() {
  McpHttpPost post;
  // Has to match the id that build_initialize_request writes into the message. No version or
  // session is set on this post, as both come from its reply.
  post.expected_id = 1;
  post.timeout = timeout_;
  post.message = build_initialize_request();
  post.url = url_;
  post.headers = headers_;
  auto posting = mcp_http_post(post);
  auto posted = co_await std::move(posting);
  if (!posted) co_return std::unexpected(std::move(posted.error()));
  auto init = InitializeResult::deserialize(posted->result.value_or(nlohmann::json()));
  if (!init) co_return std::unexpected(McpError::parse_result(init.error()));
  std::string version = init->version_or_default();
  std::optional<std::string> session = posted->session_id;
  McpHttpPost note;
  note.notification = true;
  note.timeout = timeout_;
  note.message = build_initialized_notification();
  note.url = url_;
  note.headers = headers_;
  // Version and session are passed from the locals, since the members still hold the old state at
  // this point.
  note.protocol_version = version;
  note.session_id = session;
  auto notifying = mcp_http_post(note);
  auto notified = co_await std::move(notifying);
  if (!notified) co_return std::unexpected(std::move(notified.error()));
  // Stored only after both posts succeeded, so a failed renewal leaves the former version and
  // session in place. The lock is taken after the last co_await and is thus not held across a
  // suspension.
  std::lock_guard lock(mutex_);
  protocol_version_ = std::move(version);
  session_id_ = std::move(session);
  co_return McpResult<void>{};
}

std::string McpHttpServer::protocol_version() const {
  std::lock_guard lock(mutex_);
  return protocol_version_;
}

std::optional<std::string> McpHttpServer::session_id() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

// Makes at most two attempts. The message and its id stay the same in both; only the version and
// session headers may differ. It takes no request_lock itself.
support::Awaitable<McpResult<nlohmann::json>> McpHttpServer::request(nlohmann::json message, std::uint64_t id) {
  for (int attempt = 0;; ++attempt) {
    McpHttpPost post;
    post.expected_id = id;
    post.timeout = timeout_;
    // Copied and not moved, because a second attempt needs the message again.
    post.message = message;
    post.url = url_;
    post.headers = headers_;
    // Read anew in each round, so that the repeat carries what initialize() has just stored.
    post.protocol_version = protocol_version();
    post.session_id = session_id();
    bool carried_session = post.session_id.has_value();
    bool not_found = false;
    auto posting = mcp_http_post(std::move(post), &not_found);
    auto posted = co_await std::move(posting);
    if (posted) co_return posted->result.value_or(nlohmann::json());
    // The server forgot our session (it restarted): start a new one once and repeat.
    if (attempt == 0 && not_found && carried_session) {
      // A 404 without a session would not be cured by a new one, and a second 404 ends the loop;
      // both are returned as errors.
      auto renewing = initialize();
      auto renewed = co_await std::move(renewing);
      if (!renewed) co_return std::unexpected(std::move(renewed.error()));
      continue;
    }
    co_return std::unexpected(std::move(posted.error()));
  }
}

// Holds request_lock until the last page is in, so other users of that lock wait for the whole
// listing. Each page is a request with a fresh id from next_id.
support::Awaitable<McpResult<McpToolListing>> McpHttpServer::list_tools() {
  support::AsyncMutexGuard guard = co_await request_lock.lock();
  auto listing = collect_tool_pages([this](std::optional<std::string> cursor) {
    std::uint64_t id = next_id.fetch_add(1);
    return request(build_tools_list_request(id, std::move(cursor)), id);
  });
  auto listed = co_await std::move(listing);
  co_return listed;
}

}  // namespace quorvane::ext::mcp
