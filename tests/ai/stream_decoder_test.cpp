// The stream decoder's layers: UTF-8 recovery with its warnings, line splitting, the event
// layer, the buffer limits, and endpoint redaction.
#include "ai/stream_decoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/openai.hpp"
#include "ai_test_support.hpp"
#include "log/log.hpp"

namespace quorvane::ai {
namespace {

using ::testing::ElementsAre;

// Each call takes what the last one left in `pending`, so the cases below depend on their order:
// the string must be empty again before the next case starts. The warnings are read back from the
// captured log.
TEST(Utf8Layer, SplitCharactersInvalidBytesAndIncompleteTail) {
  log::ScopedCapture capture;
  std::string pending;
  // F0 opens a four-byte character, so the call succeeds but has no text to give and the byte
  // waits in `pending`. The next chunk completes it as U+1F600, and a character merely split
  // between chunks logs nothing.
  EXPECT_EQ(decode_utf8_chunk(pending, "\xF0").value(), std::nullopt);
  EXPECT_EQ(decode_utf8_chunk(pending, "\x9F\x98\x80").value(), "\xF0\x9F\x98\x80");
  EXPECT_TRUE(capture.sink().records().empty());

  // The literal is broken after FF because a hex escape would take the `c` as one more digit. FF
  // can begin no character, so it becomes U+FFFD (EF BF BD) at once and decoding goes on behind
  // it; `valid_up_to=2` counts the `ab` before it.
  EXPECT_EQ(decode_utf8_chunk(pending, "ab\xFF" "c").value(), "ab\xEF\xBF\xBD" "c");
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_EQ(capture.sink().records()[0].message,
            "stream decoder recovered invalid utf-8 sequence: valid_up_to=2, invalid_len=1, bytes=61 62 [ff] 63");
  EXPECT_EQ(capture.sink().records()[0].target, "quorvane_ai::stream_decoder");

  // E2 82 could still become a three-byte character, so only `x` comes out. The end of the stream
  // settles it: the two held bytes give one replacement, and `valid_up_to` is 0 because the tail
  // alone is measured.
  EXPECT_EQ(decode_utf8_chunk(pending, "x\xE2\x82").value(), "x");
  EXPECT_EQ(finish_utf8_stream(pending), "\xEF\xBF\xBD");
  EXPECT_THAT(capture.sink().records().back().message,
              ::testing::StartsWith("stream decoder recovered incomplete utf-8 tail at stream end: valid_up_to=0"));
  EXPECT_TRUE(pending.empty());
}

TEST(LineLayer, LineEndsAndPartialLines) {
  std::string buffer;
  // Both CRLF and LF end a line and are stripped, and an empty line is reported as an empty
  // string. A CR with no LF behind it is content, so `c\rd` stays in the buffer as an unfinished
  // line.
  EXPECT_THAT(split_sse_lines(buffer, "a\r\nb\n\nc\rd").value(), ElementsAre("a", "b", ""));
  EXPECT_EQ(take_partial_line(buffer), "c\rd");
  EXPECT_EQ(take_partial_line(buffer), std::nullopt);
}

TEST(Limits, SixteenMebibytesWithoutALineEnd) {
  std::string buffer;
  // A buffer filled to exactly 16777216 bytes is accepted; the one further byte is refused.
  std::string big(kStreamBufferLimit, 'x');
  ASSERT_TRUE(split_sse_lines(buffer, big).has_value());
  EXPECT_FALSE(split_sse_lines(buffer, "y").has_value());
  EXPECT_EQ(buffer.size(), kStreamBufferLimit);  // nothing changed by the failure
  EXPECT_EQ(buffer_limit_text(), "stream buffer exceeded limit (16777216 bytes)");

  test::SinkFixture f;
  SseStreamReader reader({200, "http://h/", "text/event-stream", std::nullopt}, f.sink,
                         [](std::string_view, const nlohmann::json&, EventSink&) { return true; }, true);
  // Sixteen chunks of 1 MiB reach the limit exactly and the seventeenth passes it, so the loop has
  // to end with `going` false. Without a line end the handler gets nothing to see.
  std::string chunk(1 << 20, 'x');
  bool going = true;
  for (int i = 0; i < 17 && going; ++i) going = reader.on_chunk(chunk);
  EXPECT_FALSE(going);
  // The reader keeps the failure that stopped it, and finish() hands it out with the stream
  // error's prefix.
  auto result = reader.finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "Stream parse error: stream buffer exceeded limit (16777216 bytes)");
}

/// Feeds `chunks` through a reader whose handler records (event name, payload).
std::vector<std::string> read_events(const std::vector<std::string>& chunks, bool track, bool* ok = nullptr) {
  test::SinkFixture f;
  std::vector<std::string> calls;
  SseStreamReader reader({200, "http://h/", std::nullopt, std::nullopt}, f.sink,
                         [&](std::string_view name, const nlohmann::json& data, EventSink&) {
                           calls.push_back(std::string(name) + "|" + data.dump());
                           return true;
                         },
                         track);
  // The result of on_chunk is ignored, since finish() reports a failure anyway; its text becomes
  // the last entry of the list.
  for (const auto& c : chunks) reader.on_chunk(c);
  auto result = reader.finish();
  if (ok) *ok = result.has_value();
  if (!result) calls.push_back(result.error().to_string());
  return calls;
}

TEST(EventLayer, DataLinesEventNamesAndTheNotSseCheck) {
  EXPECT_THAT(read_events({"data: {\"a\":1}\r\n", "data:{\"a\":1}\n"}, false), ElementsAre("|{\"a\":1}", "|{\"a\":1}"));
  // The blank line after the event line does not clear the name: with tracking on, it still goes
  // to the next data line. Without tracking the handler gets an empty name.
  EXPECT_THAT(read_events({"event: message_start\n\ndata: {}\n"}, true), ElementsAre("message_start|{}"));
  EXPECT_THAT(read_events({"event: message_start\n\ndata: {}\n"}, false), ElementsAre("|{}"));
  // A payload that is not JSON is skipped without failing the stream, and the event name stays for
  // the payload after it.
  EXPECT_THAT(read_events({"event: x\ndata: nope\ndata: {}\n"}, true), ElementsAre("x|{}"));
  EXPECT_THAT(read_events({"data: [DONE]\ndata:\n"}, true), ElementsAre());  // data lines, so no not-SSE failure
  // The last line has no line end, so it is delivered only when finish() takes the partial line.
  EXPECT_THAT(read_events({"da", "ta: {\"last\":true}"}, false), ElementsAre("|{\"last\":true}"));
  EXPECT_THAT(read_events({}, false), ElementsAre());
  EXPECT_THAT(read_events({"hello"}, false),
              ElementsAre("Stream parse error: LLM returned 200 but response is not valid SSE (no data: lines found). "
                          "Content-Type: <missing>, bytes: 5, preview: hello"));
}

// The not-SSE text previews the body's first bytes: the same text whether the body came in
// one chunk or byte by byte, for the shared reader and the OpenAI reader alike.
TEST(EventLayer, NotSsePreviewDoesNotDependOnChunking) {
  // The sizes are 3 + 508 + 2 + 5 + 4 = 522 bytes. The two-byte character sits at offsets 511 and
  // 512, so a cut after 512 bytes falls inside it. The expected preview is 3 + 253 = 256
  // characters.
  std::string body = "<p>" + std::string(508, 'x') + "\xC3\xA9 rest</p>";
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  std::string expected = "Stream parse error: LLM returned 200 but response is not valid SSE (no data: lines found). "
                         "Content-Type: <missing>, bytes: 522, preview: <p>" +
                         std::string(253, 'x');
  EXPECT_THAT(read_events({body}, false), ElementsAre(expected));
  EXPECT_THAT(read_events(bytes, false), ElementsAre(expected));

  auto openai = [&](const std::vector<std::string>& chunks) {
    test::SinkFixture f;
    auto reader = openai_reply_reader(OpenAiApiMode::chat_completions)({200, "http://h/", std::nullopt, std::nullopt}, f.sink);
    for (const auto& c : chunks) reader->on_chunk(c);
    auto result = reader->finish();
    return result ? std::string("ok") : result.error().to_string();
  };
  EXPECT_EQ(openai({body}), expected);
  EXPECT_EQ(openai(bytes), expected);
}

TEST(EventLayer, HandlerStopEndsReadingWithSuccess) {
  test::SinkFixture f;
  int calls = 0;
  // `++calls < 1` is already false at the first call, so the second data line of the same chunk
  // must not reach the handler.
  SseStreamReader reader({200, "http://h/", std::nullopt, std::nullopt}, f.sink,
                         [&](std::string_view, const nlohmann::json&, EventSink&) { return ++calls < 1; }, false);
  EXPECT_FALSE(reader.on_chunk("data: {}\ndata: {}\n"));
  EXPECT_TRUE(reader.finish().has_value());
  EXPECT_EQ(calls, 1);
}

TEST(Redaction, SecretQueryValuesAndUnparsableText) {
  // Only the secret's value is replaced, percent-encoded as `%3Credacted%3E`, and `alt=sse` stays.
  // Parameter names match in any letter case, as `Access_Token` shows. Text that is no URL loses
  // everything behind its question mark.
  EXPECT_EQ(redact_endpoint("https://g.test/v1/models/m:streamGenerateContent?alt=sse&key=abc"),
            "https://g.test/v1/models/m:streamGenerateContent?alt=sse&key=%3Credacted%3E");
  EXPECT_EQ(redact_endpoint("https://h.test/p?Access_Token=t&x=a+b"), "https://h.test/p?Access_Token=%3Credacted%3E&x=a+b");
  EXPECT_EQ(redact_endpoint("not a url?x=1"), "not a url?<redacted>");
  EXPECT_EQ(redact_endpoint("not a url"), "not a url");
  EXPECT_EQ(redact_endpoint("https://h.test"), "https://h.test/");
}

}  // namespace
}  // namespace quorvane::ai
