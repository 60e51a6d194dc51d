// The error bodies, the handler-error table and the request readers of the HTTP API.
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"
#include "http/body.hpp"
#include "http/errors.hpp"

namespace quorvane::http {
namespace {

// Checks how errors turn into HTTP replies and how request bodies, query values and session ids
// are read or refused. Errors from handlers become compact JSON with a code and a message, while
// refusals by the body reader are plain text. Sample is the body type the reader is tried on: a
// required command and an optional unsigned number. Its Record specialization has to come before
// the first read_json_body<Sample>, since the reader takes the field names from it.
struct Sample {
  std::string command;
  std::optional<std::uint64_t> keep;
};

}  // namespace
}  // namespace quorvane::http

// A specialization must stand in a namespace that encloses the template, which is why
// quorvane::http is closed above and opened again below. The order of the fields matters too: the
// array form ["go",3] fills command first and keep second.
template <>
struct quorvane::core::json::Record<quorvane::http::Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::make_tuple(json::field("command", &quorvane::http::Sample::command),
                                                 json::field("keep", &quorvane::http::Sample::keep));
};

namespace quorvane::http {
namespace {

TEST(HttpErrors, BodyIsCompactCodeThenMessageAndEscapes) {
  auto reply = error_response(418, "odd_code", "a \"quoted\" \\ back\nline");
  EXPECT_EQ(reply.status, 418u);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.body, R"({"code":"odd_code","message":"a \"quoted\" \\ back\nline"})");
  auto parsed = nlohmann::json::parse(reply.body);
  EXPECT_EQ(parsed["message"], "a \"quoted\" \\ back\nline");
}

// Runs handler errors through map_session_error with the route's own code as the second argument.
// The first six rows have a fixed code that ignores "fork_failed"; the last three take it, because
// those errors have no code of their own.
TEST(HttpErrors, HandlerErrorTable) {
  struct Case {
    server::HandlerError error;
    unsigned status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{server::HandlerError::TurnAlreadyRunning{}}, 409, "turn_running", "A turn is already running"},
      {{server::HandlerError::CompactWhileRunning{}}, 409, "turn_running", "A turn is already running"},
      {{server::HandlerError::NoActiveTurn{}}, 404, "no_active_turn", "No active turn"},
      {{server::HandlerError::NoActiveSession{}}, 404, "session_not_found", "Session not found"},
      {{server::HandlerError::SessionNotFound{"abc"}}, 404, "session_not_found", "Session not found"},
      {{server::HandlerError::UnknownCommand{"foo"}}, 400, "unknown_command", "Unknown command: /foo"},
      {{server::HandlerError::InvalidRequest{"bad cursor"}}, 400, "fork_failed", "bad cursor"},
      {{server::HandlerError::ActorUnavailable{}}, 500, "fork_failed", "Command actor is unavailable"},
      {{server::HandlerError::CompactionSkipped{"x"}}, 500, "fork_failed", "Compaction skipped: x"},
  };
  for (const auto& c : cases) {
    auto reply = map_session_error(c.error, "fork_failed");
    EXPECT_EQ(reply.status, c.status) << c.message;
    EXPECT_EQ(reply.body, core::json::to_compact(ApiErrorBody{c.code, c.message}));
  }
  // Here the caller gives both the status and the code, and only the message comes from the error.
  auto listing = session_error_response(500, "list_failed", server::SessionManagerError::invalid_cursor("x1"));
  EXPECT_EQ(listing.body, R"({"code":"list_failed","message":"invalid fork cursor: x1"})");
}

Request json_request(std::string body, std::string content_type = "application/json") {
  Request request;
  request.method = "POST";
  request.path = "/x";
  // An empty content type means no header at all, which is a different case from a header with the
  // wrong type.
  if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
  request.body = std::move(body);
  return request;
}

TEST(HttpBody, RefusalsComeWithStatusAndPlainText) {
  struct Case {
    Request request;
    unsigned status;
    std::string text_start;
  };
  // The flag is set on an empty body. Without it the same request gives 400 for its syntax, as the
  // row after it shows, so the size is judged before the content.
  auto too_large = json_request("");
  too_large.body_too_large = true;
  // The rows separate the stages: 415 for the content type, 413 for the size, 400 for text that is
  // not complete JSON, and 422 for JSON that does not fit Sample. A repeated field is refused
  // rather than letting the last one win.
  const std::vector<Case> cases = {
      {json_request(R"({"command":"x"})", ""), 415, std::string(kMissingJsonContentType)},
      {json_request(R"({"command":"x"})", "text/plain"), 415, std::string(kMissingJsonContentType)},
      {too_large, 413, std::string(kBodyTooLarge)},
      {json_request(""), 400, std::string(kBodySyntaxPrefix)},
      {json_request("{\"command\":"), 400, std::string(kBodySyntaxPrefix)},
      {json_request("{}"), 422, std::string(kBodyDataPrefix) + "missing field `command`"},
      {json_request(R"({"command":"a","command":"b"})"), 422, std::string(kBodyDataPrefix) + "duplicate field `command`"},
      {json_request(R"({"command":"a","keep":-1})"), 422, std::string(kBodyDataPrefix)},
      {json_request(R"({"command":null})"), 422, std::string(kBodyDataPrefix)},
  };
  for (const auto& c : cases) {
    auto read = read_json_body<Sample>(c.request);
    // Must stop the test, since the lines below read the error of a result that would hold none.
    ASSERT_FALSE(read) << c.request.body;
    EXPECT_EQ(read.error().status, c.status) << c.request.body;
    EXPECT_EQ(read.error().content_type, "text/plain; charset=utf-8");
    EXPECT_TRUE(read.error().body.starts_with(c.text_start)) << read.error().body;
  }
}

TEST(HttpBody, AcceptsObjectArrayFormJsonSubtypesAndIgnoresUndeclared) {
  // The media type is compared without regard to case, may carry parameters, and may be a +json
  // subtype. The undeclared "extra" in the first row is skipped, while in the array row only the
  // position decides.
  for (auto [body, type] : std::vector<std::pair<std::string, std::string>>{
           {R"({"extra":[1,2],"command":"go","keep":3})", "application/json"},
           {R"(["go",3])", "application/json; charset=utf-8"},
           {R"({"command":"go","keep":3})", "Application/Problem+JSON"},
       }) {
    auto read = read_json_body<Sample>(json_request(body, type));
    ASSERT_TRUE(read) << body << " " << read.error().body;
    EXPECT_EQ(read->command, "go");
    EXPECT_EQ(read->keep, 3u);
  }
}

TEST(HttpBody, QueryValuesDecodeAndRefuseRepeats) {
  Request request;
  // Form decoding applies: %2F becomes a slash and + a space, so the first value reads /tmp/my
  // dir.
  request.query = "workingDir=%2Ftmp%2Fmy+dir&cursor=5&empty=";
  EXPECT_EQ(*required_query_value(request, "workingDir"), "/tmp/my dir");
  // The outer star opens the result, which can be an error, and the inner one the optional, which
  // is empty when the key is absent. A key with nothing after "=" is present with an empty value.
  EXPECT_EQ(**query_value(request, "cursor"), "5");
  EXPECT_EQ(**query_value(request, "empty"), "");
  EXPECT_FALSE(*query_value(request, "absent"));
  auto missing = required_query_value(request, "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 400u);
  EXPECT_EQ(missing.error().body, std::string(kQueryPrefix) + "missing field `absent`");
  request.query = "workingDir=a&workingDir=b";
  auto repeated = required_query_value(request, "workingDir");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().body, std::string(kQueryPrefix) + "duplicate field `workingDir`");
}

TEST(HttpBody, SessionIdsAreCheckedBeforeStorage) {
  // Covers the empty id, "..", a doubled dot inside a name, both kinds of slash, a space and a
  // percent sign. The last means that an id still percent-encoded is refused rather than decoded.
  for (std::string bad : {"", "..", "a..b", "a/b", "a\\b", "a b", "a%2F"}) {
    auto checked = checked_session_id(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().status, 400u);
    EXPECT_EQ(nlohmann::json::parse(checked.error().body)["code"], "invalid_session_id");
  }
  // An accepted id comes back unchanged; hyphens are allowed.
  EXPECT_EQ(*checked_session_id("0b6f2a3c-77aa-4e1e-9d1d-1c2b3a4d5e6f"), "0b6f2a3c-77aa-4e1e-9d1d-1c2b3a4d5e6f");
}

}  // namespace
}  // namespace quorvane::http
