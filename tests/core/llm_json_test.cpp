// JSON forms of conversation messages and the read tool's inline image payload.
#include <fstream>

#include <gtest/gtest.h>

#include "core/llm/message.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::core::llm {
namespace {

// Byte equality works only while the fixture is already in the writer's own form, with the same
// key order, no extra spaces and sorted tool arguments.
TEST(LlmMessageJson, GoldenFixtureRoundTripsByteForByte) {
  std::ifstream in(quorvane::testing::data_dir() + "/core/llm_messages.jsonl");
  ASSERT_TRUE(in.good());
  std::string line;
  std::size_t lines = 0;
  // Indexed by the variant index of a part, so the size must match the number of part kinds; a
  // fifth kind would write past the end.
  bool kinds[4] = {};
  while (std::getline(in, line)) {
    ++lines;
    auto message = json::read<LlmMessage>(line);
    ASSERT_TRUE(message.has_value()) << line << "\n" << message.error().to_string();
    for (const auto& part : message->content) kinds[part.value.index()] = true;
    EXPECT_EQ(json::to_compact(*message), line);
  }
  // Without the count, an empty fixture would skip the loop and its checks. Adding a fixture line
  // means raising this number.
  EXPECT_EQ(lines, 5u);
  for (bool seen : kinds) EXPECT_TRUE(seen);
}

// Reading is looser than writing: key order is free, unknown keys are skipped, null counts as
// absent, and the role may be an object with the tag as its key.
TEST(LlmMessageJson, ReadsAlternativeForms) {
  auto m = json::read<LlmMessage>(
      R"({"content":[{"text":"t","type":"text"}],"role":{"assistant":null},"name":null,"extra":[1]})");
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->role, LlmRole::Assistant);
  EXPECT_EQ(m->name, std::nullopt);
  // Writing returns to one form, with role first, type leading each part, and the null name and
  // the unknown key gone.
  EXPECT_EQ(json::to_compact(*m), R"({"role":"assistant","content":[{"type":"text","text":"t"}]})");

  // Inside an event payload (a free value read as buffered content) the role may be {"tag":{}}.
  auto in_payload = json::from_value<LlmMessage>(nlohmann::json::parse(R"({"role":{"tool":{}},"content":[]})"));
  ASSERT_TRUE(in_payload.has_value()) << in_payload.error().to_string();
  EXPECT_EQ(in_payload->role, LlmRole::Tool);

  // In array form the position decides the field: role, content, name, reasoning. A part does the
  // same with its tag in front, so ["image","AA","image/png"] is kind, data and media type.
  auto arr = json::read<LlmMessage>(R"(["user",[["image","AA","image/png"],["text","x"]],null,"r"])");
  ASSERT_TRUE(arr.has_value()) << arr.error().to_string();
  EXPECT_EQ(arr->content[0], LlmContent::image("AA", "image/png"));
  EXPECT_EQ(arr->reasoning_content, "r");

  // Arguments are held in a JSON object that sorts its keys, so b,a comes back as a,b and the
  // sender's order is lost.
  auto unordered = json::read<LlmMessage>(
      R"({"role":"assistant","content":[{"type":"tool_call","call_id":"c","name":"n","arguments":{"b":1,"a":2}}]})");
  ASSERT_TRUE(unordered.has_value());
  EXPECT_EQ(json::to_compact(*unordered),
            R"({"role":"assistant","content":[{"type":"tool_call","call_id":"c","name":"n","arguments":{"a":2,"b":1}}]})");
}

// The column is part of the expected text. A missing field of the message is reported at the
// closing brace: {"role":"user"} has 15 characters, hence column 15. A repeated key is reported
// where its second name ends, column 21. Field errors inside a tagged part point one column past
// that part: the tool_call object without arguments closes at column 71 and the error says 72.
// Changing any sample text therefore shifts its number.
TEST(LlmMessageJson, ReaderErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"role":"Assistant","content":[]})",
       "unknown variant `Assistant`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 19"},
      {R"({"role":"user"})", "missing field `content` at line 1 column 15"},
      {R"({"role":"user","content":null})", "invalid type: null, expected a sequence at line 1 column 29"},
      {R"({"role":"user","role":"user","content":[]})", "duplicate field `role` at line 1 column 21"},
      {R"({"role":"user","content":[{"type":"tool_call","call_id":"c","name":"n"}]})",
       "missing field `arguments` at line 1 column 72"},
      {R"({"role":"user","content":[{"type":"tool_result","tool_call_id":"c","content":"x","is_error":"false"}]})",
       "invalid type: string \"false\", expected a boolean at line 1 column 101"},
      {R"({"role":"user","content":[{"type":"tool_result","tool_call_id":"c","content":"x"}]})",
       "missing field `is_error` at line 1 column 82"},
      {R"({"role":"user","content":[{"type":"video"}]})",
       "unknown variant `video`, expected one of `text`, `image`, `tool_call`, `tool_result` at line 1 column 41"},
      {R"({"role":"user","content":[["tool_result","c","x"]]})",
       "invalid length 2, expected struct variant LlmContent::ToolResult with 3 elements at line 1 column 50"},
      {R"(["user",[]])", "invalid length 2, expected struct LlmMessage with 4 elements at line 1 column 11"},
  };
  for (const auto& [text, message] : cases) {
    auto result = json::read<LlmMessage>(text);
    // Stops here if the text was accepted, because there would be no error to read on the next
    // line.
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().to_string(), message) << text;
  }
}

TEST(LlmMessageJson, ListValueSortsKeys) {
  std::vector<LlmMessage> list{LlmMessage::text(LlmRole::User, "hi")};
  // Braces fill the fields in the order role, content, name, reasoning.
  list.push_back(LlmMessage{LlmRole::Assistant, {LlmContent::image("AA", "image/png")}, "n", std::nullopt});
  // This path builds a JSON value, which sorts keys, so content comes before role and base64
  // before type, unlike the text from to_compact. Unset names and reasoning are left out rather
  // than written as null.
  EXPECT_EQ(LlmMessage::list_to_json_value(list).dump(),
            R"([{"content":[{"text":"hi","type":"text"}],"role":"user"},)"
            R"({"content":[{"base64":"AA","media_type":"image/png","type":"image"}],"name":"n","role":"assistant"}])");
}

// The parser tells an image payload from ordinary file text, so anything that is not exactly a
// payload yields std::nullopt instead of an error.
TEST(ReadToolInlinePayload, SerializeAndParse) {
  EXPECT_EQ(ReadToolInlinePayload::serialize("image/png", "D"), R"({"type":"image","mediaType":"image/png","data":"D"})");
  auto image = ReadToolInlinePayload::parse(ReadToolInlinePayload::serialize("image/png", "QUJD"));
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(*image, (ReadToolInlinePayload::Image{"image/png", "QUJD"}));
  // Surrounding whitespace, another key order and an unknown key are all tolerated.
  EXPECT_EQ(ReadToolInlinePayload::parse(" \n{\"mediaType\":\"image/gif\",\"x\":1,\"data\":\"R0\",\"type\":\"image\"}\r\n"),
            (ReadToolInlinePayload::Image{"image/gif", "R0"}));
  // Refused are an empty or missing field, a type in the wrong case, a non-string value, a
  // repeated key and text after the closing brace.
  const std::string refused[] = {
      R"({"type":"image","mediaType":"","data":"D"})",
      R"({"type":"image","mediaType":"image/png","data":""})",
      R"({"type":"Image","mediaType":"image/png","data":"D"})",
      R"({"type":"image","mediaType":"image/png","data":"D"}x)",
      R"({"type":"image","mediaType":"image/png","data":"D","data":"E"})",
      R"({"type":"image","mediaType":"image/png"})",
      R"({"type":"image","mediaType":1,"data":"D"})",
      "",
      "fn main() {}\n",
  };
  for (const auto& text : refused) EXPECT_EQ(ReadToolInlinePayload::parse(text), std::nullopt) << text;
}

}  // namespace
}  // namespace quorvane::core::llm
