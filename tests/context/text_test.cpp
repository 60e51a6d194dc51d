// Token estimate, truncation and blank-line normalisation.
#include <gtest/gtest.h>

#include "context/text.hpp"
#include "core/llm/message.hpp"

namespace quorvane::context {
namespace {

// Pins the arithmetic of token estimates and the text clean-up built around them. An estimate is
// the number of characters divided by four, rounded up and at least one: 0 gives 1, 4 gives 1 and
// 5 gives 2. Three Chinese characters take nine bytes but still count as one token.
TEST(TokenEstimate, CountsCharactersNotBytes) {
  EXPECT_EQ(estimate_text_tokens(""), 1u);
  EXPECT_EQ(estimate_text_tokens("abcd"), 1u);
  EXPECT_EQ(estimate_text_tokens("abcde"), 2u);
  EXPECT_EQ(estimate_text_tokens("中文字"), 1u);
}

TEST(TokenEstimate, MessagePartsAddSixPerMessage) {
  std::vector<core::llm::LlmContent> parts;
  EXPECT_EQ(estimate_message_tokens(parts), 6u);
  parts.push_back(core::llm::LlmContent{core::llm::LlmContent::Text{""}});
  EXPECT_EQ(estimate_message_tokens(parts), 7u);
  parts.clear();
  parts.push_back(core::llm::LlmContent{core::llm::LlmContent::Text{"123456789"}});
  // Nine characters make 3 tokens, plus 6 for the message.
  EXPECT_EQ(estimate_message_tokens(parts), 9u);
  parts.clear();
  // {"path":"ab"} is 13 characters compact; {"p":"abcdef"} is 14; {"a":"12345"} is 13.
  core::llm::LlmContent::ToolCall call;
  call.call_id = "c1";
  call.name = "read";
  call.arguments = nlohmann::json{{"p", "abcde"}};  // {"p":"abcde"} = 13 chars -> 4 tokens
  parts.push_back(core::llm::LlmContent{call});
  // Id, name and arguments are estimated separately (1 + 1 + 4), then 12 for the call and 6 for
  // the message: 24.
  EXPECT_EQ(estimate_message_tokens(parts), 1u + 1u + 4u + 12u + 6u);
}

TEST(Truncation, CutsToBudgetOnCharacterBoundaries) {
  std::string text(100, 'x');
  std::string notice(12, 'n');
  auto cut = truncate_with_notice(text, 10, notice);
  // Ten tokens allow 40 characters; the notice takes 12 of them and leaves 28.
  EXPECT_EQ(cut, std::string(28, 'x') + notice);
  std::string long_notice(50, 'n');
  // A notice longer than the 40 characters is returned whole, so the result can exceed the budget.
  EXPECT_EQ(truncate_with_notice(text, 10, long_notice), long_notice);
  EXPECT_EQ(truncate_with_notice("short", 10, notice), "short");
  // Never splits a multi-byte character.
  std::string wide;
  for (int i = 0; i < 50; ++i) wide += "é";
  auto w = truncate_with_notice(wide, 2, "");
  // Two tokens are eight characters, here sixteen bytes.
  EXPECT_EQ(w, "éééééééé");

  EXPECT_EQ(truncate_post_compact_text("abc", 3), "abc");
  // The limit counts the text that is kept; the notice comes on top of it.
  EXPECT_EQ(truncate_post_compact_text("abcd", 3), "abc\n\n[... post-compact context truncated]");
}

TEST(NormalizeText, CollapsesBlankRunsAndTrailingSpace) {
  EXPECT_EQ(normalize_text("\n \na  \n\n\n\nb"), "a\n\nb");
  EXPECT_EQ(normalize_text("  keep leading\r\nx \t"), "keep leading\nx");
  EXPECT_EQ(normalize_text(""), "");
}

TEST(Trim, RemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(trim("\u200b"), "\u200b");  // zero-width space is not white space
}

}  // namespace
}  // namespace quorvane::context
