// The request readers: JSON bodies by record description, query parameters, session ids.
#include "http/body.hpp"

#include <cctype>

#include <fmt/format.h>

#include "core/keys.hpp"
#include "http/errors.hpp"

namespace quorvane::http {

namespace {

// Turns the raw parts of a request into values a route can use, or into a finished Response to
// send back. JSON bodies pass the content type, size and syntax checks here before the template
// reader in the header builds the record. Query parameters are split and decoded anew on each
// lookup, with nothing cached, and a session id from a path parameter goes through
// checked_session_id.
std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for most negative values, so a char above 0x7F goes through unsigned char
  // first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes that are cut short or not hex are copied as they stand: in "%4" the bounds test fails
// and both characters stay, while "%2F" gives 2 * 16 + 15 = 47, a slash.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      // The loop's own increment makes the third step, past the last digit.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool has_json_content_type(const Request& request) {
  auto value = request.header("content-type");
  if (!value) return false;
  // Without a ';' find gives npos, and substr then takes the whole value.
  // "Application/Problem+JSON; charset=utf-8" becomes "application/problem+json" and is accepted
  // through its suffix.
  auto mime = lower(trim_ascii(value->substr(0, value->find(';'))));
  auto slash = mime.find('/');
  if (slash == std::string::npos) return false;
  auto type = std::string_view(mime).substr(0, slash);
  auto subtype = std::string_view(mime).substr(slash + 1);
  return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
}

std::optional<Response> check_json_body(const Request& request) {
  if (!has_json_content_type(request)) return plain_text_response(415, std::string(kMissingJsonContentType));
  if (request.body_too_large) return plain_text_response(413, std::string(kBodyTooLarge));
  // Syntax first: a body that is no JSON at all is a 400, a body of the wrong shape a 422.
  auto parsed = core::json::parse_free(request.body, 128);
  if (!parsed) return plain_text_response(400, std::string(kBodySyntaxPrefix) + parsed.error().to_string());
  return std::nullopt;
}

Response json_data_refusal(const core::json::JsonError& error) {
  return plain_text_response(422, std::string(kBodyDataPrefix) + error.to_string());
}

std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first '=' splits, and it does so before decoding, so "a=b=c" is a with "b=c", and
    // an escaped %3D stays part of its key or value.
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(piece), std::string());
    } else {
      out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

std::expected<std::optional<std::string>, Response> query_value(const Request& request, std::string_view name) {
  std::optional<std::string> found;
  for (auto& [key, value] : decode_query(request.query)) {
    if (key != name) continue;
    // A second match is refused even when both values are equal, and names are compared after
    // decoding, so "%69d" counts as id.
    if (found) {
      return std::unexpected(plain_text_response(400, fmt::format("{}duplicate field `{}`", kQueryPrefix, name)));
    }
    found = std::move(value);
  }
  return found;
}

std::expected<std::string, Response> required_query_value(const Request& request, std::string_view name) {
  auto value = query_value(request, name);
  if (!value) return std::unexpected(std::move(value.error()));
  // Only absence is refused here; "id=" and a bare "id" both give an empty string.
  if (!*value) return std::unexpected(plain_text_response(400, fmt::format("{}missing field `{}`", kQueryPrefix, name)));
  return std::move(**value);
}

std::expected<std::string, Response> checked_session_id(std::string id) {
  auto valid = core::validate_session_id(id);
  if (!valid) return std::unexpected(error_response(400, "invalid_session_id", valid.error().to_string()));
  return id;
}

std::expected<std::string, Response> session_id_param(const Request& request, std::string_view name) {
  return checked_session_id(request.param(name));
}

}  // namespace quorvane::http
