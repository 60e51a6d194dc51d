// The session routes' pure pieces: display names, prompt attachment limits, the list item
// and prompt reply forms, call-id checks, the command listing form and handler-error replies.
#include <gtest/gtest.h>

#include "core/json/nlohmann.hpp"
#include "http/routes/handler_reply.hpp"
#include "http/routes/sessions.hpp"
#include "http/routes/sessions_records.hpp"
#include "core/extension/registry.hpp"
#include "http/http.hpp"
#include "server/api/operations.hpp"
#include "server/errors.hpp"
#include "storage/session_repository.hpp"

namespace quorvane::http::routes::sessions {
namespace {

// Checks the session routes' plain functions without starting a server: each test passes in values
// and compares the returned value, error or JSON text with a literal. Stored summaries, prompt
// outcomes and command lists are turned into reply forms and written compactly, so a changed
// member order or an added key fails the comparison. Request bodies go the other way, from JSON
// text into typed requests or a read error. The tests share no state and can run in any order.
TEST(SessionRecords, DisplayNameIsTheLastNormalComponentElseTheWholeText) {
  // Trailing slashes are skipped, so "/work/proj//" still gives "proj". "." and ".." do not count
  // as names: "/a/.." stays whole and does not become "a". A path that is not UTF-8, such as one
  // ending in byte 0xff, also comes back whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/work/proj", "proj"}, {"/work/proj/", "proj"}, {"/work/proj//", "proj"}, {"/", "/"},
      {"//", "//"},           {".", "."},              {"/a/..", "/a/.."},     {"/a/.", "/a/."},
      {"", ""},               {"rel/dir", "dir"},      {"/w/\xff", "/w/\xff"},
  };
  for (const auto& [dir, name] : cases) EXPECT_EQ(display_name_for(dir), name) << dir;
}

TEST(SessionRecords, AttachmentLimitsCountFirstThenSizeByIndex) {
  auto att = [](std::size_t bytes) { return core::MessageAttachment{"a.png", std::string(bytes, 'A'), "image/png"}; };
  // Four attachments of exactly the maximum size are the largest set that passes, so both limits
  // are inclusive.
  std::vector<core::MessageAttachment> full(4, att(kMaxAttachmentBytes));
  EXPECT_EQ(check_prompt_attachments(full), std::nullopt);
  EXPECT_EQ(check_prompt_attachments({}), std::nullopt);

  auto oversize = full;
  // Index 2 is the third attachment, and the message counts from zero: one byte over 4194304 there
  // reads "attachment 2".
  oversize[2] = att(kMaxAttachmentBytes + 1);
  EXPECT_EQ(check_prompt_attachments(oversize), "attachment 2 exceeds size limit of 4194304 bytes");

  std::vector<core::MessageAttachment> five(5, att(1));
  EXPECT_EQ(check_prompt_attachments(five), "at most 4 attachments allowed");
  // Both limits are now broken at once. The count message must win, which fixes the order of the
  // two checks.
  five[0] = att(kMaxAttachmentBytes + 1);
  EXPECT_EQ(check_prompt_attachments(five), "at most 4 attachments allowed");
}

TEST(SessionRecords, ListItemKeepsMemberOrderAndLeavesAbsentKeysOut) {
  // With no first message the title falls back to the display name, here "proj" from
  // "/work/proj/". Optional members are left out, not written as null, while phase is written even
  // at its default, "idle".
  storage::SessionSummary bare;
  bare.session_id = "s1";
  bare.created_at = "2026-01-01T00:00:00+00:00";
  bare.updated_at = "2026-01-02T00:00:00+00:00";
  bare.working_dir = "/work/proj/";
  EXPECT_EQ(core::json::to_compact(list_item_of(bare)),
            R"({"sessionId":"s1","workingDir":"/work/proj/","displayName":"proj","title":"proj",)"
            R"("createdAt":"2026-01-01T00:00:00+00:00","updatedAt":"2026-01-02T00:00:00+00:00","phase":"idle"})");

  storage::SessionSummary full = bare;
  full.parent_session_id = "p1";
  // The first user message replaces the directory name in both displayName and title, and its
  // quotes must be escaped in all three places it is written.
  full.first_user_message = "fix the \"bug\"";
  full.source_extension = "quorvane-telegram";
  full.phase = core::SessionPhase::CallingTool;
  EXPECT_EQ(core::json::to_compact(list_item_of(full)),
            R"({"sessionId":"s1","workingDir":"/work/proj/","displayName":"fix the \"bug\"","title":"fix the \"bug\"",)"
            R"("createdAt":"2026-01-01T00:00:00+00:00","updatedAt":"2026-01-02T00:00:00+00:00","parentSessionId":"p1",)"
            R"("phase":"calling_tool","firstUserMessage":"fix the \"bug\"","sourceExtension":"quorvane-telegram"})");
}

TEST(SessionRecords, PromptReplyNamesTheTurnOrTheMessage) {
  EXPECT_EQ(write_prompt_reply(prompt_reply_of("s1", server::handler::SlashCommandOutcome::turn_started("t1"))),
            R"({"kind":"accepted","sessionId":"s1","turnId":"t1"})");
  EXPECT_EQ(write_prompt_reply(prompt_reply_of("s1", server::handler::SlashCommandOutcome::message("done"))),
            R"({"kind":"handled","sessionId":"s1","message":"done"})");
  EXPECT_EQ(write_session_id_reply("s9"), R"({"sessionId":"s9"})");
}

TEST(SessionRecords, RequestBodiesReadAsTheRoutesExpect) {
  // The variant name is matched with its case, so the capital A is enough to refuse it, and the
  // error lists the accepted spellings.
  auto approval = core::json::read<ToolApprovalRequest>(R"({"callId":"c1","decision":"Allow_once"})");
  ASSERT_FALSE(approval);
  EXPECT_EQ(approval.error().message,
            "unknown variant `Allow_once`, expected one of `allow_once`, `deny_once`, `allow_always`, `deny_always`");
  // A repeated key is not an error: the later value wins, so "a" ends as "3". Values must be
  // strings, so the number 1 in the next body is refused.
  auto answers = core::json::read<ToolUiRespondRequest>(R"({"toolName":"t","answers":{"b":"2","a":"1","a":"3"}})");
  ASSERT_TRUE(answers) << answers.error().to_string();
  EXPECT_EQ(answers->answers, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  EXPECT_FALSE(core::json::read<ToolUiRespondRequest>(R"({"toolName":"t","answers":{"a":1}})"));
  // This attachment lacks mediaType, which is required on each entry, whereas the attachments list
  // itself may be left out, as the next body shows.
  EXPECT_FALSE(core::json::read<PromptRequest>(R"({"text":"x","attachments":[{"filename":"a","content":"b"}]})"));
  auto prompt = core::json::read<PromptRequest>(R"({"text":""})");
  ASSERT_TRUE(prompt);
  EXPECT_TRUE(prompt->attachments.empty());
}

TEST(SessionRecords, CallIdsAreCheckedBeforeUse) {
  for (std::string good : {"call_1", "toolu_01AbC-x", "c:1.2"}) EXPECT_TRUE(checked_call_id(good)) << good;
  // The 257-character id probes the length limit and "caf\xc3\xa9" shows that letters outside
  // ASCII are refused. "a..b" fails although "c:1.2" passes: single dots are allowed, two in a row
  // are not.
  for (std::string bad : std::vector<std::string>{"", "a/b", "a\\b", "..", "a..b", "a b", "a\nb", std::string(257, 'x'), "caf\xc3\xa9"}) {
    auto checked = checked_call_id(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().status, 400u);
    EXPECT_EQ(nlohmann::json::parse(checked.error().body)["code"], "invalid_call_id");
  }
}

TEST(SessionRecords, CommandListWritesEveryListAndSignedPriorities) {
  // The three arguments become commands, keybindings and statusItems in that order. The second
  // field of a status item is its text, and the optional third one, "hidden" here, does not appear
  // in the reply.
  auto list = command_list_of({{"compact", "Compact the current session context", false, "builtin"}},
                              {{"ctrl+k", "plan", "on \"now\"", "Plan mode"}},
                              {{"mode", "code", std::string("hidden"), -3}, {"zero", "z", std::nullopt, 0}});
  EXPECT_EQ(core::json::to_compact(list),
            R"({"commands":[{"name":"compact","description":"Compact the current session context","needsArgument":false,"source":"builtin"}],)"
            R"("keybindings":[{"key":"ctrl+k","command":"plan","arguments":"on \"now\"","description":"Plan mode"}],)"
            R"("statusItems":[{"id":"mode","text":"code","priority":-3},{"id":"zero","text":"z","priority":0}]})");
  // Empty lists are written as [] so that a client finds all three keys in each reply.
  EXPECT_EQ(core::json::to_compact(command_list_of({}, {}, {})), R"({"commands":[],"keybindings":[],"statusItems":[]})");
}

TEST(HandlerErrorReply, StatusAndCodeAreTheCallersWhateverTheError) {
  // The caller picks status and code, and the error supplies just the message. A running turn
  // therefore goes out as 500 with "delete_failed" here, though the prompt route answers it with
  // 409.
  auto reply = handler_error_response(500, "delete_failed", server::HandlerError{server::HandlerError::TurnAlreadyRunning{}});
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, R"({"code":"delete_failed","message":"A turn is already running"})");
  EXPECT_EQ(reply.content_type, "application/json");
  reply = handler_error_response(404, "session_not_found", server::HandlerError{server::HandlerError::ActorUnavailable{}});
  EXPECT_EQ(reply.status, 404u);
  EXPECT_EQ(reply.body, R"({"code":"session_not_found","message":"Command actor is unavailable"})");
}

}  // namespace
}  // namespace quorvane::http::routes::sessions
