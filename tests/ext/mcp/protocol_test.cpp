// MCP messages on the wire, the response and result readers, and call-result rendering.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/version.hpp"
#include "ext/mcp/protocol.hpp"

namespace quorvane::ext::mcp {
namespace {

using nlohmann::json;

// Compares whole strings, so a change of spacing or member order fails. Members appear in
// alphabetical order at each level, whatever order they were added in.
TEST(McpMessages, WireBytesKeepTheirMemberOrder) {
  // Read from the program, so that a new version number does not break the expected text.
  const std::string version(core::version());
  EXPECT_EQ(compact_json(build_initialize_request()),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"quorvane","version":")" +
                version + R"("},"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(compact_json(build_initialized_notification()),
            R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  // Without a cursor the member is left out altogether; it is not sent as null or as an empty
  // string.
  EXPECT_EQ(compact_json(build_tools_list_request(2)), R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(compact_json(build_tools_list_request(4, "c1")),
            R"({"id":4,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"c1"}})");
  // "z" is given before "extra" on purpose: the expected text has them sorted.
  EXPECT_EQ(compact_json(build_tools_call_request(3, "echo", json{{"z", 1}, {"extra", true}})),
            R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"extra":true,"z":1},"name":"echo"}})");
}

TEST(McpMessages, ResponseReaderTakesOneValueWithAnUnsignedId) {
  // Spaces around the value are accepted, and an explicit null counts as absent for both result
  // and error.
  auto both_null = JsonRpcResponse::parse(R"( {"jsonrpc":"2.0","id":7,"result":null,"error":null} )");
  ASSERT_TRUE(both_null.has_value());
  EXPECT_EQ(both_null->id, 7u);
  EXPECT_FALSE(both_null->result.has_value());
  EXPECT_FALSE(both_null->error.has_value());
  // Neither the missing "jsonrpc" member nor the additional "data" member stops the reader.
  auto error = JsonRpcResponse::parse(R"({"id":2,"error":{"code":-32601,"message":"Method not found","data":[1]}})");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error->code, -32601);
  EXPECT_EQ(error->error->message, "Method not found");
  // Refused are ids that are a string, a fraction or negative, two values in one text, an empty
  // text, a repeated member, an error code of 4294967296 (2 to the 32nd, too large for 32 bits),
  // an error without a code, and a text that breaks off.
  for (std::string bad : {R"({"id":"3"})", R"({"id":3.5})", R"({"id":-1})", R"({"id":1} {"id":2})", "",
                          R"({"id":1,"id":2})", R"({"error":{"code":4294967296,"message":"x"}})",
                          R"({"error":{"message":"x"}})", "[1"}) {
    EXPECT_FALSE(JsonRpcResponse::parse(bad).has_value()) << bad;
  }
  // A plain nlohmann parse would keep the last of two equal members without complaint, so the
  // reader has to notice the repetition itself.
  EXPECT_NE(JsonRpcResponse::parse(R"({"id":1,"id":2})").error().find("duplicate field `id`"), std::string::npos);
}

TEST(McpMessages, ResultRecords) {
  auto list = ListToolsResult::deserialize(json::parse(R"({"tools":[{"name":"a"}],"nextCursor":"n"})"));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->tools.size(), 1u);
  EXPECT_FALSE(list->tools[0].description.has_value());
  EXPECT_FALSE(list->tools[0].input_schema.has_value());
  EXPECT_EQ(list->next_cursor, "n");
  // A missing "tools" means an empty list, while the null further down is an error. Absent and
  // null are not interchangeable for this member.
  EXPECT_TRUE(ListToolsResult::deserialize(json::object())->tools.empty());
  auto nameless = ListToolsResult::deserialize(json::parse(R"({"tools":[{"description":"d"}]})"));
  ASSERT_FALSE(nameless.has_value());
  EXPECT_NE(nameless.error().find("missing field `name`"), std::string::npos);
  EXPECT_FALSE(ListToolsResult::deserialize(json::parse(R"({"tools":null})")).has_value());

  // The fallback version applies both when the member is missing and when it is null; a version
  // the server does name is taken as it stands.
  EXPECT_EQ(InitializeResult::deserialize(json::object())->version_or_default(), "2025-06-18");
  EXPECT_EQ(InitializeResult::deserialize(json::parse(R"({"protocolVersion":null})"))->version_or_default(), "2025-06-18");
  EXPECT_EQ(InitializeResult::deserialize(json::parse(R"({"protocolVersion":"2025-03-26"})"))->version_or_default(),
            "2025-03-26");

  // Unlike protocolVersion, isError must not be null.
  EXPECT_FALSE(CallToolResult::deserialize(json::parse(R"({"isError":null})")).has_value());
  auto not_object = CallToolResult::deserialize(json("text"));
  ASSERT_FALSE(not_object.has_value());
  EXPECT_NE(not_object.error().find("struct CallToolResult"), std::string::npos) << not_object.error();
}

TEST(McpMessages, CallResultsRenderAsText) {
  // A result as the server would send it, with the rendering expected from it.
  struct Case {
    std::string result;
    std::string text;
    bool is_error;
    // In alphabetical order, because iterating over a JSON object yields its keys sorted.
    std::vector<std::string> metadata_keys;
  };
  // Byte counts are the decoded size of the base64 text: "iVBORw0KGgo=" has 12 characters, making
  // 9 bytes less one for the padding, so 8. A hologram item and a resource with just a uri add no
  // line. Structured content is printed when the content list is empty, but not when there is a
  // text item, even an empty one. A text that is not a string makes the whole list appear as JSON.
  const std::vector<Case> cases = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"xx"},{"type":"text","text":"b"}]})",
       "a\n[image: 1 bytes]\nb", false, {"server", "tool"}},
      // Every kind of item the model would otherwise never see becomes a short text.
      {R"({"content":[{"type":"resource_link","name":"Resource 1","uri":"test://r/1"},{"type":"resource_link","uri":"u"},)"
       R"({"type":"resource","resource":{"uri":"test://doc","text":"embedded"}},)"
       R"({"type":"resource","resource":{"uri":"test://bin","mimeType":"application/zip","blob":"AAAABB=="}},)"
       R"({"type":"image","mimeType":"image/png","data":"iVBORw0KGgo="},{"type":"audio","mimeType":"audio/wav","data":"UklG"},)"
       R"({"type":"resource","resource":{"uri":"x"}},{"type":"hologram"}]})",
       "[resource link: Resource 1 (test://r/1)]\n[resource link: u]\nembedded\n"
       "[resource test://bin: application/zip, 4 bytes]\n[image: image/png, 8 bytes]\n[audio: audio/wav, 3 bytes]",
       false, {"server", "tool"}},
      {R"({"content":[],"structuredContent":{"b":1,"a":2}})", "{\n  \"a\": 2,\n  \"b\": 1\n}", false,
       {"server", "structuredContent", "tool"}},
      {R"({"content":[{"type":"text","text":"x"}],"isError":true,"_meta":{"m":1}})", "x", true,
       {"mcpMeta", "server", "tool"}},
      {R"({})", "", false, {"server", "tool"}},
      {R"({"content":[{"type":"text","text":5}]})", "[\n  {\n    \"text\": 5,\n    \"type\": \"text\"\n  }\n]", false,
       {"server", "tool"}},
      {R"({"content":[{"type":"text","text":""}],"structuredContent":1})", "", false,
       {"server", "structuredContent", "tool"}},
  };
  for (const auto& c : cases) {
    auto read = CallToolResult::deserialize(json::parse(c.result));
    ASSERT_TRUE(read.has_value()) << c.result;
    auto rendered = render_call_tool_result(*read, "srv", "t");
    EXPECT_EQ(rendered.text, c.text) << c.result;
    EXPECT_EQ(rendered.is_error, c.is_error) << c.result;
    std::vector<std::string> keys;
    for (auto& [k, v] : rendered.metadata.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.metadata_keys) << c.result;
    EXPECT_EQ(rendered.metadata["server"], "srv");
  }
}

TEST(McpMessages, EmbeddedResourceTextsAreCutAtTheResultLimit) {
  json content = json::array();
  // Three texts of half the limit plus 10 bytes. The first fits and leaves half minus 10, the
  // second is cut there, and the third finds nothing left and is cut at 0. The different letters
  // keep the texts apart.
  for (int i = 0; i < 3; ++i) {
    content.push_back({{"type", "resource"}, {"resource", {{"uri", "test://big" + std::to_string(i)}, {"text", std::string(kMaxResourceTextBytes / 2 + 10, 'a' + i)}}}});
  }
  // An ordinary text item after the limit has been used up must still appear in full.
  content.push_back({{"type", "text"}, {"text", "after"}});
  auto read = CallToolResult::deserialize(json{{"content", content}});
  ASSERT_TRUE(read.has_value());
  auto rendered = render_call_tool_result(*read, "srv", "t");
  // The 300 bytes of slack cover the notes about the cuts and the closing text, which come on top
  // of the limit.
  EXPECT_LT(rendered.text.size(), kMaxResourceTextBytes + 300);
  EXPECT_TRUE(rendered.text.ends_with(fmt::format("[resource test://big2 cut at 0 of {} bytes]\nafter", kMaxResourceTextBytes / 2 + 10)))
      << rendered.text.substr(rendered.text.size() - 200);
  EXPECT_NE(rendered.text.find(fmt::format("[resource test://big1 cut at {} of", kMaxResourceTextBytes / 2 - 10)), std::string::npos);
}

TEST(McpMessages, ServerTextsAreSortedAndTheServersRequestsAnswered) {
  using Kind = IncomingMessage::Kind;
  // One text from the server, the kind it must be sorted into and, for a request, the exact
  // answer.
  struct Case {
    std::string text;
    Kind kind;
    std::string reply;  // the compact reply to a request
  };
  // A method together with an id other than null makes a request, even if the method is not a
  // string; that one is answered with -32600. A null or missing id makes it a notification.
  // Without a method, the text is a response only if its id is an unsigned number, so "7", -1 and
  // null are not messages.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", Kind::Response, ""},
      {R"({"id":7,"error":{"code":1,"message":"x"}})", Kind::Response, ""},
      {R"({"jsonrpc":"2.0","id":"p1","method":"ping"})", Kind::Request, R"({"id":"p1","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{}})", Kind::Request, R"({"id":3,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"roots/list"})", Kind::Request,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"s","method":"sampling/createMessage","params":{}})", Kind::Request,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":"s","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":12})", Kind::Request,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/progress"})", Kind::Notification, ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"notifications/x"})", Kind::Notification, ""},
      {R"({"id":"7","result":{}})", Kind::NotAMessage, ""},
      {R"({"id":-1,"result":{}})", Kind::NotAMessage, ""},
      {R"({"id":null,"error":{"code":-32700,"message":"Parse error"}})", Kind::NotAMessage, ""},
      {R"({"result":{}})", Kind::NotAMessage, ""},
      {"[1,2]", Kind::NotAMessage, ""},
      {"{not json", Kind::NotAMessage, ""},
      {"server started", Kind::NotAMessage, ""},
  };
  for (const auto& c : cases) {
    auto message = classify_message(c.text);
    EXPECT_EQ(message.kind, c.kind) << c.text;
    // The response cases in the table carry id 7, so a new one must do so too.
    if (c.kind == Kind::Response) { EXPECT_EQ(message.response_id, 7u) << c.text; }
    // A text that is not a message must come with a reason.
    if (c.kind == Kind::NotAMessage) { EXPECT_FALSE(message.reason.empty()) << c.text; }
    // Replies are built for requests alone; the other kinds leave the reply column empty.
    if (c.kind == Kind::Request) { EXPECT_EQ(compact_json(reply_to_server_request(message)), c.reply) << c.text; }
  }
}

}  // namespace
}  // namespace quorvane::ext::mcp
