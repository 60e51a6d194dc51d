// Fuzz harness of the ignore-file parser: any text parses, and the last matching rule of a
// file decides — the file's verdict for a path is that of its last line that, read as a file
// of its own, has a verdict for the path.
//
// Input: the ignore file, then a line "%%", then one path per line ("/" at the end: a directory).
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "tools/files/ignore_rules.hpp"

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::tools::files;
  using quorvane::fuzz::require;
  std::string_view text = quorvane::fuzz::as_text(data, size);
  if (text.size() > 8192) return 0;
  std::string_view rules_text = text;
  std::vector<std::string_view> paths;
  if (auto sep = text.find("\n%%\n"); sep != std::string_view::npos) {
    rules_text = text.substr(0, sep);
    paths = lines_of(text.substr(sep + 4));
  }
  std::vector<std::string> bad;
  IgnoreRules rules = IgnoreRules::parse(rules_text, &bad);

  auto lines = lines_of(rules_text);
  std::vector<IgnoreRules> single;
  single.reserve(lines.size());
  for (auto line : lines) single.push_back(IgnoreRules::parse(line));
  paths.push_back("a");
  paths.push_back("a/b/");
  for (auto path : paths) {
    bool is_dir = path.ends_with('/') && path.size() > 1;
    if (is_dir) path.remove_suffix(1);
    IgnoreVerdict expected = IgnoreVerdict::None;
    for (auto it = single.rbegin(); it != single.rend(); ++it) {
      expected = it->check(path, is_dir);
      if (expected != IgnoreVerdict::None) break;
    }
    require(rules.check(path, is_dir) == expected, "the file's verdict is not its last matching rule's", rules_text, path);
  }
  return 0;
}
