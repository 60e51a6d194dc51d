// The router: CORS preflight and headers, the bearer-token check, and route matching.
#include "http/router.hpp"

#include <cstdint>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "log/log.hpp"
#include "http/errors.hpp"

namespace quorvane::http {

namespace {

// Decides the fate of a request before a handler runs: OPTIONS is answered at once, other methods
// must carry the expected bearer value, and only then are the routes tried in table order.
// Router::match gives back either a finished reply or a pointer into the router's own table, with
// the path parameters written into the request. Router::handle runs the plain handler behind that
// pointer and adds the CORS headers to its reply.
constexpr std::string_view kRouterTarget = "quorvane_server::http::server";

// A header value holds only tabs and visible ASCII; anything else makes it unusable.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Origins may not carry control bytes (0x00-0x08, 0x0A-0x1F, 0x7F); a tab is allowed.
bool valid_origin_entry(std::string_view value) {
  for (unsigned char c : value) {
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or malformed escape stays as it is: "%4" and "%zz" are copied, while "%2F"
    // becomes "/". The output is not decoded again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

const std::vector<std::string> kDefaultCorsOrigins = {
    "http://localhost:5173", "http://localhost:3000", "http://127.0.0.1:5173",
    "http://127.0.0.1:3000", "http://tauri.localhost", "https://tauri.localhost",
};

std::vector<std::string> allowed_origins(std::optional<std::string_view> env_value) {
  std::vector<std::string> out;
  for (const auto& origin : kDefaultCorsOrigins) {
    if (valid_origin_entry(origin)) out.push_back(origin);
  }
  // Entries from the setting add to the defaults and never replace them; an absent or non-UTF-8
  // setting leaves the defaults alone.
  if (!env_value || !base::utf8_valid(*env_value)) return out;
  std::string_view rest = *env_value;
  while (true) {
    auto comma = rest.find(',');
    auto piece = base::trim_white_space(rest.substr(0, comma));
    if (piece == "*") {
      log::warn(std::string(kRouterTarget),
                "ignoring \"*\" in QUORVANE_CORS_ORIGINS: the allowed origins must be exact origins");
    } else if (valid_origin_entry(piece)) {
      out.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// A setting that is valid UTF-8 and not blank is returned untrimmed. Otherwise each call makes a
// new token, a version 4 UUID without its hyphens, which leaves 32 hex digits.
std::string choose_token(std::optional<std::string_view> env_value) {
  if (env_value && base::utf8_valid(*env_value) && !base::is_blank(*env_value)) return std::string(*env_value);
  std::string token;
  for (char c : base::new_uuid_v4()) {
    if (c != '-') token.push_back(c);
  }
  return token;
}

bool authorized(const Request& request, std::string_view expected) {
  auto value = request.header("authorization");
  if (!value || !valid_header_value(*value)) return false;
  // Every byte of the expected value is looked at whatever the sent value holds, so the
  // time taken does not tell how much of a guess was right.
  unsigned diff = value->size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Missing bytes of a shorter value count as 0; the length difference has already set diff, so
    // a mere prefix of the expected value cannot pass.
    unsigned char sent = i < value->size() ? static_cast<unsigned char>((*value)[i]) : 0;
    diff |= static_cast<unsigned>(sent ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

// Walks pattern and path in step, one segment per round, and fills params only on a full match.
// For "/a/{id}" and "/a/7" the first round compares "a" with "a", the second stores id = "7".
bool match_pattern(std::string_view pattern, std::string_view path, std::map<std::string, std::string>& params) {
  std::map<std::string, std::string> found;
  while (true) {
    if (pattern.empty() || path.empty()) {
      if (!pattern.empty() || !path.empty()) return false;
      break;
    }
    if (pattern.front() != '/' || path.front() != '/') return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    auto pattern_end = pattern.find('/');
    auto path_end = path.find('/');
    auto want = pattern.substr(0, pattern_end);
    auto got = path.substr(0, path_end);
    if (want.size() >= 2 && want.front() == '{' && want.back() == '}') {
      if (got.empty()) return false;
      // Decoding follows the split at "/", so an encoded slash stays within its parameter: the
      // segment "a%2Fb" gives "a/b".
      found[std::string(want.substr(1, want.size() - 2))] = percent_decode(got);
    } else if (want != got) {
      return false;
    }
    // The rest keeps its leading "/", which the next round checks for. If only one side has a rest
    // the match fails, so "/a/" does not match "/a".
    pattern = pattern_end == std::string_view::npos ? std::string_view{} : pattern.substr(pattern_end);
    path = path_end == std::string_view::npos ? std::string_view{} : path.substr(path_end);
    if (pattern.empty() != path.empty()) return false;
    if (pattern.empty()) break;
  }
  params = std::move(found);
  return true;
}

// The expected header value is built from the member token_, because the parameter has been moved
// from by then; token_ must stay declared before it, as members are initialized in declaration
// order.
Router::Router(HttpState state, std::string token, std::vector<std::string> origins, std::vector<Route> routes)
    : state_(std::move(state)),
      token_(std::move(token)),
      expected_authorization_("Bearer " + token_),
      origins_(std::move(origins)),
      routes_(std::move(routes)) {}

void Router::add_cors_headers(const Request& request, std::vector<Header>& headers) const {
  if (auto origin = request.header("origin")) {
    for (const auto& allowed : origins_) {
      if (allowed == *origin) {
        headers.emplace_back("access-control-allow-origin", allowed);
        break;
      }
    }
  }
  // Sent even when no origin matched, so that caches know the reply depends on request headers in
  // that case too.
  headers.emplace_back("vary", std::string(kCorsVary));
}

RouteMatch Router::match(Request& request) const {
  // Comes before the token check because browsers send a preflight without the Authorization
  // header.
  if (request.method == "OPTIONS") {
    Response reply{200, std::nullopt, {}, {}};
    reply.headers.emplace_back("access-control-allow-methods", std::string(kCorsAllowMethods));
    reply.headers.emplace_back("access-control-allow-headers", std::string(kCorsAllowHeaders));
    add_cors_headers(request, reply.headers);
    return RouteMatch{nullptr, std::move(reply)};
  }
  if (!authorized(request, expected_authorization_)) {
    auto reply = error_response(401, "unauthorized", std::string(kUnauthorizedMessage));
    add_cors_headers(request, reply.headers);
    return RouteMatch{nullptr, std::move(reply)};
  }
  bool path_known = false;
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    if (!match_pattern(route.pattern, request.path, params)) continue;
    path_known = true;
    // Goes on searching, since a later entry may have the same path with this method; if none
    // does, path_known turns the 404 into a 405.
    if (route.method != request.method) continue;
    request.params = std::move(params);
    return RouteMatch{&route, std::nullopt};
  }
  auto reply = empty_response(path_known ? 405 : 404);
  add_cors_headers(request, reply.headers);
  return RouteMatch{nullptr, std::move(reply)};
}

support::Awaitable<Response> Router::handle(Request request) const {
  auto matched = match(request);
  if (matched.reply) co_return std::move(*matched.reply);
  Response reply;
  if (matched.route->handler) {
    // The handler gets a copy of the request, because the origin header is read again after it
    // finishes.
    auto running = matched.route->handler(state_, request);
    reply = co_await std::move(running);
  } else {
    reply = error_response(500, "internal_error", "streaming route called without a stream");
  }
  // Replies made by match already carry these headers and have returned above, so they are not
  // added twice.
  add_cors_headers(request, reply.headers);
  co_return reply;
}

}  // namespace quorvane::http
