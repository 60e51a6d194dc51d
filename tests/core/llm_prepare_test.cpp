// Cleaning of message lists before a provider request.
#include "core/llm/prepare.hpp"

#include <random>
#include <set>

#include <gtest/gtest.h>

namespace quorvane::core::llm {
namespace {

// Reasoning comes before name here, but the struct takes name first. Both are optional strings, so
// swapping them would compile without a warning.
LlmMessage msg(LlmRole role, std::vector<LlmContent> parts, std::optional<std::string> reasoning = std::nullopt,
               std::optional<std::string> name = std::nullopt) {
  return LlmMessage{role, std::move(parts), std::move(name), std::move(reasoning)};
}
LlmMessage user(std::string text) { return LlmMessage::text(LlmRole::User, std::move(text)); }
LlmMessage assistant_text(std::string text) { return LlmMessage::text(LlmRole::Assistant, std::move(text)); }
// Puts all ids into one assistant message; calling it twice gives two messages, which is a
// different case for folding.
LlmMessage calls(std::vector<std::string> ids) {
  LlmMessage m{LlmRole::Assistant, {}, std::nullopt, std::nullopt};
  for (auto& id : ids) m.content.push_back(LlmContent::tool_call(id, "read", nlohmann::json::object()));
  return m;
}
// Likewise one tool message for all ids, so answers spread over several messages need several
// calls.
LlmMessage results(std::vector<std::string> ids) {
  LlmMessage m{LlmRole::Tool, {}, std::nullopt, std::nullopt};
  for (auto& id : ids) m.content.push_back(LlmContent::tool_result(id, "ok " + id, false));
  return m;
}

/// A compact picture of a list: one token per message, e.g. "U:hi A:[c1] T:[c1]".
std::string shape(const std::vector<LlmMessage>& list) {
  std::string out;
  for (const auto& m : list) {
    if (!out.empty()) out += ' ';
    // The enum value indexes the letters, so the roles must stay numbered 0 to 3 in the order
    // system, user, assistant, tool. A new role needs a new letter.
    out += std::string(1, "SUAT"[static_cast<int>(m.role)]) + ":";
    std::string parts;
    for (const auto& p : m.content) {
      if (!parts.empty()) parts += ',';
      if (auto* t = p.get_if<LlmContent::Text>()) parts += t->text;
      if (auto* c = p.get_if<LlmContent::ToolCall>()) parts += "[" + c->call_id + "]";
      // A result prints as "=id" and a call as "[id]", so an answered call reads "A:[c1] T:=c1".
      // The result's text and error flag do not show.
      if (auto* r = p.get_if<LlmContent::ToolResult>()) parts += "=" + r->tool_call_id;
      if (p.is<LlmContent::Image>()) parts += "img";
    }
    out += parts;
  }
  return out;
}

// Blank covers Unicode spaces too: the second user text is U+3000 followed by U+00A0. Reasoning
// keeps a message without parts only if it is not blank itself.
TEST(NormalizeMessages, DropsBlankMessages) {
  LlmMessage reasoning_only = msg(LlmRole::Assistant, {}, "thought about it");
  LlmMessage blank_reasoning = msg(LlmRole::Assistant, {}, "   ");
  LlmMessage image_and_blank = msg(LlmRole::User, {LlmContent::text(" "), LlmContent::image("AA", "image/png")});
  auto out = normalize_messages({user(" \t\r\n"), user("\xE3\x80\x80\xC2\xA0"), reasoning_only, blank_reasoning,
                                 image_and_blank, msg(LlmRole::System, {})});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], reasoning_only);
  // One image is enough to keep the message, and its blank text part stays in place as well.
  EXPECT_EQ(out[1], image_and_blank);
  EXPECT_TRUE(normalize_messages({}).empty());
}

// Only an assistant message that brings tool calls is merged into the assistant message before it;
// two plain texts remain separate.
TEST(NormalizeMessages, FoldsToolCallsIntoPreviousAssistant) {
  EXPECT_EQ(shape(normalize_messages({assistant_text("look"), calls({"c1"}), results({"c1"})})), "A:look,[c1] T:=c1");
  EXPECT_EQ(shape(normalize_messages({assistant_text("a"), assistant_text("b")})), "A:a A:b");
  EXPECT_EQ(shape(normalize_messages({user("q"), calls({"c1"}), results({"c1"})})), "U:q A:[c1] T:=c1");
  // A blank message between them is dropped first, so the two still fold.
  EXPECT_EQ(shape(normalize_messages({assistant_text("a"), user("  "), calls({"c1"}), results({"c1"})})),
            "A:a,[c1] T:=c1");

  auto first = calls({"c1"});
  first.reasoning_content = "R1";
  auto second = calls({"c2"});
  second.reasoning_content = "R2";
  second.name = "second";
  auto out = normalize_messages({first, second, results({"c1", "c2"})});
  ASSERT_EQ(shape(out), "A:[c1],[c2] T:=c1,=c2");
  // On a fold the earlier reasoning wins, and the later message's name is dropped.
  EXPECT_EQ(out[0].reasoning_content, "R1");
  EXPECT_EQ(out[0].name, std::nullopt);

  first.reasoning_content.reset();
  out = normalize_messages({first, second, results({"c1", "c2"})});
  // With no reasoning in the first message the second one's fills the gap. The name is not treated
  // this way and stays empty.
  EXPECT_EQ(out[0].reasoning_content, "R2");
  EXPECT_EQ(out[0].name, std::nullopt);
}

// An exchange is complete once each awaited id has its answer, whether the answers share a message
// or not and in whatever order they come.
TEST(NormalizeMessages, KeepsCompleteExchanges) {
  EXPECT_EQ(shape(normalize_messages({calls({"c1", "c2"}), results({"c1"}), results({"c2"}), user("next")})),
            "A:[c1],[c2] T:=c1 T:=c2 U:next");
  EXPECT_EQ(shape(normalize_messages({calls({"c1", "c2"}), results({"c2", "c1"})})), "A:[c1],[c2] T:=c2,=c1");
  // A call id given twice is awaited once.
  EXPECT_EQ(shape(normalize_messages({calls({"c1", "c1"}), results({"c1"})})), "A:[c1],[c1] T:=c1");
}

// Every exchange that does not pair up loses its calls and answers; what follows it stays.
// The list never holds a call without its result nor a result without its call.
TEST(NormalizeMessages, RemovesUnpairedExchangesAndKeepsWhatFollows) {
  struct Case {
    // Label printed on failure, since the shapes alone do not tell which case broke.
    const char* what;
    std::vector<LlmMessage> in;
    std::string out;
  };
  LlmMessage text_tool = msg(LlmRole::Tool, {LlmContent::text("not a result")});
  // Removal works on parts, not whole turns: "look" and the call c1 are first folded into one
  // message, then only the call is taken out, leaving "A:look". With c1 and c2 awaited, the
  // answers c1,c1 never cover c2, so both calls and the answers go. If c1 alone was awaited and
  // answered, a second c1 finds nothing pending and is dropped by itself, while the finished
  // exchange stays.
  const Case cases[] = {
      {"interrupted before all results", {user("a"), calls({"c1", "c2"}), results({"c1"}), user("b")}, "U:a U:b"},
      {"calls at the end", {user("a"), calls({"c1"})}, "U:a"},
      {"assistant text before results", {calls({"c1"}), assistant_text("t")}, "A:t"},
      {"result with nothing pending", {user("a"), results({"c9"}), user("b")}, "U:a U:b"},
      {"second result for the same call", {calls({"c1"}), results({"c1"}), results({"c1"}), user("b")},
       "A:[c1] T:=c1 U:b"},
      {"repeated result in one message", {calls({"c1", "c2"}), results({"c1", "c1"}), user("b")}, "U:b"},
      {"foreign result", {calls({"c1", "c2"}), results({"c3"}), user("b")}, "U:b"},
      {"tool message without result part", {user("a"), text_tool, user("b")}, "U:a U:b"},
      {"text of an unanswered call message stays",
       {user("a"), assistant_text("look"), calls({"c1"}), user("b")}, "U:a A:look U:b"},
      {"partial answers go with their calls",
       {user("a"), assistant_text("look"), calls({"c1", "c2"}), results({"c1"})}, "U:a A:look"},
      {"later exchange still kept",
       {user("a"), calls({"c1"}), user("b"), calls({"c2"}), results({"c2"}), assistant_text("done")},
       "U:a U:b A:[c2] T:=c2 A:done"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(normalize_messages(c.in)), c.out) << c.what;
}

// Over many random conversations: every call in the cleaned list is answered exactly once by
// the tool messages right after it, every result answers such a call, and no user message is lost.
TEST(NormalizeMessages, CleanedListsAlwaysPairUp) {
  // The fixed seed makes a failing round repeatable. The standard fixes this generator's output,
  // and taking the remainder avoids distribution classes, whose results differ between libraries.
  std::mt19937 rng(20261215);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  for (int round = 0; round < 3000; ++round) {
    std::vector<LlmMessage> in;
    int users = 0;
    // Gives 0 to 8 messages, so empty conversations are covered too.
    int length = pick(9);
    for (int i = 0; i < length; ++i) {
      // Only three ids exist, which makes repeats, reused ids and wrong answers frequent; a and b
      // may also be equal.
      std::string a = "c" + std::to_string(pick(3)), b = "c" + std::to_string(pick(3));
      switch (pick(6)) {
        // The text is never blank, so normalisation has no reason to drop a user message and the
        // counts must match at the end.
        case 0: in.push_back(user("u" + std::to_string(i))); ++users; break;
        case 1: in.push_back(assistant_text("t")); break;
        case 2: in.push_back(calls({a})); break;
        case 3: in.push_back(calls({a, b})); break;
        case 4: in.push_back(results({a})); break;
        default: in.push_back(results({a, b})); break;
      }
    }
    auto out = normalize_messages(in);
    int kept_users = 0;
    // Ids called in the current exchange and those already answered; both are empty between
    // exchanges.
    std::set<std::string> awaited, answered;
    for (const auto& m : out) {
      if (m.role == LlmRole::User) ++kept_users;
      if (m.role == LlmRole::Tool) {
        // A tool message while nothing is awaited would be a result without a call.
        ASSERT_FALSE(awaited.empty()) << shape(in) << " -> " << shape(out);
        for (const auto& p : m.content) {
          // Tool messages in this test are built by results() alone, so each part is a ToolResult
          // and the pointer is set.
          const auto& id = p.get_if<LlmContent::ToolResult>()->tool_call_id;
          // The insert reports false for an id already present, so this catches a foreign answer
          // and a repeated one alike.
          ASSERT_TRUE(awaited.contains(id) && answered.insert(id).second) << shape(in) << " -> " << shape(out);
        }
        // Both sets are cleared together once all calls are answered, so that a later exchange may
        // use the same ids again.
        if (answered == awaited) awaited.clear(), answered.clear();
        continue;
      }
      // Any message other than a tool message must wait until the open calls are answered.
      ASSERT_TRUE(awaited.empty()) << shape(in) << " -> " << shape(out);
      if (m.role == LlmRole::Assistant) {
        for (const auto& p : m.content) {
          // A set takes a repeated call id once, matching the rule that it needs a single answer.
          if (const auto* c = p.get_if<LlmContent::ToolCall>()) awaited.insert(c->call_id);
        }
      }
    }
    // Catches calls left open at the end of the list, which no later message would reveal.
    ASSERT_TRUE(awaited.empty()) << shape(in) << " -> " << shape(out);
    ASSERT_EQ(kept_users, users) << shape(in) << " -> " << shape(out);
  }
}

TEST(NormalizeMessages, ToolPartsOutsideTheirRolesAreNotPaired) {
  // A tool call in a user message is never awaited; a result in an assistant message is not checked.
  LlmMessage odd_user = msg(LlmRole::User, {LlmContent::tool_call("x", "read", nullptr)});
  LlmMessage odd_assistant = msg(LlmRole::Assistant, {LlmContent::tool_result("y", "r", false)});
  // Both parts survive unpaired, so pairing depends on the role of the message and not just on the
  // kind of part.
  EXPECT_EQ(shape(normalize_messages({odd_user, odd_assistant})), "U:[x] A:=y");
}

TEST(PrepareMessages, JoinsContextAndHistoryWithoutChangingThem) {
  // prepare_messages accepts these local types, so it relies on the member names context_messages,
  // messages and message rather than on one fixed class.
  struct Sequenced {
    std::uint64_t seq;
    LlmMessage message;
  };
  struct ReadModel {
    std::vector<Sequenced> context_messages;
    std::vector<Sequenced> messages;
  };
  ReadModel model{{{1, user("A")}}, {{2, assistant_text("B")}, {3, user("C")}}};
  // Context goes before history, and the sequence numbers do not show in the result.
  EXPECT_EQ(shape(prepare_messages(model)), "U:A A:B U:C");
  EXPECT_EQ(model.context_messages.size(), 1u);
  EXPECT_EQ(model.messages.size(), 2u);
  EXPECT_EQ(model.messages[1].message, user("C"));

  std::vector<LlmMessage> context{user("A")};
  std::vector<LlmMessage> history{calls({"c1"})};
  // The joined list is also normalised: c1 has no answer, so the history's only message
  // disappears.
  EXPECT_EQ(shape(prepare_messages(context, history)), "U:A");
}

}  // namespace
}  // namespace quorvane::core::llm
