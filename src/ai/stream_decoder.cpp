// The three layers of the stream decoder (UTF-8, lines, events), the body reader built on
// them, and the redaction of endpoints and of a request's secrets.
#include "ai/stream_decoder.hpp"

#include <algorithm>
#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "ai/json_depth.hpp"
#include "base/utf8.hpp"
#include "core/json/nlohmann.hpp"
#include "log/log.hpp"

namespace quorvane::ai {

namespace {

// Turns a streamed reply into handler calls and words the errors when that fails. SseStreamReader
// drives the work: on_chunk feeds bytes to SseLineSplitter, which decodes them and hands out
// complete lines, and SseEventParser makes at most one handler call per line. finish then settles
// the unfinished rest. A reader serves one body, in order: on_chunk until it returns false or the
// body ends, then finish. The redaction functions at the end keep no state: they hide secret query
// values in URLs and collect a request's secrets so that they can be replaced in error texts.
constexpr std::string_view kStreamDecoderTarget = "quorvane_ai::stream_decoder";
constexpr std::string_view kReplacement = base::kReplacementCharacter;

/// Where the first problem of `bytes` lies: `valid_up_to`, and the length of an invalid
/// sequence (0 when the bytes end inside a character, i.e. an incomplete tail).
struct Utf8Problem {
  std::size_t valid_up_to;
  std::size_t invalid_len;
};

/// The first ill-formed or incomplete sequence of `s`; nullopt when all is valid.
std::optional<Utf8Problem> first_utf8_problem(std::string_view s) {
  std::size_t valid = base::utf8_valid_up_to(s);
  if (valid == s.size()) return std::nullopt;
  // A sequence cut off by the end of the bytes gets length 0, which lets the caller tell "wait for
  // more bytes" from "replace now".
  base::Utf8Char c = base::utf8_decode(s, valid);
  return Utf8Problem{valid, c.truncated ? 0 : c.length};
}

/// The byte window shown in the recovery warnings.
std::string byte_window(std::string_view bytes, std::size_t valid_up_to, std::size_t invalid_len) {
  // Up to 8 bytes on either side give context: with valid_up_to 10 and invalid_len 1 the window is
  // bytes 2 to 18, or fewer if the input ends sooner, with byte 10 in brackets.
  std::size_t from = valid_up_to >= 8 ? valid_up_to - 8 : 0;
  std::size_t end = std::min(bytes.size(), valid_up_to + invalid_len + 8);
  std::string out;
  for (std::size_t i = from; i < end; ++i) {
    if (!out.empty()) out.push_back(' ');
    // With invalid_len 0 the bracket is never closed, which marks a tail that runs to the end of
    // the bytes.
    if (i == valid_up_to) out.push_back('[');
    out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
    if (invalid_len > 0 && i + 1 == valid_up_to + invalid_len) out.push_back(']');
  }
  return out;
}

/// Decodes `bytes` into `out`; returns the length of an incomplete tail left undecoded
/// (0 when `at_end`, where such a tail becomes U+FFFD).
std::size_t decode_lossy(std::string_view bytes, std::string& out, bool at_end, bool quiet = false) {
  // Each round copies the valid run before a problem, adds one U+FFFD and goes on behind the bad
  // bytes. The offsets in the warnings therefore count from the last replacement, not from the
  // start of the chunk.
  for (;;) {
    auto problem = first_utf8_problem(bytes);
    if (!problem) {
      out.append(bytes);
      return 0;
    }
    out.append(bytes.substr(0, problem->valid_up_to));
    if (problem->invalid_len == 0) {
      // The tail is a suffix of the input, so the caller can keep exactly that many last bytes for
      // the next chunk. Example: 61 E2 82 appends "a" and returns 2.
      if (!at_end) return bytes.size() - problem->valid_up_to;
      if (!quiet)
        log::warn(kStreamDecoderTarget,
                fmt::format("stream decoder recovered incomplete utf-8 tail at stream end: valid_up_to={}, bytes={}",
                            problem->valid_up_to, byte_window(bytes, problem->valid_up_to, 0)));
      out.append(kReplacement);
      return 0;
    }
    if (!quiet)
      log::warn(kStreamDecoderTarget, fmt::format(fmt::runtime(at_end ? "stream decoder recovered invalid utf-8 sequence at stream end: "
                                            "valid_up_to={}, invalid_len={}, bytes={}"
                                          : "stream decoder recovered invalid utf-8 sequence: valid_up_to={}, "
                                            "invalid_len={}, bytes={}"),
                                   problem->valid_up_to, problem->invalid_len,
                                   byte_window(bytes, problem->valid_up_to, problem->invalid_len)));
    out.append(kReplacement);
    bytes.remove_prefix(problem->valid_up_to + problem->invalid_len);
  }
}

/// Whether `s` starts with the visible text `prefix`.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string buffer_limit_text() { return fmt::format("stream buffer exceeded limit ({} bytes)", kStreamBufferLimit); }

std::expected<void, BufferLimitExceeded> decode_utf8_into(std::string& pending, std::string_view chunk, std::string& out) {
  if (chunk.empty()) return {};
  // Checked before anything is touched, so a refused chunk leaves pending and out as they were.
  if (pending.size() + chunk.size() > kStreamBufferLimit) return std::unexpected(BufferLimitExceeded{});
  if (pending.empty()) {
    std::size_t tail = decode_lossy(chunk, out, false);
    if (tail) pending.assign(chunk.substr(chunk.size() - tail));
    return {};
  }
  pending.append(chunk);
  std::size_t tail = decode_lossy(pending, out, false);
  // Keeps only the last tail bytes; a tail of 0 empties pending.
  pending.erase(0, pending.size() - tail);
  return {};
}

// A chunk that only adds part of a character is a success without text: E2 82 gives nullopt and
// stays in pending, and a following AC gives the euro sign.
std::expected<std::optional<std::string>, BufferLimitExceeded> decode_utf8_chunk(std::string& pending, std::string_view chunk) {
  std::string out;
  auto r = decode_utf8_into(pending, chunk, out);
  if (!r) return std::unexpected(r.error());
  if (out.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(out)};
}

// What decode_utf8_into leaves behind is one cut character, so this gives a single U+FFFD for it,
// or nullopt when the body ended on a character boundary.
std::optional<std::string> finish_utf8_stream(std::string& pending) {
  if (pending.empty()) return std::nullopt;
  std::string out;
  decode_lossy(pending, out, true);
  pending.clear();
  if (out.empty()) return std::nullopt;
  return out;
}

std::expected<std::vector<std::string>, BufferLimitExceeded> split_sse_lines(std::string& line_buffer, std::string_view text) {
  if (line_buffer.size() + text.size() > kStreamBufferLimit) return std::unexpected(BufferLimitExceeded{});
  line_buffer.append(text);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Example: "a\r\n\nb" gives the lines "a" and "", and "b" stays in the buffer for the next call.
  for (;;) {
    auto nl = line_buffer.find('\n', start);
    if (nl == std::string::npos) break;
    std::size_t end = nl;
    while (end > start && line_buffer[end - 1] == '\r') --end;
    lines.emplace_back(line_buffer, start, end - start);
    start = nl + 1;
  }
  // Erased once after the loop, so the rest of the buffer is moved a single time however many
  // lines were found.
  line_buffer.erase(0, start);
  return lines;
}

std::optional<std::string> take_partial_line(std::string& line_buffer) {
  std::string rest = std::move(line_buffer);
  // A moved-from string has an unspecified value, so it is cleared explicitly; the buffer ends up
  // empty even when the rest was blank.
  line_buffer.clear();
  auto trimmed = base::trim_white_space(rest);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// ---- SseLineSplitter ----

std::expected<void, BufferLimitExceeded> SseLineSplitter::feed(std::string_view chunk) {
  // Lines already handed out are erased here and not in next_line, so a view stays readable while
  // its line is handled and many lines cost one move. scanned_ is never below consumed_, so the
  // subtraction cannot wrap.
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    scanned_ -= consumed_;
    consumed_ = 0;
  }
  if (chunk.empty()) return {};
  if (pending_.size() + chunk.size() > kStreamBufferLimit) return std::unexpected(BufferLimitExceeded{});
  // Fast path: nothing carried over and the chunk is valid UTF-8, so it joins the buffer as is.
  if (pending_.empty() && !first_utf8_problem(chunk)) {
    if (buffer_.size() + chunk.size() > kStreamBufferLimit) return std::unexpected(BufferLimitExceeded{});
    buffer_.append(chunk);
    return {};
  }
  decoded_.clear();
  // Decoding works on a copy, and pending_ is replaced only after both limit checks have passed. A
  // refused chunk thus leaves the carried-over bytes and the line buffer in step.
  std::string pending = pending_;
  auto r = decode_utf8_into(pending, chunk, decoded_);
  if (!r) return r;
  // The decoded text is measured anew because it can be longer than the chunk: an invalid byte
  // becomes the three bytes of U+FFFD.
  if (buffer_.size() + decoded_.size() > kStreamBufferLimit) return std::unexpected(BufferLimitExceeded{});
  pending_ = std::move(pending);
  buffer_.append(decoded_);
  return {};
}

std::expected<void, BufferLimitExceeded> SseLineSplitter::finish() {
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    scanned_ -= consumed_;
    consumed_ = 0;
  }
  // No more bytes can complete the carried-over character, so it joins the last line as U+FFFD.
  // This has to run before take_partial_line, or that line would lack it.
  auto rest = finish_utf8_stream(pending_);
  if (!rest) return {};
  if (buffer_.size() + rest->size() > kStreamBufferLimit) return std::unexpected(BufferLimitExceeded{});
  buffer_.append(*rest);
  return {};
}

std::optional<std::string_view> SseLineSplitter::next_line() {
  if (scanned_ >= buffer_.size()) return std::nullopt;
  const char* base = buffer_.data();
  const void* hit = std::memchr(base + scanned_, '\n', buffer_.size() - scanned_);
  if (!hit) {
    // Marks the whole buffer as searched, so the next call starts at newly fed bytes and a long
    // line arriving in many chunks is not scanned again from its start.
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  // Example: for "data: x\r\nda" the line feed is at 8, the view is "data: x", and consumed_ and
  // scanned_ become 9, where "da" begins.
  std::size_t nl = static_cast<const char*>(hit) - base;
  std::size_t start = consumed_;
  std::size_t end = nl;
  while (end > start && base[end - 1] == '\r') --end;
  consumed_ = nl + 1;
  scanned_ = consumed_;
  return std::string_view(base + start, end - start);
}

std::optional<std::string> SseLineSplitter::take_partial_line() {
  // Drops the lines already handed out, so that the buffer holds only what follows them. Call this
  // once next_line has returned nullopt; complete lines not yet fetched would otherwise become
  // part of the rest.
  buffer_.erase(0, consumed_);
  consumed_ = 0;
  scanned_ = 0;
  return ai::take_partial_line(buffer_);
}

// ---- SseEventParser ----

bool SseEventParser::handle_line(std::string_view line, EventSink& sink) {
  // Too short for either prefix. Blank lines end here too: they do not close an event, since each
  // data line is handled on its own.
  if (line.size() < 5) return true;
  if (starts_with(line, "event:")) {
    if (track_) event_name_ = std::string(base::trim_white_space(line.substr(6)));
    return true;
  }
  if (!starts_with(line, "data:")) return true;
  // Set before the payload is looked at, so a body with nothing but "[DONE]" or malformed JSON
  // still passes the check for data lines in SseStreamReader::finish.
  saw_data_ = true;
  auto payload = base::trim_white_space(line.substr(5));
  if (payload.empty() || payload == "[DONE]") return true;
  if (sink.receiver_gone()) return false;
  // A payload nested past the limit is refused before it is parsed: the decoders copy and
  // dump what they read, and that recursion would overflow the stack.
  if (json_text_too_deep(payload)) {
    sink.emit(LlmEvent{LlmEvent::Error{LlmError::stream_parse(too_deep_event_text()).to_string()}});
    return false;
  }
  // The last argument turns exceptions off: malformed JSON comes back as discarded, its line is
  // skipped and reading goes on, with the event name still pending.
  auto value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded()) return true;
  if (!handler_(event_name_, value, sink)) return false;
  // Cleared only after a handler call that lets reading go on, so a name applies to one payload.
  // Empty payloads and "[DONE]" do not use it up.
  event_name_.clear();
  return true;
}

// ---- SseStreamReader ----

namespace {
constexpr std::size_t kPreviewBytes = 512;
}  // namespace

void BodyPreview::take(std::string_view chunk) {
  // With 500 bytes held, a chunk of 100 adds its first 12, and later chunks add nothing.
  if (bytes_.size() < kPreviewBytes) bytes_.append(chunk.substr(0, kPreviewBytes - bytes_.size()));
}

std::string BodyPreview::text() const {
  std::string out;
  // Decoded as at the end of a stream, because the cut at 512 bytes may split a character, and
  // quietly, because the line decoder gives its own warnings for the body's bytes.
  decode_lossy(bytes_, out, true, true);
  return out;
}

std::optional<std::string> printable_header_value(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  // One byte outside the range voids the whole value. An empty value passes and stays distinct
  // from an absent one.
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  return std::string(*value);
}

// The sink is held by reference and must outlive the reader.
SseStreamReader::SseStreamReader(ResponseHead head, EventSink& sink, SseEventHandler handler, bool track_event_names)
    : head_(std::move(head)), sink_(sink), parser_(track_event_names, std::move(handler)) {}

bool SseStreamReader::on_chunk(std::string_view chunk) {
  // Both states are final but end differently: after stopped_ finish reports success, after
  // failure_ it returns the stored error.
  if (stopped_ || failure_) return false;
  if (sink_.receiver_gone()) {
    stopped_ = true;
    return false;
  }
  // Counted and previewed before decoding, so that the figures in an error text include the chunk
  // that caused it.
  bytes_read_ += chunk.size();
  preview_.take(chunk);
  if (auto r = lines_.feed(chunk); !r) {
    failure_ = LlmError::stream_parse(buffer_limit_text());
    return false;
  }
  // Takes out every complete line, so between chunks the splitter holds only an unfinished one,
  // and the buffer limit applies to that line plus the next chunk.
  while (auto line = lines_.next_line()) {
    if (!parser_.handle_line(*line, sink_)) {
      stopped_ = true;
      return false;
    }
  }
  return true;
}

std::expected<void, LlmError> SseStreamReader::finish() {
  if (failure_) return std::unexpected(*failure_);
  // A stop by the receiver or the handler is no error, so the checks on the rest of the body are
  // skipped.
  if (stopped_) return {};
  if (auto r = lines_.finish(); !r) return std::unexpected(LlmError::stream_parse(buffer_limit_text()));
  while (auto line = lines_.next_line()) {
    if (!parser_.handle_line(*line, sink_)) return {};
  }
  if (auto last = lines_.take_partial_line()) {
    // If the closing connection is the only end mark, an unfinished line may be cut: 'data: {"a"'
    // then gives a transport error. If the body's end was known otherwise, the same line goes to
    // the parser as a complete one.
    if (head_.close_delimited) {
      if (sink_.ended()) return {};
      if (auto cut = cut_line_failure(head_, sink_, bytes_read_, *last, parser_.saw_data())) return std::unexpected(*cut);
    }
    if (!parser_.handle_line(*last, sink_)) return {};
  }
  // An empty body is not reported here; only a body that had bytes but no data line is.
  if (bytes_read_ > 0 && !parser_.saw_data())
    return std::unexpected(LlmError::stream_parse(not_sse_text(head_.content_type, bytes_read_, preview_.text())));
  return {};
}

LlmError SseStreamReader::read_failure(std::string_view client_error, std::string_view cause_chain) const {
  return LlmError::transport(body_read_failure_text(head_, bytes_read_, client_error, cause_chain));
}

std::optional<LlmError> cut_line_failure(const ResponseHead& head, const EventSink& sink, std::uint64_t bytes_read,
                                         std::string_view partial_line, bool saw_data) {
  if (!head.close_delimited || sink.ended()) return std::nullopt;
  // Before the first data line, a rest that is not one itself is left to the check for data lines
  // in finish, whose text shows a preview of the body. Once data was seen, any unfinished line
  // counts as a cut.
  if (!saw_data && !base::trim_white_space(partial_line).starts_with("data:")) return std::nullopt;
  return LlmError::transport(
      body_read_failure_text(head, bytes_read, "connection closed in the middle of a line", ""));
}

std::string body_read_failure_text(const ResponseHead& head, std::uint64_t bytes_read, std::string_view client_error,
                                   std::string_view cause_chain) {
  // The cause chain follows the client's error directly, so it must bring its own separator, as
  // error_chain_text does.
  return fmt::format("read streaming response body failed for {}: status={}, content-type={}, content-encoding={}, "
                     "bytes-read={}: {}{}",
                     redact_endpoint(head.effective_url), head.status, head.content_type.value_or("<missing>"),
                     head.content_encoding.value_or("<missing>"), bytes_read, client_error, cause_chain);
}

std::string not_sse_text(const std::optional<std::string>& content_type, std::uint64_t bytes_read, std::string_view preview) {
  return fmt::format(
      "LLM returned 200 but response is not valid SSE (no data: lines found). Content-Type: {}, bytes: {}, preview: {}",
      content_type.value_or("<missing>"), bytes_read, base::utf8_prefix(preview, 256));
}

// ---- redaction ----

namespace {

// Compares the whole name without regard to ASCII case: "API_KEY" matches, "my_key" does not.
// Callers decode the name first, so "%6Bey" is recognised as "key".
bool is_secret_name(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower == "key" || lower == "token" || lower == "apikey" || lower == "api_key" || lower == "access_token" ||
         lower == "authorization";
}

// Returns -1 for a character that is no hex digit, which form_decode uses to leave a malformed
// escape alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A plus sign becomes a space and "%41" becomes "A" (4 * 16 + 1 = 65). An incomplete or malformed
// escape such as "%4" or "%zz" is copied as it stands.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Works byte by byte, so a character of two UTF-8 bytes becomes two escapes; a space becomes a
// plus sign.
std::string form_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string redact_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    // Text that does not parse cannot be split into parameters reliably, so everything from the
    // first question mark on is replaced as a whole.
    auto q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, q)) + "?<redacted>";
  }
  boost::urls::url u(*parsed);
  const bool add_root = u.has_authority() && u.encoded_path().empty() && (u.scheme() == "http" || u.scheme() == "https");
  if (u.has_query() && !u.encoded_query().empty()) {
    std::string query(u.encoded_query());
    std::string rebuilt;
    std::size_t start = 0;
    // The bound is inclusive so that the last pair, which ends at query.size(), also moves start
    // past the end. Empty pairs are dropped and a bare name gains an equals sign: "a=1&&b" becomes
    // "a=1&b=".
    while (start <= query.size()) {
      auto amp = query.find('&', start);
      if (amp == std::string::npos) amp = query.size();
      std::string_view pair(query.data() + start, amp - start);
      if (!pair.empty()) {
        auto eq = pair.find('=');
        std::string name = form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        // The marker is encoded like any other value, so "key=abc&x=1" comes out as
        // "key=%3Credacted%3E&x=1".
        if (is_secret_name(name)) value = "<redacted>";
        if (!rebuilt.empty()) rebuilt.push_back('&');
        rebuilt += form_encode(name) + "=" + form_encode(value);
      }
      start = amp + 1;
    }
    u.set_encoded_query(rebuilt);
  }
  std::string text(u.buffer());
  if (add_root) {
    // A web URL with no path is written with the root path, as URL parsers normalise it.
    auto at = text.find_first_of("?#", u.scheme().size() + 3);
    text.insert(at == std::string::npos ? text.size() : at, "/");
  }
  return text;
}

namespace {

// Shorter values are no keys, and replacing them would cut up ordinary words of an error.
constexpr std::size_t kMinSecretBytes = 8;

// Header names are case-insensitive, so the name is lowered before it is compared.
bool is_credential_header(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower == "authorization" || lower == "proxy-authorization" || lower == "x-api-key" ||
         lower == "x-goog-api-key" || lower == "api-key";
}

// Short values and repeats are dropped here, so callers may offer several forms of one secret
// without checking whether they differ.
void add_secret(std::vector<std::string>& secrets, std::string value) {
  if (value.size() < kMinSecretBytes) return;
  if (std::find(secrets.begin(), secrets.end(), value) == secrets.end()) secrets.push_back(std::move(value));
}

}  // namespace

std::vector<std::string> request_secrets(std::string_view url,
                                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string> secrets;
  for (const auto& [name, value] : headers) {
    if (!is_credential_header(name)) continue;
    add_secret(secrets, value);
    // "Bearer <key>": the key may be quoted without its scheme.
    if (auto space = value.find(' '); space != std::string::npos) add_secret(secrets, value.substr(space + 1));
  }
  if (auto q = url.find('?'); q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    // Cuts off the fragment, which would otherwise become part of the last parameter's value.
    query = query.substr(0, query.find('#'));
    std::size_t start = 0;
    while (start <= query.size()) {
      auto amp = query.find('&', start);
      if (amp == std::string_view::npos) amp = query.size();
      std::string_view pair = query.substr(start, amp - start);
      if (auto eq = pair.find('='); eq != std::string_view::npos && is_secret_name(form_decode(pair.substr(0, eq)))) {
        // Both the decoded and the written form are kept, since an error may quote either:
        // "abc%2Fdefgh" adds "abc/defgh" and itself.
        add_secret(secrets, form_decode(pair.substr(eq + 1)));
        add_secret(secrets, std::string(pair.substr(eq + 1)));
      }
      start = amp + 1;
    }
  }
  // Longest first, so that a key inside a longer secret (the header's whole value) is not
  // replaced piecewise before the longer one is found.
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  static constexpr std::string_view kRedacted = "<redacted>";
  // Secrets are replaced in the order given, so the list should be longest first, as
  // request_secrets returns it, and must hold no empty string, which would match forever.
  for (const auto& secret : secrets) {
    // The search resumes behind the inserted marker; otherwise a secret such as "redacted" would
    // be found in its own replacement without end.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size()))
      text.replace(at, secret.size(), kRedacted);
  }
  return text;
}

// Each cause brings its separator in front, so the result can be appended directly to an error:
// "a" and "b" give "; caused by: a; caused by: b".
std::string error_chain_text(const std::vector<std::string>& causes) {
  std::string out;
  for (const auto& cause : causes) out += "; caused by: " + cause;
  return out;
}

}  // namespace quorvane::ai
