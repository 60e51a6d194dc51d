// Display text of message parts and the walk over a message's images.
#include "core/llm/message.hpp"

#include <gtest/gtest.h>

namespace quorvane::core::llm {
namespace {

// A tool call normally shows its name, but upsertSessionPlan shows its content string. When that
// content is not a string, or the arguments are not an object, the text is empty and does not fall
// back to the name.
TEST(ContentBlockText, ByKind) {
  using nlohmann::json;
  const std::pair<LlmContent, std::string> cases[] = {
      {LlmContent::text("hello"), "hello"},
      {LlmContent::image("AA", "image/png"), "[image]"},
      {LlmContent::tool_call("c", "read", json{{"path", "a"}}), "tool call: read"},
      {LlmContent::tool_call("c", "upsertSessionPlan", json{{"content", "# Plan"}}), "# Plan"},
      {LlmContent::tool_call("c", "upsertSessionPlan", json{{"content", 3}}), ""},
      {LlmContent::tool_call("c", "upsertSessionPlan", json::array({"content"})), ""},
      {LlmContent::tool_result("c", "out", true), "out"},
  };
  for (const auto& [part, text] : cases) EXPECT_EQ(content_block_text(part), text);
}

TEST(NextImageAttachment, NamesImagesByPosition) {
  LlmMessage m{LlmRole::User,
               {LlmContent::text("see"), LlmContent::image("D1", "image/png"),
                LlmContent::image("D2", "image/jpeg", "a.jpg")},
               std::nullopt,
               std::nullopt};
  // Remembers the place between calls, so the same walk has to be passed along with the same
  // message.
  ImageWalk walk;
  // The number is the part's one-based position among all parts: the text is 1, so this image is
  // 2.
  EXPECT_EQ(next_image_attachment(m, walk), (ImageAttachment{"image-2.png", "D1", "image/png"}));
  EXPECT_EQ(next_image_attachment(m, walk), (ImageAttachment{"a.jpg", "D2", "image/jpeg"}));
  EXPECT_EQ(next_image_attachment(m, walk), std::nullopt);
  // Calling again after the end stays at the end and does not start over.
  EXPECT_EQ(next_image_attachment(m, walk), std::nullopt);
}

}  // namespace
}  // namespace quorvane::core::llm
