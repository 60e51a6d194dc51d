// Fuzz harness of the unified-diff reader: any text either fails with a message or gives file
// sections whose hunk lines hold no line feed, whose line counts stay within what the text
// holds, and whose paths hold no line feed either.
#include <string>

#include "fuzz_check.hpp"
#include "tools/files/unified_diff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::tools::files;
  using quorvane::fuzz::require;
  std::string_view text = quorvane::fuzz::as_text(data, size);
  auto files = parse_unified_diff(text);
  if (!files) {
    require(!files.error().empty(), "a refused diff has no message");
    return 0;
  }
  require(!files->empty(), "an accepted diff has no file section");
  std::size_t total_lines = 0;
  for (const auto& file : *files) {
    for (const auto* path : {&file.old_path, &file.new_path})
      if (*path) require(path->value().find('\n') == std::string::npos, "a header path holds a line feed", **path);
    for (const auto& hunk : file.hunks) {
      total_lines += hunk.lines.size();
      for (const auto& line : hunk.lines) {
        require(line.text.find('\n') == std::string::npos, "a hunk line holds a line feed", line.text);
      }
    }
  }
  std::size_t text_lines = 0;
  for (char c : text) text_lines += c == '\n';
  require(total_lines <= text_lines + 1, "more hunk lines than the text has lines");
  return 0;
}
