// Fuzz harness of the local HTTP API's request path before any handler runs: CORS, the
// bearer-token check and routing of the real route table, then the readers a handler uses
// (session ids from the path and the query, query values, JSON bodies). Properties:
//   - nothing but OPTIONS gets past the token check without the exact "Bearer <token>" as
//     the first Authorization header (judged here by a plain reference), and a request
//     without it is answered 401;
//   - a matched route's parameters come from the path alone, and a session id the checker
//     accepts never holds "/", NUL or "..";
//   - the readers answer every input with a value or a refusal of their own statuses.
//
// Input: the request line ("METHOD TARGET"), header lines ("Name: value"), an empty line,
// then the body. The token is kToken; the seeds carry it.
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "http/body.hpp"
#include "http/router.hpp"
#include "http/routes/routes.hpp"
#include "http/routes/sessions_records.hpp"

namespace quorvane::fuzz {
namespace {

namespace http = quorvane::http;

constexpr std::string_view kToken = "fuzz-token-0123456789";

// Header names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The reference of the token check: the first Authorization header is exactly the value.
bool carries_token(const http::Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (same_name(name, "authorization")) return value == std::string("Bearer ") + std::string(kToken);
  }
  return false;
}

http::Request parse_request(std::string_view text) {
  http::Request request;
  auto next_line = [&text]() {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  std::string_view first = next_line();
  auto blank = first.find(' ');
  request.method = std::string(first.substr(0, blank));
  std::string_view target = blank == std::string_view::npos ? std::string_view{} : first.substr(blank + 1);
  auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  while (!text.empty()) {
    std::string_view line = next_line();
    if (line.empty()) break;
    auto colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  request.body = std::string(text);
  return request;
}

void check_session_id(std::string id) {
  auto checked = http::checked_session_id(std::move(id));
  if (!checked) {
    require(checked.error().status == 400, "a refused session id is not a 400");
    return;
  }
  const std::string& ok = *checked;
  require(ok.find('/') == std::string::npos, "a checked session id holds '/'", ok);
  require(ok.find('\0') == std::string::npos, "a checked session id holds NUL", ok);
  require(ok.find("..") == std::string::npos, "a checked session id holds '..'", ok);
}

const http::Router& router() {
  static const http::Router instance(http::HttpState{}, std::string(kToken), http::allowed_origins(std::nullopt),
                                     http::routes::api_routes());
  return instance;
}

}  // namespace
}  // namespace quorvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::fuzz;
  namespace http = quorvane::http;
  http::Request request = parse_request(as_text(data, size));
  const bool with_token = carries_token(request);
  const bool authorized = http::authorized(request, std::string("Bearer ") + std::string(kToken));
  require(authorized == with_token, "the token check disagrees with the reference", request.method, request.path);

  auto matched = router().match(request);
  if (request.method == "OPTIONS") {
    require(matched.reply && matched.reply->status == 200 && !matched.route, "a preflight is not answered 200");
  } else if (!with_token) {
    require(!matched.route, "a request without the token reached a route", request.method, request.path);
    require(matched.reply && matched.reply->status == 401, "a request without the token is not answered 401");
  } else {
    require(matched.route || (matched.reply && (matched.reply->status == 404 || matched.reply->status == 405)),
            "an authorised request is neither routed nor 404/405", request.path);
  }
  if (matched.route) {
    for (const auto& [name, value] : request.params) check_session_id(value);
    require(matched.route->method == request.method, "a route of another method was matched");
  }

  // The readers, on whatever the request carries.
  check_session_id(request.path);
  (void)http::decode_query(request.query);
  for (std::string_view name : {"cursor", "sessionId", "path", "id"}) {
    auto value = http::query_value(request, name);
    if (!value) {
      require(value.error().status == 400, "a refused query is not a 400");
    } else if (*value) {
      check_session_id(**value);
    }
  }
  auto body = http::read_json_body<http::routes::sessions::PromptRequest>(request);
  if (!body) {
    auto status = body.error().status;
    require(status == 400 || status == 413 || status == 415 || status == 422, "a body refusal of another status");
  }
  auto created = http::read_json_body<http::routes::sessions::CreateSessionRequest>(request);
  (void)created;
  return 0;
}
