// Fuzz harness of the unified-diff reader and the hunk applier. The reader: any text either
// fails with a message or gives file sections whose hunk lines hold no line feed, whose line
// counts stay within what the text holds, and whose paths hold no line feed either.
// The applier: when the input holds a line "=====", the text before it is a file's content
// and the rest the diff; each hunk either fails with its message or changes the line count by
// exactly what it adds minus what it removes, and the text written reads back into lines that
// write the same text.
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "tools/files/unified_diff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::tools::files;
  using quorvane::fuzz::require;
  std::string_view input = quorvane::fuzz::as_text(data, size);
  std::string_view text = input;
  std::optional<std::string> content;
  if (auto sep = input.find("\n=====\n"); sep != std::string_view::npos) {
    content = std::string(input.substr(0, sep + 1));
    text = input.substr(sep + 7);
  }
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
  if (!content) return 0;

  const std::string_view eol = content->find("\r\n") != std::string::npos ? "\r\n" : "\n";
  auto lines = split_patch_lines(*content);
  std::int64_t delta = 0;
  std::size_t number = 0;
  for (const auto& hunk : files->front().hunks) {
    std::int64_t adds = 0, dels = 0;
    for (const auto& line : hunk.lines) {
      adds += line.kind == HunkLineKind::Add;
      dels += line.kind == HunkLineKind::Delete;
    }
    const auto before = static_cast<std::int64_t>(lines.size());
    const std::int64_t before_delta = delta;
    auto applied = apply_hunk(lines, hunk, ++number, delta, eol);
    if (!applied) {
      require(!applied.error().empty(), "a hunk that does not apply has no message");
      require(static_cast<std::int64_t>(lines.size()) == before, "a hunk that does not apply changed the lines");
      break;
    }
    require(static_cast<std::int64_t>(lines.size()) == before + adds - dels, "a hunk changed the line count by the wrong amount");
    require(delta == before_delta + adds - dels, "the line offset does not follow the hunk");
    for (const auto& line : lines) require(line.text.find('\n') == std::string::npos, "a patched line holds a line feed", line.text);
  }
  // What is written reads back into lines that write the same text again.
  std::string joined = join_patch_lines(lines, eol);
  require(join_patch_lines(split_patch_lines(joined), eol) == joined, "the patched text does not read back as written", joined);
  return 0;
}
