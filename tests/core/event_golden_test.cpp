// The golden session log: one line per payload kind (and the variants of the nested unions),
// each read with the log line reader and written back byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "core/event.hpp"
#include "core/event_line.hpp"
#include "testing/temp_dir.hpp"

namespace {

using quorvane::core::Event;
using quorvane::core::payload_tag;

TEST(EventGolden, EveryKindReadsAndWritesBackByteForByte) {
  const std::string path = quorvane::testing::data_dir() + "/core/events_golden.jsonl";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string line;
  std::size_t number = 0;
  std::set<std::string> tags;
  while (std::getline(in, line)) {
    ++number;
    auto event = quorvane::core::event_log::parse_event_line(line, path, number);
    ASSERT_TRUE(event) << number << ": " << event.error().to_string();
    std::string out;
    ASSERT_TRUE(event->write_json(out));
    EXPECT_EQ(out, line) << "line " << number;
    tags.insert(std::string(payload_tag(event->payload)));
    // The value form holds the same keys and values.
    auto value = Event::list_to_json_value({*event});
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)[0], nlohmann::json::parse(line)) << "line " << number;
  }
  EXPECT_EQ(tags.size(), 37u);
}

}  // namespace
