// Decoding of a streamed model reply: body bytes to UTF-8 text (a character split between
// chunks is carried over, invalid sequences become U+FFFD with a warning), text to lines,
// and `event:`/`data:` lines to calls of the adapter's handler, one per JSON payload. Also
// the endpoint redaction used by every error text and log line that names a provider URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/event_sink.hpp"

namespace quorvane::ai {

/// The most bytes the undecoded tail plus a chunk, or the unfinished line plus new text, may hold.
inline constexpr std::size_t kStreamBufferLimit = 16777216;

/// A buffer of the stream decoder would have grown past `kStreamBufferLimit`.
struct BufferLimitExceeded {
  bool operator==(const BufferLimitExceeded&) const = default;
};

/// The text "stream buffer exceeded limit (16777216 bytes)".
std::string buffer_limit_text();

/// The adapter's decoder: called once per JSON payload with the current event name (empty
/// when none or not tracked), the payload and the request's sender; false stops reading.
using SseEventHandler = std::function<bool(std::string_view event_name, const nlohmann::json& data, EventSink& sink)>;

/// Decodes one chunk, appending text to `out`; the incomplete tail of a character stays in
/// `pending`. Fails (changing nothing) when `pending` plus the chunk exceed the limit.
std::expected<void, BufferLimitExceeded> decode_utf8_into(std::string& pending, std::string_view chunk, std::string& out);

/// `decode_utf8_into` returning the text of this step (nullopt when it produced none).
std::expected<std::optional<std::string>, BufferLimitExceeded> decode_utf8_chunk(std::string& pending, std::string_view chunk);

/// Decodes what is left in `pending` at the end of the body (an incomplete tail becomes
/// U+FFFD); `pending` is emptied.
std::optional<std::string> finish_utf8_stream(std::string& pending);

/// Appends `text` to `line_buffer` and returns the complete lines it now holds (line feed
/// ends a line, trailing carriage returns are removed).
std::expected<std::vector<std::string>, BufferLimitExceeded> split_sse_lines(std::string& line_buffer, std::string_view text);

/// The unterminated last line, trimmed of white space, or nullopt when blank; empties the buffer.
std::optional<std::string> take_partial_line(std::string& line_buffer);

/// Bytes to lines, incrementally, without copying complete lines: the UTF-8 and line layers.
class SseLineSplitter {
 public:
  /// Decodes `chunk` and appends its text to the line buffer.
  std::expected<void, BufferLimitExceeded> feed(std::string_view chunk);
  /// Finishes the UTF-8 layer at the end of the body (its text joins the line buffer).
  std::expected<void, BufferLimitExceeded> finish();
  /// The next complete line (valid until the next call), or nullopt when none is complete.
  std::optional<std::string_view> next_line();
  /// The trimmed unterminated rest after `finish`, or nullopt when blank.
  std::optional<std::string> take_partial_line();

 private:
  std::string pending_;
  std::string buffer_;
  std::size_t consumed_ = 0;  // start of the first line not yet handed out
  std::size_t scanned_ = 0;   // bytes of buffer_ already searched for a line feed
  std::string decoded_;
};

/// The event layer: `event:` and `data:` lines to handler calls.
class SseEventParser {
 public:
  SseEventParser(bool track_event_names, SseEventHandler handler) : track_(track_event_names), handler_(std::move(handler)) {}
  /// Handles one line; false stops reading (the receiver is gone or the handler said so).
  bool handle_line(std::string_view line, EventSink& sink);
  /// Whether a line beginning with "data:" was seen.
  bool saw_data() const { return saw_data_; }
  /// The pending event name.
  const std::string& event_name() const { return event_name_; }

 private:
  bool track_;
  SseEventHandler handler_;
  std::string event_name_;
  bool saw_data_ = false;
};

/// What the response head says, as the body reader uses it in its error texts.
struct ResponseHead {
  std::uint16_t status = 0;
  std::string effective_url;
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  /// The body ends where the connection closes, so an unfinished last line means a cut.
  bool close_delimited = false;
};

/// The failure of a body that ended where the connection closed, in the middle of a line;
/// nullopt when the stream already ended (its stop stands) or the rest is no event line
/// (the not-SSE check judges it).
std::optional<LlmError> cut_line_failure(const ResponseHead& head, const EventSink& sink, std::uint64_t bytes_read,
                                         std::string_view partial_line, bool saw_data);

/// The header value when it is visible ASCII and tabs only, else nullopt.
std::optional<std::string> printable_header_value(std::optional<std::string_view> value);

/// The body's first 512 bytes, as the not-SSE error text shows them, the same however the
/// transfer cut the body into chunks.
class BodyPreview {
 public:
  /// Keeps what `chunk` adds to the first 512 bytes.
  void take(std::string_view chunk);
  /// The bytes as text (invalid sequences and a cut character as U+FFFD).
  std::string text() const;

 private:
  std::string bytes_;
};

/// Reads one successful reply as a server-sent-event stream, chunk by chunk.
class SseStreamReader {
 public:
  SseStreamReader(ResponseHead head, EventSink& sink, SseEventHandler handler, bool track_event_names);
  /// Takes one body chunk; false when reading should stop (receiver gone, handler stopped,
  /// or a failure that `finish` reports).
  bool on_chunk(std::string_view chunk);
  /// The result once the body ended normally (or reading stopped).
  std::expected<void, LlmError> finish();
  /// The `Transport` error for a body read that failed with the client's error text.
  LlmError read_failure(std::string_view client_error, std::string_view cause_chain) const;
  /// Body bytes received so far.
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  ResponseHead head_;
  EventSink& sink_;
  SseLineSplitter lines_;
  SseEventParser parser_;
  std::uint64_t bytes_read_ = 0;
  BodyPreview preview_;
  bool stopped_ = false;
  std::optional<LlmError> failure_;
};

/// The "read streaming response body failed for ..." text of a failed body read.
std::string body_read_failure_text(const ResponseHead& head, std::uint64_t bytes_read, std::string_view client_error,
                                   std::string_view cause_chain);

/// The not-SSE failure text for a non-empty body without any `data:` line.
std::string not_sse_text(const std::optional<std::string>& content_type, std::uint64_t bytes_read, std::string_view preview);

/// `url` fit for logs and errors: secret query values (key, token, apikey, api_key,
/// access_token, authorization) read "<redacted>".
std::string redact_endpoint(std::string_view url);

/// The secrets a request carries: the values of its credential headers (Authorization with
/// and without its scheme, x-api-key, x-goog-api-key, api-key, Proxy-Authorization) and of its
/// secret query parameters (those `redact_endpoint` hides), each of at least 8 bytes.
std::vector<std::string> request_secrets(std::string_view url,
                                         const std::vector<std::pair<std::string, std::string>>& headers);

/// `text` with every occurrence of each of `secrets` replaced by "<redacted>": a provider
/// that quotes the key it was sent in an error must not have it shown, logged or stored.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

/// "; caused by: <cause>" for each cause, nearest first; empty without causes.
std::string error_chain_text(const std::vector<std::string>& causes);

}  // namespace quorvane::ai
