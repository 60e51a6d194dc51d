// What the JSON writers may never produce: text the reader refuses. Bytes that are not UTF-8
// become U+FFFD, values nested past the reader's limit are refused where they enter and when
// an event is written (at any depth without exhausting the stack), and times outside the
// years 0000-9999 are refused by the event writer.
#include <gtest/gtest.h>

#include "core/event.hpp"
#include "core/event_line.hpp"
#include "core/json/json.hpp"
#include "core/server_message.hpp"

namespace core = quorvane::core;
namespace json = quorvane::core::json;
using core::Event;

namespace {

// `levels` arrays nested inside each other, built without recursion.
nlohmann::json nested_arrays(std::size_t levels) {
  nlohmann::json v = nlohmann::json::array();
  for (std::size_t i = 1; i < levels; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

Event call_event(nlohmann::json arguments) {
  Event e = Event::create("s1", "t1", core::payload::ToolCallRequested{"c1", "read", std::move(arguments)});
  e.seq = 1;
  return e;
}

TEST(JsonLimits, TextThatIsNotUtf8IsWrittenWithReplacementsAndReadsBack) {
  struct Case {
    std::string in;
    std::string written;
  };
  const Case cases[] = {
      {"caf\xE9", "\"caf\xEF\xBF\xBD\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"a\xC0\xAF\"", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\\\"\""},
      {"ok \xC3\xA9 \xF0\x9F\x98\x80", "\"ok \xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_compact(c.in), c.written);
    EXPECT_TRUE(json::read<std::string>(json::to_compact(c.in)).has_value());
  }
  // Keys and free values too, and a whole event line.
  nlohmann::json args = {{"cwd\xFF", "/home/caf\xE9"}};
  std::string line;
  ASSERT_TRUE(call_event(args).write_json(line).has_value());
  auto back = core::event_log::parse_event_line(line, "log.jsonl", 1);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  const auto& requested = std::get<core::payload::ToolCallRequested>(back->payload);
  EXPECT_EQ(requested.arguments, (nlohmann::json{{"cwd\xEF\xBF\xBD", "/home/caf\xEF\xBF\xBD"}}));
}

TEST(JsonLimits, OutsideValuesNestedPastTheLimitAreRefusedWhereTheyEnter) {
  auto at = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(json::parse_free(at(json::kMaxFreeValueDepth)).has_value());
  auto deep = json::parse_free(at(json::kMaxFreeValueDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 101");
  // A 160 KB line of 80,000 levels is refused without recursing.
  auto huge = json::parse_free(R"({"error":)" + std::string(80000, '[') + std::string(80000, ']') + "}");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message, "recursion limit exceeded");
  // Syntax errors keep the reader's texts.
  EXPECT_EQ(json::parse_free(R"({"a":1,})").error().to_string(), "trailing comma at line 1 column 8");
  EXPECT_EQ(json::parse_free("{} x").error().to_string(), "trailing characters at line 1 column 4");
  EXPECT_EQ(*json::parse_free(R"( {"b":[1,-2,2.5,"x\u00e9"],"a":null} )"),
            (nlohmann::json{{"a", nullptr}, {"b", {1, -2, 2.5, "x\xC3\xA9"}}}));
  // Typed reads of values built in memory refuse them too.
  EXPECT_EQ(json::from_value<std::vector<nlohmann::json>>(nested_arrays(200)).error().message,
            "recursion limit exceeded");
}

TEST(JsonLimits, DeepValuesAreWrittenWithoutRecursionButNeverStoredInAnEvent) {
  nlohmann::json deep = nested_arrays(200000);
  std::string text;
  json::write_value_compact(text, deep);
  EXPECT_EQ(text.size(), 400000u);
  EXPECT_EQ(text.substr(0, 3), "[[[");
  std::string pretty;
  json::write_value_pretty(pretty, nested_arrays(3));
  EXPECT_EQ(pretty, "[\n  [\n    []\n  ]\n]");

  for (std::size_t levels : {std::size_t{200}, std::size_t{200000}}) {
    std::string line = "kept";
    auto written = call_event(nested_arrays(levels)).write_json(line);
    ASSERT_FALSE(written.has_value()) << levels;
    EXPECT_EQ(written.error().message, "recursion limit exceeded (more than 128 levels)");
    EXPECT_EQ(line, "kept");
    std::vector<Event> events;  // moved in: a copy of such a value would recurse itself
    events.push_back(call_event(nested_arrays(levels)));
    EXPECT_FALSE(Event::list_to_json_value(events).has_value());
    std::string message;
    EXPECT_FALSE(core::write_server_message_json(message, core::ServerMessage{call_event(nested_arrays(levels))}));
    EXPECT_TRUE(message.empty());
  }
  // What the entry limit lets through still fits inside an event and reads back.
  std::string line;
  ASSERT_TRUE(call_event(nested_arrays(json::kMaxFreeValueDepth)).write_json(line).has_value());
  EXPECT_TRUE(core::event_log::parse_event_line(line, "log.jsonl", 1).has_value());
}

TEST(JsonLimits, TimesOutsideTheFourDigitYearsAreRefusedWhenWritten) {
  struct Case {
    std::int64_t seconds;
    bool writable;
  };
  const Case cases[] = {
      {-62167219200, true},      // 0000-01-01T00:00:00Z
      {-62167219201, false},     // the second before
      {253402300799, true},      // 9999-12-31T23:59:59Z
      {253402300800, false},     // 10000-01-01T00:00:00Z
      {INT64_MAX / 2, false},
  };
  for (const auto& c : cases) {
    Event e = call_event(nlohmann::json::object());
    e.timestamp = core::Timestamp{c.seconds, 0};
    std::string line;
    auto written = e.write_json(line);
    EXPECT_EQ(written.has_value(), c.writable) << c.seconds;
    if (written) {
      auto back = core::event_log::parse_event_line(line, "log.jsonl", 1);
      ASSERT_TRUE(back.has_value()) << line;
      EXPECT_EQ(back->timestamp, e.timestamp);
    } else {
      EXPECT_TRUE(line.empty());
      EXPECT_NE(written.error().message.find("outside the years 0000-9999"), std::string::npos);
    }
  }
}

}  // namespace
