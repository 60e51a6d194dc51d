// Reading what a request carries, the one way every route does it: the JSON body as a
// described record, query parameters, and session ids from the path or the query. Each
// reader returns the value or the finished refusal, which the route returns as it is:
//
//   auto body = read_json_body<ForkRequest>(request);
//   if (!body) co_return std::move(body.error());
//
// Body refusals are plain text (text/plain), never the {code, message} body:
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to parse the request body as JSON: {reason}"
//   422 "Failed to deserialize the JSON body into the target type: {reason}"
//       (reasons such as "missing field `command` at line 1 column 2", "duplicate field `x` …")
// Members the record does not declare are ignored; a JSON array of the members in
// declaration order is read like the object. A described record goes back the same way, as
// the compact JSON body of `json_reply`.
#pragma once

#include "http/http.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.hpp"

namespace quorvane::http {

/// The largest request body the server keeps: four 4 MiB attachments in base64 with room
/// for the rest of a prompt. Larger bodies are answered 413 by the body reader.
inline constexpr std::size_t kMaxBodyBytes = 32u * 1024u * 1024u;

/// The refusal texts of the readers.
inline constexpr std::string_view kMissingJsonContentType = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kBodySyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kBodyDataPrefix = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";

/// Whether the request's Content-Type names JSON (application/json or application/*+json,
/// parameters allowed).
bool has_json_content_type(const Request& request);

/// The checks before the record is read: content type, size, JSON syntax (a refusal, or
/// nothing when the body may be read).
std::optional<Response> check_json_body(const Request& request);
/// The 422 refusal for a record read error.
Response json_data_refusal(const core::json::JsonError& error);

/// The body read as a T (415 / 413 / 400 / 422 as above).
template <class T>
std::expected<T, Response> read_json_body(const Request& request) {
  if (auto refused = check_json_body(request)) return std::unexpected(std::move(*refused));
  auto value = core::json::read<T>(request.body);
  if (!value) return std::unexpected(json_data_refusal(value.error()));
  return std::move(*value);
}

/// 200 with `record` written as compact JSON.
template <class T>
Response json_reply(const T& record) {
  return json_text_response(core::json::to_compact(record));
}

/// The query string decoded as application/x-www-form-urlencoded (percent escapes, "+" as a
/// space), pairs in order. Bytes that do not decode stay as sent.
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query);

/// The one value of query parameter `name`: none when absent; 400 with
/// "Failed to deserialize query string: duplicate field `{name}`" when repeated.
std::expected<std::optional<std::string>, Response> query_value(const Request& request, std::string_view name);
/// The same, required: 400 "Failed to deserialize query string: missing field `{name}`" when absent.
std::expected<std::string, Response> required_query_value(const Request& request, std::string_view name);

/// A session id checked by the session store's id rules before it reaches storage: 400
/// {"code":"invalid_session_id","message":"Invalid session ID: …"} when refused.
std::expected<std::string, Response> checked_session_id(std::string id);
/// The path parameter `name` (default "id") as a checked session id.
std::expected<std::string, Response> session_id_param(const Request& request, std::string_view name = "id");

}  // namespace quorvane::http
