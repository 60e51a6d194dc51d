// The texts users type that the command handlers read: slash prompts, the `compact` count,
// fork cursors, "profile/model" selections and the model-target answer; the attachment
// limits of a prompt; the catalogue order with its duplicate rule; recap answer cleaning.
#include <gtest/gtest.h>

#include "core/server_message.hpp"
#include "extensions/snapshot.hpp"
#include "log/log.hpp"
#include "server/api/operations.hpp"
#include "server/handler/attachments.hpp"
#include "server/handler/model_selection.hpp"
#include "server/handler/recap_text.hpp"
#include "server/handler/slash.hpp"
#include "server/api/snapshot_view.hpp"

namespace quorvane::server::handler {
namespace {

// Feeds literal inputs straight to the handlers' parsing and checking functions, with no server or
// session behind them. Several tests loop over a table or list of inputs and stream the input into
// the failure message, so a failing row can be told apart. Refusals are compared by their exact
// error text, so rewording a message in a handler breaks a test here. The catalogue test also
// needs a log capture, because a dropped duplicate shows up only as a warning, and it builds its
// input with the `command` helper.
TEST(HandlerParsing, SlashPromptNameIsLowerCasedAndArgumentsTrimmed) {
  struct Case {
    std::string text;
    // nullopt means the text is not a slash prompt at all. A lone "/" still is one, with an empty
    // name, so a caller has to handle that case separately.
    std::optional<SlashInvocation> expected;
  };
  // Blanks before the slash and between slash and name are skipped, and the first whitespace after
  // the name ends it. "  / Model\tfoo bar  " thus gives `model` and "foo bar", with the inner
  // space kept.
  const std::vector<Case> cases = {
      {"/COMPACT  3 ", SlashInvocation{"compact", "3"}},
      {"  / Model\tfoo bar  ", SlashInvocation{"model", "foo bar"}},
      {"/", SlashInvocation{"", ""}},
      {"/name", SlashInvocation{"name", ""}},
      {"/Na\xC3\x89me x", SlashInvocation{"na\xC3\x89me", "x"}},  // only ASCII letters are folded
      {"/a\xE3\x80\x80" "b", SlashInvocation{"a", "b"}},         // ideographic space ends the name
      {"hello /compact", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_slash_prompt(c.text), c.expected) << c.text;
  // Blank arguments leave no trailing space after the name.
  EXPECT_EQ(command_line_for("skill", "   "), "/skill");
  EXPECT_EQ(command_line_for("skill", "  a b "), "/skill a b");
}

TEST(HandlerParsing, CountsAndCursorsShareOneDecimalRule) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  // A single plus sign is accepted, a minus sign is not. The two long numbers are 2^64-1, which
  // still fits, and 2^64, which is refused rather than wrapped to 0.
  const std::vector<Case> cases = {
      {"0", 0},
      {"+7", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_fork_cursor(c.text), c.value) << c.text;

  // Two layers: the outer result says the text was acceptable, the inner optional whether a count
  // was given. Blank text succeeds without a count, whereas a fork cursor refuses the empty
  // string.
  EXPECT_EQ(parse_compact_argument("  ").value(), std::nullopt);
  EXPECT_EQ(parse_compact_argument(" +12 ").value(), std::optional<std::uint64_t>{12});
  // The twenty nines exceed 2^64-1, so an overflow gets the same message as text that is no
  // number.
  for (const char* bad : {"-1", "+", "x", "99999999999999999999"}) {
    auto r = parse_compact_argument(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "compact expects an optional non-negative integer");
  }
}

TEST(HandlerParsing, AttachmentLimits) {
  core::MessageAttachment small{"a.png", "x", "image/png"};
  // Five one-byte attachments can break only the limit on their number.
  std::vector<core::MessageAttachment> five(5, small);
  EXPECT_EQ(check_attachment_limits(five).error(), "at most 4 attachments allowed");

  // 4194304 is 4 * 1024 * 1024. A content of exactly that size passes and one byte more fails, so
  // the limit is inclusive.
  core::MessageAttachment exact{"b.png", std::string(4194304, 'a'), "image/png"};
  core::MessageAttachment over{"c.png", std::string(4194305, 'a'), "image/png"};
  EXPECT_TRUE(check_attachment_limits({small, exact}));
  // The index in the message counts from zero: `over` is the second attachment and is reported as
  // 1.
  EXPECT_EQ(check_attachment_limits({small, over}).error(), "attachment 1 exceeds size limit of 4194304 bytes");
}

TEST(HandlerParsing, ModelSpecAndTarget) {
  // The split is at the first slash, so a model id may contain slashes itself; both halves must be
  // non-empty.
  EXPECT_EQ(parse_model_spec("p/m/x"), (ModelSpec{"p", "m/x"}));
  for (const char* bad : {"/m", "p/", "pm", ""}) {
    EXPECT_EQ(parse_model_spec(bad).error(), std::string("Invalid model selection: ") + bad);
  }
  EXPECT_EQ(parse_model_target(UiAnswer{UiAnswer::Selected{"Main model"}}), ModelTarget::Main);
  EXPECT_EQ(parse_model_target(UiAnswer{UiAnswer::Selected{"Small model"}}), ModelTarget::Small);
  // Labels are matched with their case, unlike slash command names.
  EXPECT_EQ(parse_model_target(UiAnswer{UiAnswer::Selected{"main model"}}).error(),
            "Invalid model target selection: main model");
  // The kind of answer matters as well as its text: the right label sent as free text is still
  // refused.
  EXPECT_EQ(parse_model_target(UiAnswer{UiAnswer::Text{"Main model"}}).error(), "Expected select response");
  EXPECT_EQ(model_selection_result(ModelTarget::Small, "p", "m").content,
            "Small model set to p/m. it will work for next turn.");
}

extensions::CommandEntry command(std::string extension, std::string name, bool with_argument = false) {
  extensions::CommandEntry entry;
  entry.extension_id = std::move(extension);
  entry.definition.name = std::move(name);
  // The description names the extension, which lets a test see whose entry won when two share a
  // name.
  entry.definition.description = entry.extension_id + " " + entry.definition.name;
  // An empty object is enough: the presence of an argument definition, not its content, makes the
  // catalogue entry report that it takes one.
  if (with_argument) entry.definition.argument = nlohmann::json::object();
  return entry;
}

TEST(HandlerParsing, CatalogueBuiltinsFirstSkillLastFirstNameWins) {
  log::ScopedCapture capture;
  EXPECT_EQ(catalogue_from({}), (std::vector<SlashCommandEntry>{
                                    {"compact", "Compact the current session context", false, "builtin"},
                                    {"model", "Select the active AI model", false, "builtin"}}));

  // The skill extension comes first in the input, yet `shared` goes to ext-a, so its low rank does
  // not depend on position. Five commands come in, three are dropped, and the two left follow the
  // two builtins.
  auto list = catalogue_from({command("quorvane-skill", "shared"), command("quorvane-skill", "learn", true),
                              command("ext-a", "shared"), command("ext-b", "shared"), command("ext-b", "compact")});
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2], (SlashCommandEntry{"shared", "ext-a shared", false, "extension"}));
  EXPECT_EQ(list[3], (SlashCommandEntry{"learn", "quorvane-skill learn", true, "skill"}));
  std::size_t warnings = 0;
  for (const auto& r : capture.sink().records()) {
    if (r.message == "slash command ignored because a higher priority command already exists") ++warnings;
  }
  EXPECT_EQ(warnings, 3u);  // ext-b's shared, ext-b's compact, the skill's shared
}

TEST(HandlerParsing, RecapAnswerCleaning) {
  // The bars in both markers are U+FF5C, the fullwidth form, not the ASCII character.
  const std::string open = "<\uFF5C\uFF5CDSML\uFF5C\uFF5C";
  const std::string close = "</\uFF5C\uFF5CDSML\uFF5C\uFF5C";
  struct Case {
    std::string answer;
    std::string expected;
  };
  // An answer without a marker comes back untouched, outer blanks included; otherwise the result
  // is trimmed. A closed block is cut up to its ">", so the two blanks on either side of it join
  // into four. A block without a proper end is cut up to the line break, or to the end of the
  // text.
  const std::vector<Case> cases = {
      {"  as is \n", "  as is \n"},
      {" first  " + open + "invoke x" + close + "invoke>  second ", "first    second"},
      {"before " + open + "junk\nafter", "before \nafter"},
      {"before " + open + "junk only", "before"},
      {"a" + open + "x" + close + "no bracket", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_recap_answer(c.answer), c.expected) << c.answer;
  // Pins the prompt's length, so an edit that changes its size has to update this number too.
  EXPECT_EQ(kRecapPrompt.size(), 278u);
}

}  // namespace
}  // namespace quorvane::server::handler
