// The handshake manifest with its defaults and all-or-nothing lists, and the readers of
// command results and hook message lists with their exact error texts.
#include <gtest/gtest.h>

#include "extension_sdk/s5r/manifest.hpp"
#include "extension_sdk/s5r/replies.hpp"

namespace quorvane::extension_sdk {
namespace {

using nlohmann::json;
using C = core::extension::ExtensionCapability;

// Feeds literal JSON through the manifest, command result and message list readers and compares
// what comes back, either a value or an exact error string. Malformed manifest fields fall back to
// a default or an empty list, and the manifest cases here fail only over the id. The other two
// readers reject bad input with a message that the tests compare word for word. Cases sit in
// tables, with the input text added to the failure output so that a broken row can be found. The
// helper throws on text that is not JSON, so a typo in a literal shows up as an exception rather
// than as a reader error.
json parse(std::string_view text) { return json::parse(text); }

TEST(HandshakeManifestReader, DefaultsAndLenientFields) {
  auto full = read_handshake_manifest(parse(R"({
    "extension_id": "  notes  ", "version": 3, "protocol": {"s5r": "1"},
    "capabilities": ["session_state", "teleport", 5, "session_state"],
    "tools": [["t", "d", {"type": "object"}], {"name": "p", "description": "d", "parameters": null, "mode": "parallel", "x": 1}],
    "commands": [{"name": "c"}],
    "hooks": [{"on": "pre_tool_use", "mode": "blocking"}, {"on": "nonsense", "mode": "loud"}],
    "extension_events": [{"event_type": "e"}]
  })"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->extension_id, "notes");
  // The input gives the number 3, and a version that is not a string falls back to the default.
  EXPECT_EQ(full->version, "0.0.0");
  // The unknown name and the number 5 are dropped one by one, while the repeated name is kept
  // twice. Capabilities are filtered by element, unlike the lists in the next test.
  EXPECT_EQ(full->capabilities, (std::vector<C>{C::SessionState, C::SessionState}));
  // A tool may be a positional array or an object. The array has three elements, so its mode
  // becomes sequential; the object keeps its null parameters and its unknown key x is ignored.
  EXPECT_EQ(full->tools, (std::vector<ManifestTool>{{"t", "d", {{"type", "object"}}, "sequential"}, {"p", "d", nullptr, "parallel"}}));
  EXPECT_EQ(full->commands, (std::vector<ManifestCommand>{{"c", ""}}));
  // Hook names and modes are carried over as plain text, without a check against known values.
  EXPECT_EQ(full->hooks, (std::vector<ManifestHook>{{"pre_tool_use", "blocking"}, {"nonsense", "loud"}}));
  EXPECT_EQ(full->extension_events, (std::vector<ManifestExtensionEvent>{{"e", 1, true, 65536}}));

  // An empty version string is still a string, so it is kept and not replaced by 0.0.0.
  // Capabilities given as a bare string instead of an array read as none.
  auto bare = read_handshake_manifest(parse(R"({"extension_id":"x","version":"","capabilities":"session_state"})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->version, "");
  EXPECT_TRUE(bare->capabilities.empty());
}

TEST(HandshakeManifestReader, OneBadElementEmptiesOnlyItsList) {
  // Each row replaces one list. In the first, tool a is valid but b lacks parameters, so a is lost
  // too. The value 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold. The last
  // row is an object where an array is expected.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tools", R"([{"name":"a","description":"d","parameters":{}}, {"name":"b","description":"d"}])"},
      {"tools", R"([["t","d",{},"sequential","extra"]])"},
      {"hooks", R"([{"on":"turn_start"}])"},
      {"extension_events", R"([{"event_type":"e","max_payload_bytes":1.5}])"},
      {"extension_events", R"([{"event_type":"e","max_payload_bytes":-1}])"},
      {"extension_events", R"([{"event_type":"e","schema_version":4294967296}])"},
      {"commands", R"({"name":"c"})"},
  };
  for (const auto& [key, list] : cases) {
    // All four lists start with one valid entry, so an empty list after the read can only come
    // from the replacement below.
    json metadata = {{"extension_id", "x"},
                     {"tools", json::array({{{"name", "ok"}, {"description", "d"}, {"parameters", nullptr}}})},
                     {"commands", json::array({{{"name", "ok"}}})},
                     {"hooks", json::array({{{"on", "turn_start"}, {"mode", "advisory"}}})},
                     {"extension_events", json::array({{{"event_type", "ok"}}})}};
    metadata[key] = parse(list);
    auto manifest = read_handshake_manifest(metadata);
    ASSERT_TRUE(manifest.has_value()) << key << list;
    // Comparing emptiness with the key checks both directions: the replaced list must be empty and
    // the other three must still hold their entry.
    EXPECT_EQ(manifest->tools.empty(), key == "tools") << list;
    EXPECT_EQ(manifest->commands.empty(), key == "commands") << list;
    EXPECT_EQ(manifest->hooks.empty(), key == "hooks") << list;
    EXPECT_EQ(manifest->extension_events.empty(), key == "extension_events") << list;
  }
}

// An id that is absent, blank after trimming or not a string gives the same error as a document
// that is not an object. The row with only a protocol shows that other valid fields do not make up
// for it.
TEST(HandshakeManifestReader, MissingIdFailsTheRead) {
  for (std::string text : {R"({})", R"([])", R"({"protocol":{"s5r":"1"}})", R"({"extension_id":"   "})",
                           R"({"extension_id":7})", R"(null)"}) {
    auto manifest = read_handshake_manifest(parse(text));
    ASSERT_FALSE(manifest.has_value()) << text;
    EXPECT_EQ(manifest.error(), "initialize manifest missing extension_id");
  }
}

TEST(CommandResultReader, VariantsAndTheirErrors) {
  using namespace command_reply;
  struct Case {
    std::string text;
    std::expected<CommandResultReply, std::string> expected;
  };
  // The tail shared by the unknown variant errors. Variant names are matched exactly, so Handled
  // and start-turn are both refused.
  const std::string tags = "expected one of `display`, `handled`, `start_turn`";
  // A result may be an object with its kind at any position, or an array led by the kind. Lengths
  // in the array errors leave the kind out: ["display","x"] counts as length 1. As an object or an
  // array, display may omit status_update but not is_error.
  const std::vector<Case> cases = {
      {R"({"kind":"display","content":"Done","is_error":false,"status_update":null})", Display{"Done", false}},
      {R"({"content":"Done","kind":"display","is_error":true,"status_update":{"id":"s","text":"t"}})",
       Display{"Done", true, StatusItemUpdatePayload{"s", "t"}}},
      {R"({"kind":"handled","message":"m","mine":[1,2]})", Handled{"m"}},
      {R"(["start_turn","go"])", StartTurn{"go"}},
      {R"(["display","x",true])", Display{"x", true}},
      {R"({"kind":"display","content":"x","is_error":false,"status_update":{"id":"s"}})",
       std::unexpected("missing field `text`")},
      {R"({"kind":"display","content":"x","is_error":"false"})",
       std::unexpected("invalid type: string \"false\", expected a boolean")},
      {R"({"kind":"display"})", std::unexpected("missing field `content`")},
      {R"({"kind":"display","content":"x"})", std::unexpected("missing field `is_error`")},
      {R"({"kind":"display","Content":"x","is_error":true})", std::unexpected("missing field `content`")},
      {R"({"kind":"Handled","message":"m"})", std::unexpected("unknown variant `Handled`, " + tags)},
      {R"({"kind":"status_update"})", std::unexpected("unknown variant `status_update`, " + tags)},
      {R"({"kind":"start-turn"})", std::unexpected("unknown variant `start-turn`, " + tags)},
      {R"({"message":"m"})", std::unexpected("missing field `kind`")},
      {R"([])", std::unexpected("missing field `kind`")},
      {R"({"kind":1})", std::unexpected("invalid type: integer `1`, expected variant identifier")},
      {R"("handled")",
       std::unexpected("invalid type: string \"handled\", expected internally tagged enum ExtensionCommandResult")},
      {R"(["display","x"])",
       std::unexpected("invalid length 1, expected struct variant ExtensionCommandResult::Display with 3 elements")},
      {R"(["handled","a","b"])", std::unexpected("invalid length 2, expected 1 element in sequence")},
      {R"({"kind":"display","content":"x","is_error":true,"status_update":5})",
       std::unexpected("invalid type: integer `5`, expected struct StatusItemUpdatePayload")},
  };
  for (const auto& c : cases) {
    auto read = read_command_result(parse(c.text));
    // Comparing the whole expected value covers both outcomes, so a success where an error is due
    // fails as well, and the message then prints which of the two came back.
    EXPECT_EQ(read, c.expected) << c.text << " -> " << (read ? std::string("a result") : read.error());
  }
}

TEST(MessageListReader, ArraysOfMessagesOnly) {
  // An empty array is a valid list with no messages, not an error.
  auto empty = read_message_list(json::array());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto one = read_message_list(parse(R"([{"role":"user","content":[]},{"role":"assistant","content":[{"type":"image","base64":"b","media_type":"image/png"}]}])"));
  ASSERT_TRUE(one.has_value()) << one.error();
  ASSERT_EQ(one->size(), 2u);
  EXPECT_TRUE((*one)[0].content.empty());
  // A name that is left out stays unset rather than becoming an empty string.
  EXPECT_FALSE((*one)[0].name.has_value());

  // One bad message fails the whole list, and the error names the fault without the index of the
  // message. Roles are case sensitive, and a fault nested in a content part surfaces with the same
  // plain text.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"role":"user","content":[]})", "invalid type: map, expected a sequence"},
      {R"([{"role":"User","content":[]}])", "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`"},
      {R"([{"role":"user"}])", "missing field `content`"},
      {R"([{"role":"tool","content":[{"type":"tool_result","tool_call_id":"c","content":"x"}]}])", "missing field `is_error`"},
      {R"([3])", "invalid type: integer `3`, expected struct LlmMessage"},
  };
  for (const auto& [text, message] : failures) {
    auto read = read_message_list(parse(text));
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error(), message) << text;
  }
  // The prefix is added by a separate function; the reader's own errors above come without it.
  EXPECT_EQ(messages_parse_error_text("missing field `role`"), "parse messages: missing field `role`");
}

}  // namespace
}  // namespace quorvane::extension_sdk
