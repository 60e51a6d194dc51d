// Tests of the argument repair: which texts each step mends, which stay broken, which are
// reported as truncated, and the log events around a repair.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "log/log.hpp"
#include "session/pipeline/json_repair.hpp"

namespace pl = quorvane::session::pipeline;
namespace qlog = quorvane::log;
using nlohmann::json;

namespace {

/// Collects every record of one target.
class CaptureSink final : public qlog::Sink {
 public:
  bool enabled(qlog::Level, std::string_view) const override { return true; }
  void write(const qlog::Record& record) override {
    std::lock_guard lock(mutex);
    if (record.target == "quorvane_session::tool_json_repair") records.push_back(record);
  }
  std::mutex mutex;
  std::vector<qlog::Record> records;
};

struct SinkGuard {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<qlog::Sink> previous = qlog::set_sink(sink);
  ~SinkGuard() { qlog::set_sink(previous); }
};

std::string field(const qlog::Record& r, std::string_view name) {
  for (const auto& f : r.fields) {
    if (f.name == name) return f.value;
  }
  return "<absent>";
}

}  // namespace

TEST(ToolJsonRepair, RepairsOrFallsBack) {
  struct Case {
    std::string text;
    json expected;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {R"({"a":1})", json{{"a", 1}}, false},
      {"  [1,2]  ", json::array({1, 2}), false},
      {"42", json(42), false},
      {R"({"a":1},)", json{{"a", 1}}, false},
      // A comma before the closing brace is not the final character: no step mends it.
      {R"({"a":1,})", json::object(), false},
      {"{\"a\":\"x\ny\"}", json{{"a", "x\ny"}}, false},
      {"{\"a\":\"\x0b\"}", json{{"a", "\x0b"}}, false},
      {"{\"a\":\"\xc2\x85\"}", json{{"a", "\xc2\x85"}}, false},
      // Backslash followed by a raw line feed becomes the escape "\n".
      {"{\"a\":\"x\\\ny\"}", json{{"a", "x\ny"}}, false},
      {R"({"command":"ls -la)", json{{"command", "ls -la"}}, true},
      {R"({"paths":["a","b")", json{{"paths", {"a", "b"}}}, true},
      {R"({"a":[{"b":1)", json{{"a", json::array({json{{"b", 1}}})}}, true},
      {R"({"a":"x\)", json{{"a", "x"}}, true},
      {"{\"a\":\"x\ny", json{{"a", "x\ny"}}, true},
      {R"([{"a":1])", json::object(), false},
      {R"({"a":1} trailing words)", json::object(), false},
      {"", json::object(), false},
      {"   \n ", json::object(), false},
  };
  for (const auto& c : cases) {
    auto repaired = pl::repair_tool_json("shell", c.text);
    EXPECT_EQ(repaired.value, c.expected) << c.text;
    EXPECT_EQ(repaired.truncated, c.truncated) << c.text;
  }
  // Only a text read as it stands goes on beside the value (readers that refuse a repeated
  // key read it); a mended text would not read as the value does.
  EXPECT_TRUE(pl::repair_tool_json("x", R"({"a":1,"a":2})").as_sent);
  for (const char* mended : {R"({"a":1},)", "{\"a\":\"x\ny\"}", R"({"command":"ls -la)", ""}) {
    EXPECT_FALSE(pl::repair_tool_json("x", mended).as_sent) << mended;
  }
}

// Arguments are free values: nested up to the free-value limit they are read, deeper ones
// (complete, cut off or needing a repair) are reported and read as the empty object.
TEST(ToolJsonRepair, DepthIsHeldToTheFreeValueLimit) {
  auto nested = [](int levels, bool closed) {
    std::string text = std::string(static_cast<std::size_t>(levels), '[') + "1";
    if (closed) text += std::string(static_cast<std::size_t>(levels), ']');
    return text;
  };
  const int limit = quorvane::core::json::kMaxFreeValueDepth;
  auto at_limit = pl::repair_tool_json("x", nested(limit, true));
  EXPECT_FALSE(at_limit.too_deep);
  EXPECT_TRUE(at_limit.value.is_array());
  EXPECT_TRUE(pl::repair_tool_json("x", nested(limit, false)).truncated);
  for (int levels : {limit + 1, 127, 128, 129, 5000}) {
    for (bool closed : {true, false}) {
      auto repaired = pl::repair_tool_json("x", nested(levels, closed));
      EXPECT_TRUE(repaired.too_deep) << levels << closed;
      EXPECT_EQ(repaired.value, json::object()) << levels << closed;
    }
  }
  auto comma = pl::repair_tool_json("x", R"({"a":)" + nested(limit + 5, true) + "},");
  EXPECT_TRUE(comma.too_deep);
}

TEST(ToolJsonRepair, EscapesAndClosesLikeTheSteps) {
  EXPECT_EQ(pl::escape_control_chars("\"\x0b\"").first, "\"\\u000b\"");
  EXPECT_EQ(pl::escape_control_chars("\"\xc2\x85\"").first, "\"\\u0085\"");
  // Control characters between tokens stay as they are.
  auto outside = pl::escape_control_chars("{\n\"a\":1}");
  EXPECT_FALSE(outside.second);
  EXPECT_EQ(outside.first, "{\n\"a\":1}");
  EXPECT_EQ(pl::close_truncated_json(R"({"a":[{)"), R"({"a":[{}]})");
  EXPECT_EQ(pl::close_truncated_json(R"({"a":"x\)"), R"({"a":"x"})");
  EXPECT_EQ(pl::close_truncated_json(R"([{"a":1]])"), R"([{"a":1]]}])");
  EXPECT_EQ(pl::close_truncated_json(""), "");
}

TEST(ToolJsonRepair, LogsOneWarningThenOneOutcome) {
  SinkGuard guard;
  (void)pl::repair_tool_json("shell", R"({"a":1})");
  EXPECT_TRUE(guard.sink->records.empty());

  (void)pl::repair_tool_json("shell", R"({"a":1},)");
  ASSERT_EQ(guard.sink->records.size(), 2u);
  EXPECT_EQ(guard.sink->records[0].level, qlog::Level::warn);
  EXPECT_EQ(guard.sink->records[0].message, "Failed to parse tool call arguments, attempting repair");
  EXPECT_EQ(field(guard.sink->records[0], "arguments_len"), "8");
  EXPECT_EQ(guard.sink->records[1].message, "Successfully repaired JSON by removing trailing comma");

  guard.sink->records.clear();
  // 300 three-byte characters: the previews hold 200 and 300 whole characters.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\xe2\x82\xac";
  (void)pl::repair_tool_json("shell", text);
  ASSERT_EQ(guard.sink->records.size(), 2u);
  EXPECT_EQ(field(guard.sink->records[0], "arguments_preview"), text.substr(0, 600));
  EXPECT_EQ(guard.sink->records[1].level, qlog::Level::error);
  EXPECT_EQ(guard.sink->records[1].message, "All JSON repair attempts failed, using empty object");
  EXPECT_EQ(field(guard.sink->records[1], "arguments_preview"), text);
}
