// The management routes of `quorvane server` from outside: the built binary in a temporary
// home, talking to the scripted model server, reached over loopback HTTP.
#include <gtest/gtest.h>

#include "cli/server_fixture.hpp"
#include "http/default_extensions.hpp"

namespace quorvane::testing {
namespace {

// Covers a read, a refused write and the extension list on one running server, which must still
// exit with status 0 when stopped.
TEST(ManageServerEndToEnd, ConfigurationAndExtensionsOverHttp) {
  ServerFixture f;
  f.configure("openai_chat");
  f.start();

  auto config = f.call("GET", "/api/config");
  EXPECT_EQ(config.status, 200u);
  EXPECT_EQ(config.header("content-type"), "application/json");
  // The raw body is searched instead of one field, so the string is caught under whatever name it
  // might appear; the profile only says that a key exists.
  EXPECT_EQ(config.body.find("test-key"), std::string::npos) << config.body;
  EXPECT_EQ(config.json()["profiles"][0]["hasApiKey"], true);

  auto bogus = f.call("POST", "/api/config/active-selection",
                      R"({"activeProfile":"scripted","activeModel":"scripted-model","approvalMode":"bogus"})");
  EXPECT_EQ(bogus.status, 400u);
  EXPECT_EQ(bogus.body, R"({"code":"invalid_approval_mode","message":"Invalid approvalMode \"bogus\"; expected \"manual\" or \"yolo\""})");

  auto list = f.call("GET", "/api/extensions");
  EXPECT_EQ(list.status, 200u);
  EXPECT_EQ(list.body, http::testing::kDefaultExtensionList);

  auto result = f.stop();
  EXPECT_EQ(result.status, 0) << result.err;
}

// The order matters: exec stores a session, the server then starts over the same home, the fork
// adds a second session, and the project deletion comes last because it removes what the earlier
// requests use.
TEST(ManageServerEndToEnd, SessionManagementOverHttp) {
  ServerFixture f;
  f.configure("openai_chat");
  // A session with one finished turn, made by exec in the project directory.
  f.enqueue({.text = "first answer"});
  auto exec = f.run({"exec", "--prompt", "hello"});
  ASSERT_EQ(exec.status, 0) << exec.err;
  std::string id;
  std::string turn;
  std::string working_dir;
  // The directory comes from the payload of session_started, the two ids from the envelope of
  // turn_started. Missing keys fall back to empty values, so other events pass through without
  // throwing.
  for (const auto& event : f.stored_events()) {
    const auto type = event.value("payload", nlohmann::json::object()).value("type", "");
    if (type == "session_started") working_dir = event["payload"].value("working_dir", "");
    if (type == "turn_started") {
      id = event["session_id"];
      turn = event["turn_id"];
    }
  }
  // Stops here because an empty id would turn the later paths into "/api/sessions//fork" and hide
  // the real cause.
  ASSERT_FALSE(working_dir.empty());
  ASSERT_FALSE(id.empty());
  f.start();

  auto fork = f.call("POST", "/api/sessions/" + id + "/fork", R"({"turnId":")" + turn + R"("})");
  EXPECT_EQ(fork.status, 200u) << fork.body;
  EXPECT_NE(fork.json()["sessionId"], id);
  // A refused fork must leave no session behind, or the deleted count at the end would be 3.
  auto bare = f.call("POST", "/api/sessions/" + id + "/fork", R"({"turnId":"7"})");
  EXPECT_EQ(bare.status, 400u);
  EXPECT_EQ(bare.body, R"({"code":"fork_failed","message":"turn not found: 7"})");

  // The only turn ended with exec, so a known session still answers 404; the malformed id below
  // gets 400 instead.
  auto abort = f.call("POST", "/api/sessions/" + id + "/abort");
  EXPECT_EQ(abort.status, 404u);
  EXPECT_EQ(abort.body, R"({"code":"no_active_turn","message":"No active turn"})");
  EXPECT_EQ(f.call("POST", "/api/sessions/a..b/abort").status, 400u);

  auto compact = f.call("POST", "/api/sessions/" + id + "/compact", "{}");
  EXPECT_EQ(compact.status, 200u);
  EXPECT_EQ(compact.body, R"({"accepted":false,"deferred":false,"message":"Nothing to compact"})");

  auto blank = f.call("POST", "/api/sessions/" + id + "/commands/execute", R"({"command":" "})");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(blank.body, R"({"code":"command_execute_failed","message":"command must not be empty"})");

  auto missing = f.call("DELETE", "/api/sessions/nosuchsession");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"code":"session_not_found","message":"Session not found"})");
  std::string encoded;
  // Percent-encodes the path for the query, so "/tmp/a" becomes "%2Ftmp%2Fa". The unsigned type
  // matters: a negative char is undefined for isalnum and would print as more than two hex digits.
  for (unsigned char c : working_dir) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      encoded += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the terminating null.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  // The two deleted sessions are the one made by exec and its fork, which shares the working
  // directory.
  auto projects = f.call("DELETE", "/api/projects?workingDir=" + encoded);
  EXPECT_EQ(projects.status, 200u);
  EXPECT_EQ(projects.body, R"({"deletedCount":2})");

  auto result = f.stop();
  EXPECT_EQ(result.status, 0) << result.err;
}

}  // namespace
}  // namespace quorvane::testing
