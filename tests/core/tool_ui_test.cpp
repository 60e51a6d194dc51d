// Render-tree JSON values and plain text, tool-result values, questionnaire answer text.
#include "core/tool_result.hpp"
#include "core/tool_ui/questionnaire.hpp"
#include "core/tool_ui/ui_node.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include "testing/temp_dir.hpp"

namespace quorvane::core::tool_ui {
namespace {

// The box holds the nine other node kinds, some of them both with and without their optional
// parts, so one dump checks how a present and an absent title, language, caption or progress value
// is written. Nesting a diff in a list shows that children are written by the same rules at each
// depth.
TEST(UiNode, JsonValueOfEveryKind) {
  UiNode tree = UiNode::box(
      "T",
      {
          UiNode::text("a"),
          UiNode::markdown("# m", UiTone::Accent),
          UiNode::list(true, {UiNode::diff("-x\n+y")}, UiTone::Muted),
          UiNode::key_value({{"k", "v", UiTone::Warning}}),
          UiNode::progress("Fetch", "page 2", 0.1f, UiTone::Success),
          UiNode::progress("Bare"),
          UiNode::progress("Inf", std::nullopt, std::numeric_limits<float>::infinity()),
          UiNode::code("rust", "fn main() {}"),
          UiNode::code(std::nullopt, "x"),
          UiNode::image_ref("file:///a.png", "pic"),
          UiNode::image_ref("file:///b.png"),
          UiNode::raw_ansi_limited("\x1b[1mbold\x1b[0m", UiTone::Error),
      });
  // The golden value must stand on the first line of its file, since getline takes just that line;
  // a file that is absent or empty stops the test here instead of comparing against an empty
  // string.
  std::ifstream in(quorvane::testing::data_dir() + "/core/ui_render_tree.json");
  std::string golden;
  ASSERT_TRUE(std::getline(in, golden));
  EXPECT_EQ(tree.to_json_value().dump(), golden);
  // An absent title leaves no key behind, while an empty child list is still written as []. The
  // keys come out in name order: children, tone, type.
  EXPECT_EQ(UiNode::box(std::nullopt, {}).to_json_value().dump(), R"({"children":[],"tone":"default","type":"box"})");
}

// The value form reads back to the same tree (the engine's descriptions drive both ways);
// a non-finite progress value is written as null and so reads back as none.
TEST(UiNode, JsonValueReadsBack) {
  // The inner box has neither title nor children, so the trip also covers a node with nothing in
  // it, two levels down. 0.25 is exact in binary, so the progress value can be compared for
  // equality after its trip through decimal text.
  UiNode tree = UiNode::box("T", {UiNode::list(false, {UiNode::text("a", UiTone::Muted), UiNode::box(std::nullopt, {})}),
                                  UiNode::key_value({{"k", "v", UiTone::Warning}}),
                                  UiNode::progress("P", "s", 0.25f, UiTone::Success), UiNode::code(std::nullopt, "x"),
                                  UiNode::image_ref("u", "alt"), UiNode::raw_ansi_limited("\x1b[0m")});
  auto back = UiNode::from_json_value(tree.to_json_value());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, tree);
  // The second route skips the value form: the tree is written straight to text and parsed from
  // it. Both routes must end in the same tree.
  auto from_text = json::read<UiNode>(json::to_compact(tree));
  ASSERT_TRUE(from_text.has_value()) << from_text.error().to_string();
  EXPECT_EQ(*from_text, tree);

  auto inf = UiNode::from_json_value(UiNode::progress("P", std::nullopt, INFINITY).to_json_value());
  ASSERT_TRUE(inf.has_value());
  EXPECT_EQ(*inf, UiNode::progress("P"));

  // Each row holds well-formed JSON, so what is refused is the shape, not the syntax. The messages
  // are the bare ones, without the place of the error; the path is checked by itself after the
  // loop. The second row puts its fault in a child to show that a nested error reaches the caller.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"type":"gauge","tone":"default"})", "unknown variant `gauge`, expected one of `text`, `markdown`, `box`, "
                                               "`list`, `key_value`, `progress`, `diff`, `code`, `image_ref`, "
                                               "`raw_ansi_limited`"},
      {R"({"type":"box","tone":"default","children":[{"type":"text","tone":"default"}]})", "missing field `text`"},
      {R"({"type":"text","text":"a","tone":"loud"})", "unknown variant `loud`, expected one of `default`, `muted`, "
                                                      "`accent`, `success`, `warning`, `error`"},
  };
  for (const auto& [text, message] : bad) {
    auto r = UiNode::from_json_value(nlohmann::json::parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
  // The path names the node that is wrong by its field and zero-based index; the missing field
  // `text` appears in the message instead.
  EXPECT_EQ(UiNode::from_json_value(nlohmann::json::parse(
                R"({"type":"box","tone":"default","children":[{"type":"text","tone":"default"}]})"))
                .error()
                .path,
            "children[0]");
}

// Lines are joined by a newline only once some text stands before them. With the title "T", the
// empty child and "b" give "T\n\nb"; without a title the same children give "b", because the empty
// child adds nothing to put a newline after.
TEST(UiNode, PlainText) {
  // Progress is held between 0 and 100 percent, so 1.7 shows 100% and -0.3 shows 0%, while NaN
  // passes through and is printed. 0.125 is 12.5 percent and shows as 12%, not 13%. For an image,
  // an empty caption is kept as given, giving "[image: ]", and only an absent one falls back to
  // the address.
  const std::pair<UiNode, std::string> cases[] = {
      {UiNode::box("T", {UiNode::text(""), UiNode::text("b")}), "T\n\nb"},
      {UiNode::box(std::nullopt, {UiNode::text(""), UiNode::text("b")}), "b"},
      {UiNode::box(std::nullopt, {}), ""},
      {UiNode::list(true, {UiNode::text("x"), UiNode::code("c", "y")}), "x\ny"},
      {UiNode::list(false, {}), ""},
      {UiNode::key_value({{"a", "1"}, {"b", "2"}}), "a: 1\nb: 2"},
      {UiNode::progress("Fetch", "page 2", 0.5f), "Fetch \xC2\xB7 page 2 \xC2\xB7 50%"},
      {UiNode::progress("P", std::nullopt, 1.7f), "P \xC2\xB7 100%"},
      {UiNode::progress("P", std::nullopt, -0.3f), "P \xC2\xB7 0%"},
      {UiNode::progress("P", std::nullopt, 0.125f), "P \xC2\xB7 12%"},
      {UiNode::progress("P", std::nullopt, std::nanf("")), "P \xC2\xB7 NaN%"},
      {UiNode::progress("P"), "P"},
      {UiNode::image_ref("u", ""), "[image: ]"},
      {UiNode::image_ref("u"), "[image: u]"},
      {UiNode::markdown("**m**"), "**m**"},
      {UiNode::raw_ansi_limited("\x1b[1m!"), "\x1b[1m!"},
  };
  for (const auto& [node, text] : cases) EXPECT_EQ(node.plain_text(), text) << node.to_json_value().dump();
}

TEST(Questionnaire, AnswersSortedThenQuestions) {
  auto questions = nlohmann::json::parse(R"([{"key":"b","question":"Which?"}])");
  // The answers are given with "b" first and must come out with "a" first, so the text doesn't
  // depend on the order in which they were collected.
  auto text = serialize_questionnaire_response(questions, {{"b", "two"}, {"a", "one"}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"answers":{"a":"one","b":"two"},"questions":[{"key":"b","question":"Which?"}]})");
  // The byte FF can't occur in UTF-8, so this answer can't be written as JSON. The failure has to
  // come back as an error value under a fixed prefix; what follows the prefix is left open.
  auto bad = serialize_questionnaire_response(nlohmann::json::array(), {{"a", "\xFF"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("serialize questionnaire response: ")) << bad.error();
}

}  // namespace
}  // namespace quorvane::core::tool_ui

namespace quorvane::core {
namespace {

TEST(ToolResult, CreateAndJsonValue) {
  // For a failed result the content doubles as the error text. The call id is written even while
  // empty, but the duration, not yet set, leaves no key.
  auto failed = ToolResult::create("boom", true);
  EXPECT_EQ(failed.error, "boom");
  EXPECT_EQ(failed.to_json_value().dump(),
            R"({"call_id":"","content":"boom","error":"boom","is_error":true,"metadata":{}})");
  auto ok = ToolResult::create("fine", false, {{"ui_summary", "1 file"}, {"a", 1}});
  ok.call_id = "c1";
  ok.duration_ms = 12;
  EXPECT_EQ(ok.error, std::nullopt);
  EXPECT_EQ(ok.to_json_value().dump(),
            R"({"call_id":"c1","content":"fine","duration_ms":12,"is_error":false,"metadata":{"a":1,"ui_summary":"1 file"}})");
}

}  // namespace
}  // namespace quorvane::core

namespace quorvane::core {
namespace {

TEST(ToolResultJson, WritesAndReads) {
  // The compact writer puts the fields in a fixed order, call_id, content, is_error, error,
  // metadata, duration_ms, whereas the value form above sorts them by name. The two texts for one
  // result therefore differ, and neither can stand in for the other in a comparison.
  auto ok = ToolResult::create("out", false);
  ok.call_id = "c1";
  std::string text = json::to_compact(ok);
  EXPECT_EQ(text, R"({"call_id":"c1","content":"out","is_error":false,"metadata":{}})");
  EXPECT_EQ(json::read<ToolResult>(text), ok);

  // A null inside the metadata is data and is kept, unlike an absent error or duration. Nested
  // metadata is sorted too: "y" is given before "b" and comes out after it.
  auto full = ToolResult::create("bad \"x\"\n", true, {{"z", nullptr}, {"ui_summary", "s"}, {"a", {{"y", 1}, {"b", 2}}}});
  full.call_id = "c2";
  // This is the largest 64-bit unsigned value, 2^64 - 1. A double carries 53 significant bits, so
  // a reader that went through one would give back another number.
  full.duration_ms = 18446744073709551615ull;
  text = json::to_compact(full);
  EXPECT_EQ(text,
            R"({"call_id":"c2","content":"bad \"x\"\n","is_error":true,"error":"bad \"x\"\n",)"
            R"("metadata":{"a":{"b":2,"y":1},"ui_summary":"s","z":null},"duration_ms":18446744073709551615})");
  EXPECT_EQ(json::read<ToolResult>(text), full);

  // A null in an optional field reads as absent, and the unknown key "x" is passed over without an
  // error.
  auto nulls = json::read<ToolResult>(R"({"call_id":"c","content":"","is_error":false,"error":null,"metadata":{},"x":1})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->error, std::nullopt);
  EXPECT_EQ(nulls->duration_ms, std::nullopt);
}

TEST(ToolResultJson, ReaderErrors) {
  // Metadata is required and may not be null, unlike the error. A duration of -1 is an integer out
  // of range, hence "invalid value", while 1.5 is the wrong kind of number, hence "invalid type".
  // The array row shows that fields may also be given by position, but then all six must be there.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"call_id":"c","content":"","is_error":false})", "missing field `metadata`"},
      {R"({"call_id":"c","content":"","is_error":false,"metadata":null})", "invalid type: null, expected a map"},
      {R"({"call_id":"c","content":"","is_error":0,"metadata":{}})", "invalid type: integer `0`, expected a boolean"},
      {R"({"call_id":"c","content":"","is_error":false,"metadata":{},"duration_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"call_id":"c","content":"","is_error":false,"metadata":{},"duration_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"(["c","",false,null,{}])", "invalid length 5, expected struct ToolResult with 6 elements"},
      {R"("c")", "invalid type: string \"c\", expected struct ToolResult"},
  };
  for (const auto& [text, message] : cases) {
    auto result = json::read<ToolResult>(text);
    ASSERT_FALSE(result.has_value()) << text;
    // The inputs are single lines, so the line is 1 in each case; the column is left open.
    EXPECT_TRUE(result.error().to_string().starts_with(message + " at line 1 column "))
        << text << "\n" << result.error().to_string();
  }
}

}  // namespace
}  // namespace quorvane::core
