// The router of the local HTTP API: CORS outside, then the bearer-token check, then the
// route table. Beast-free: the server hands it a `Request` and writes back what it decides.
//
//   OPTIONS (any path, any token)  -> 200, empty, allow-methods / allow-headers (CORS)
//   wrong or missing token         -> 401 {"code":"unauthorized","message":"Invalid or missing auth token"}
//   no route for the path          -> 404, empty body
//   path known, method not         -> 405, empty body
//   otherwise                      -> the route's handler
// Every reply but the preflight gets the Vary header, and Access-Control-Allow-Origin when
// the request's Origin is one of the allowed origins (exact comparison).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace quorvane::http {

/// The six built-in allowed origins (local development front ends, the desktop web view).
extern const std::vector<std::string> kDefaultCorsOrigins;
/// The CORS values sent.
inline constexpr std::string_view kCorsAllowMethods = "GET,POST,DELETE,OPTIONS";
inline constexpr std::string_view kCorsAllowHeaders = "content-type,authorization,cache-control";
inline constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";
/// The 401 message.
inline constexpr std::string_view kUnauthorizedMessage = "Invalid or missing auth token";

/// The allowed origins: the defaults, then the comma-separated entries of `env_value`
/// (`QUORVANE_CORS_ORIGINS`) trimmed; entries with control bytes or equal to "*" are
/// dropped (a "*" with a warning).
std::vector<std::string> allowed_origins(std::optional<std::string_view> env_value);

/// The token: `env_value` (`QUORVANE_HTTP_TOKEN`) when it is valid UTF-8 and not blank
/// (kept untrimmed), else a fresh random version-4 UUID as 32 lowercase hex digits.
std::string choose_token(std::optional<std::string_view> env_value);

/// Whether the first Authorization header equals `expected` (constant time in the length of
/// `expected`; a value with bytes outside tab and 0x20-0x7E never matches).
bool authorized(const Request& request, std::string_view expected);

/// What routing decided for a request.
struct RouteMatch {
  /// The matched route, or none.
  const Route* route = nullptr;
  /// The reply when no route runs (preflight, 401, 404, 405).
  std::optional<Response> reply;
};

/// The assembled router: state, expected authorization value, origins and routes.
class Router {
 public:
  Router(HttpState state, std::string token, std::vector<std::string> origins, std::vector<Route> routes);

  /// CORS preflight, token check and matching; fills `request.params` for a matched route.
  RouteMatch match(Request& request) const;
  /// Runs a plain request to its reply (a streaming route answers 500 here; the server
  /// drives those itself).
  support::Awaitable<Response> handle(Request request) const;
  /// Adds the CORS headers every non-preflight reply carries.
  void add_cors_headers(const Request& request, std::vector<Header>& headers) const;

  const HttpState& state() const { return state_; }
  const std::string& token() const { return token_; }
  const std::vector<Route>& routes() const { return routes_; }
  const std::vector<std::string>& origins() const { return origins_; }

 private:
  HttpState state_;
  std::string token_;
  std::string expected_authorization_;
  std::vector<std::string> origins_;
  std::vector<Route> routes_;
};

/// Matches `path` against `pattern` ("{name}" segments), filling `params` (percent-decoded).
bool match_pattern(std::string_view pattern, std::string_view path, std::map<std::string, std::string>& params);

}  // namespace quorvane::http
