// Fuzz harness of the session log's line reader: a line read as an event is written in a
// form that reads back, and that form writes again to exactly the same text.
#include <string>

#include "core/event.hpp"
#include "core/event_line.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  std::string_view line = fuzz::as_text(data, size);
  const std::filesystem::path path = "fuzz/events.jsonl";
  auto event = core::event_log::parse_event_line(line, path, 1);
  if (!event) return 0;
  std::string written;
  if (!event->write_json(written)) return 0;  // refused as a whole (reserved key, too deep, no text form)
  auto again = core::event_log::parse_event_line(written, path, 1);
  fuzz::require(again.has_value(), "written event line does not read back", written,
                again ? "" : again.error().to_string());
  std::string rewritten;
  fuzz::require(again->write_json(rewritten).has_value(), "event read back from a written line is refused", written);
  fuzz::require(rewritten == written, "event line changes when read and written again", written, rewritten);
  return 0;
}
