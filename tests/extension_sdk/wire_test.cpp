// The s5r messages and frames: every kind written and read back byte for byte, the lenient
// reading rules, the failures that drop a frame, and the frame header rules of the reader.
#include <gtest/gtest.h>

#include "peer_fixture.hpp"

namespace quorvane::extension_sdk::testing {
namespace {

// Each golden line is parsed and written again, and the result is compared as text, so key order,
// spacing and left-out optional fields all count. The adjacent raw literals of the initialize and
// req-3 entries join into one string each; the comma after the last piece is what ends a message,
// so a misplaced comma would split or merge entries.
TEST(WireMessages, EveryKindRoundTripsByteForByte) {
  // One line per kind, as the writer puts it: "type" first, fields in declared order.
  const std::vector<std::string> golden = {
      R"({"type":"initialize","id":"req-1","protocol_version":"1","peer":{"name":"ext","role":"extension","version":"0.1"},)"
      R"("handlers":[{"handler_id":"e:tool:t","description":"d","input_schema":{"a":1,"b":2}}],)"
      R"("provided_capabilities":[{"name":"c","description":"d","input_schema":null,"output_schema":null,"supports_stream":true,"cancelable":false}],)"
      R"("metadata":{"extension_id":"e"}})",
      R"({"type":"result","id":"req-2","success":true})",
      R"({"type":"result","id":"req-3","kind":"invoke_result","success":false,"output":null,)"
      R"("error":{"code":"x","message":"m","hint":"h","retryable":true,"details":[1]}})",
      R"({"type":"invoke","id":"req-4","capability":"handler.invoke","input":null,"stream":false,"caller_extension_id":"e"})",
      R"({"type":"event","id":"req-5","phase":"delta","data":"d","output":null})",
      R"({"type":"cancel","id":"req-6","reason":""})",
  };
  for (const auto& line : golden) {
    auto message = deserialize_wire_message(line);
    ASSERT_TRUE(message.has_value()) << line << ": " << message.error().to_string();
    // The entry is picked out by its id, so that id must stay in step with the golden list. It has
    // to leave before the text comparison, because the written form lacks the "output":null that
    // was read.
    if (line.find("req-3") != std::string::npos) {
      // An output of null reads as no output and is then left out.
      EXPECT_EQ(std::get<ResultMsg>(*message).output, std::nullopt);
      continue;
    }
    EXPECT_EQ(serialize_wire_message(*message), line);
  }
  // A present output holding null is written as null.
  EXPECT_EQ(serialize_wire_message(ResultMsg{"r", std::nullopt, true, nlohmann::json(nullptr)}),
            R"({"type":"result","id":"r","success":true,"output":null})");
}

// Each case is compared as a whole message, so members left out of the expected value must come
// back with their defaults. For example InvokeMsg{"a", "c"} also requires a null input, no
// streaming and no caller when the text gives none of them.
TEST(WireMessages, LenientReading) {
  struct Case {
    std::string text;
    WireMessage expected;
  };
  // The cases cover a tag that is not the first key, the array form with the tag first and fields
  // by position, a missing reason that becomes "user_cancelled", the older key caller_plugin_id,
  // an unknown field that is skipped, null for an optional field, and a phase written as a one-key
  // object.
  const std::vector<Case> cases = {
      {R"({"id":"a","type":"cancel"})", CancelMsg{"a", "user_cancelled"}},
      {R"(["cancel","a"])", CancelMsg{"a", "user_cancelled"}},
      {R"( {"type":"invoke","id":"a","capability":"c","caller_plugin_id":"old","x":{"y":[1]}} )",
       InvokeMsg{"a", "c", nullptr, false, "old"}},
      {R"({"type":"invoke","id":"a","capability":"c","caller_extension_id":null})", InvokeMsg{"a", "c"}},
      {R"({"type":"event","id":"a","phase":{"completed":null}})", EventMsg{"a", EventPhase::Completed}},
      {R"({"type":"result","id":"a","success":true,"kind":null,"error":null})", ResultMsg{"a", std::nullopt, true}},
      {R"({"type":"initialize","id":"a","protocol_version":"1","peer":{"name":"n","role":"r","version":null}})",
       InitializeMsg{"a", "1", PeerInfo{"n", "r"}}},
  };
  for (const auto& c : cases) {
    auto message = deserialize_wire_message(c.text);
    ASSERT_TRUE(message.has_value()) << c.text << ": " << message.error().to_string();
    EXPECT_EQ(*message, c.expected) << c.text;
  }
}

// The error text is compared in full, so rewording a parse error breaks this test. Type names
// match by exact case, and "invoke_result" is a kind of result, not a type. A field with a default
// may be absent but not null: a cancel without a reason reads well, while "reason":null fails. The
// two caller keys fill one field, so giving both counts as a duplicate.
TEST(WireMessages, FailuresNameWhatIsWrong) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"id":"a"})", "missing field `type`"},
      {R"({"type":"Cancel","id":"a"})",
       "unknown variant `Cancel`, expected one of `initialize`, `result`, `invoke`, `event`, `cancel`"},
      {R"({"type":"invoke_result","id":"a"})",
       "unknown variant `invoke_result`, expected one of `initialize`, `result`, `invoke`, `event`, `cancel`"},
      {R"({"type":"cancel","type":"cancel","id":"a"})", "duplicate field `type`"},
      {R"({"type":"cancel"})", "missing field `id`"},
      {R"({"type":"invoke","id":"a"})", "missing field `capability`"},
      {R"({"type":"invoke","id":"a","capability":"c","caller_extension_id":"x","caller_plugin_id":"y"})",
       "duplicate field `caller_extension_id`"},
      {R"({"type":"event","id":"a"})", "missing field `phase`"},
      {R"({"type":"event","id":"a","phase":"done"})",
       "unknown variant `done`, expected one of `started`, `delta`, `completed`, `failed`"},
      {R"({"type":"result","id":"a"})", "missing field `success`"},
      {R"({"type":"initialize","id":"a","peer":{"name":"n","role":"r"}})", "missing field `protocol_version`"},
      {R"({"type":"cancel","id":"a","reason":null})", "invalid type: null, expected a string"},
      {R"({"type":"invoke","id":"a","capability":"c","stream":null})", "invalid type: null, expected a boolean"},
      {R"("cancel")", "invalid type: string \"cancel\", expected internally tagged enum WireMessage"},
  };
  for (const auto& c : cases) {
    auto message = deserialize_wire_message(c.text);
    // This must stop the test on an unexpected success, because error() on an expected that holds
    // a value is undefined behaviour.
    ASSERT_FALSE(message.has_value()) << c.text;
    EXPECT_EQ(message.error().message, c.message) << c.text;
  }
}

// A result whose output gives a member twice is read as a failed result naming it, so the
// caller is answered at once; one member each is read as it stands.
TEST(WireMessages, AResultOutputGivingAMemberTwiceIsAFailure) {
  // A nlohmann object holds one value per key, so the repeated key has to be noticed while the
  // text is being read; the finished output could no longer show it. Unlike a repeated "type",
  // which fails the whole message, this still yields a ResultMsg with its id.
  auto twice = deserialize_wire_message(R"({"type":"result","id":"a","success":true,"output":{"ok":true,"ok":false}})");
  ASSERT_TRUE(twice.has_value()) << twice.error().to_string();
  const auto& failed = std::get<ResultMsg>(*twice);
  EXPECT_EQ(failed.id, "a");
  // The text said success true; the repeated key turns that to false, and the output is dropped in
  // favour of the error.
  EXPECT_FALSE(failed.success);
  EXPECT_FALSE(failed.output.has_value());
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->code, "invalid_output");
  EXPECT_EQ(failed.error->message, "duplicate field `ok`");

  auto once = deserialize_wire_message(R"({"type":"result","id":"a","success":true,"output":{"ok":true,"data":{"x":1}}})");
  ASSERT_TRUE(once.has_value());
  EXPECT_TRUE(std::get<ResultMsg>(*once).success);
  EXPECT_EQ(*std::get<ResultMsg>(*once).output, nlohmann::json({{"ok", true}, {"data", {{"x", 1}}}}));
}

// Lookups compare the whole name and its case, and an unknown or empty name gives nullopt. The
// last pair matters because "post_tool_use" is a prefix of "post_tool_use_failure": a prefix match
// could return the wrong event.
TEST(WireMessages, NameLookupsAreExact) {
  using core::extension::ExtensionCapability;
  using core::extension::HookEvent;
  EXPECT_EQ(parse_capability_name("session_history"), ExtensionCapability::SessionHistory);
  EXPECT_EQ(parse_capability_name("Session_history"), std::nullopt);
  EXPECT_EQ(parse_capability_name(""), std::nullopt);
  EXPECT_EQ(parse_hook_event_name("post_tool_use_failure"), HookEvent::PostToolUseFailure);
  EXPECT_EQ(parse_hook_event_name("post_tool_use"), HookEvent::PostToolUse);
}

class FrameTest : public PeerTest {};

// A frame is a decimal length, a newline and then that many bytes. Blanks and a carriage return
// around the number are trimmed, and a plus sign and leading zeros are accepted.
TEST_F(FrameTest, HeaderRulesOfTheReader) {
  struct Case {
    std::string bytes;
    std::expected<std::string, std::string> frame;
  };
  // The boundaries come in pairs. 31 zeros and a 5 make a 32-character header, which passes, while
  // 33 blanks are too long. 8388609 is one over the limit. 18446744073709551615 still fits in 64
  // bits and is refused for its size, but one more does not fit and is an invalid header. Input
  // ending inside the body gives "early eof"; input ending before the newline gives "unexpected
  // end of file".
  const std::vector<Case> cases = {
      {"0\n", ""},
      {" 12 \nabcdefghijkl", "abcdefghijkl"},
      {"12\r\nabcdefghijkl", "abcdefghijkl"},
      {"+5\nabcde", "abcde"},
      {"007\nabcdefg", "abcdefg"},
      {std::string(31, '0') + "5\nabcde", "abcde"},
      {std::string(33, ' ') + "\n", std::unexpected("frame header too long")},
      {"-5\n", std::unexpected("invalid frame header: -5")},
      {"+\n", std::unexpected("invalid frame header: +")},
      {"1 2\n", std::unexpected("invalid frame header: 1 2")},
      {"abc\n", std::unexpected("invalid frame header: abc")},
      {"\n", std::unexpected("empty frame header")},
      {"   \n", std::unexpected("empty frame header")},
      {"\xff\n", std::unexpected("invalid frame header utf8: invalid utf-8 sequence from index 0")},
      {"8388609\n", std::unexpected("frame size 8388609 exceeds max 8388608")},
      {"18446744073709551615\n", std::unexpected("frame size 18446744073709551615 exceeds max 8388608")},
      {"18446744073709551616\n", std::unexpected("invalid frame header: 18446744073709551616")},
      {"5\nab", std::unexpected("early eof")},
      {"", std::unexpected("unexpected end of file")},
      {"12", std::unexpected("unexpected end of file")},
  };
  for (const auto& c : cases) {
    // Each case needs its own pair, since a refused header can leave bytes unread and the writing
    // side is closed below.
    SocketPair fresh;
    S5rTransport reader(runtime.executor(), fresh.a_write, fresh.a_read);
    // The bytes go in before the b side is closed, so the reader meets them first and then the end
    // of input. Without the close, the cut-off cases would wait for more bytes instead of failing.
    write_raw(fresh.b_write, c.bytes);
    ::close(fresh.b_write);
    ::close(fresh.b_read);
    auto frame = runtime.block_on(reader.read_frame());
    if (c.frame) {
      ASSERT_TRUE(frame.has_value()) << c.bytes << ": " << frame.error().to_string();
      EXPECT_EQ(*frame, *c.frame);
    } else {
      ASSERT_FALSE(frame.has_value()) << c.bytes;
      EXPECT_EQ(frame.error().to_string(), c.frame.error()) << c.bytes;
    }
  }
}

TEST_F(FrameTest, WriterPutsPlainLengthsAndWholeFrames) {
  auto writer = std::make_shared<S5rTransport>(runtime.executor(), pair.a_write, pair.a_read);
  auto reader = make_raw();
  const std::string big(100000, 'x');
  // The coroutine reaches its captures through the closure, which is a temporary. It lives until
  // the end of this full expression, so the coroutine must finish inside block_on.
  runtime.block_on([&]() -> Awaitable<void> {
    auto op1 = writer->write_frame("");
    auto empty = co_await std::move(op1);
    EXPECT_TRUE(empty.has_value());
    // Two writers at once: two whole frames, never mixed.
    support::TaskGroup group;
    group.spawn("w1", writer->write_frame(big));
    group.spawn("w2", writer->write_frame(std::string(70000, 'y')));
    co_await group.wait_all();
  }());
  // The first frame is taken straight from the descriptor, before the reader reads at all, to see
  // the exact bytes: an empty frame is "0" and a newline with no body.
  char head[2];
  ASSERT_EQ(::read(pair.b_read, head, 2), 2);
  EXPECT_EQ(std::string(head, 2), "0\n");
  runtime.block_on([&]() -> Awaitable<void> {
    auto one = co_await reader->read_frame();
    auto two = co_await reader->read_frame();
    // The plain gtest ASSERT macros use return, which a coroutine may not contain, so the CO_ form
    // is needed here.
    CO_ASSERT_TRUE(one && two);
    // Either writer may go first, so the checks hold for both orders: the sizes add up to 100000 +
    // 70000, and one frame equals big exactly, which a stray 'y' would spoil.
    EXPECT_EQ(one->size() + two->size(), 170000u);
    EXPECT_TRUE(*one == big || *two == big);
  }());
}

}  // namespace
}  // namespace quorvane::extension_sdk::testing
