// Fuzz harness of the front-matter parser: the split gives two slices that rebuild the text
// around a fence, and the YAML block is read as agent and skill definitions read it (the
// nesting checked first, then a map whose values become plain text) without crashing,
// hanging or overflowing the stack. A block the nesting check admits never reaches the YAML
// parser's own recursion limit, and reading it takes time in proportion to its size.
#include <string>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "fuzz_check.hpp"
#include "support/frontmatter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  using fuzz::require;
  std::string_view text = fuzz::as_text(data, size);
  auto split = support::frontmatter::split(text);
  if (!split) return 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  require(split->front_matter.data() == begin + 4, "front matter does not start after the opening fence");
  require(split->body.data() + split->body.size() == end, "body does not end where the text ends");
  std::size_t fence = static_cast<std::size_t>(split->body.data() - (split->front_matter.data() + split->front_matter.size()));
  std::string_view between(split->front_matter.data() + split->front_matter.size(), fence);
  require(between == "\n---\n" || between == "\n...\n" || between == "\n---" || between == "\n...",
          "front matter and body are not separated by a closing fence", between);

  if (auto deep = support::frontmatter::nesting_error(split->front_matter)) {
    require(deep->starts_with("YAML nests deeper than "), "a nesting error without its text", *deep);
    return 0;
  }
  double start = quorvane::fuzz::cpu_seconds();
  try {
    YAML::Node root = YAML::Load(std::string(split->front_matter));
    (void)support::frontmatter::scalar_text(root);
    if (root.IsMap()) {
      for (const auto& entry : root) {
        (void)support::frontmatter::scalar_text(entry.first);
        (void)support::frontmatter::scalar_text(entry.second);
        if (entry.second.IsSequence())
          for (const auto& item : entry.second) (void)support::frontmatter::scalar_text(item);
      }
    }
  } catch (const YAML::DeepRecursion&) {
    require(false, "the nesting check admitted a block the parser refuses as too deep");
  } catch (const YAML::Exception&) {
    // A malformed block is the definition's error, reported by its reader.
  }
  double seconds = quorvane::fuzz::cpu_seconds() - start;
  require(seconds < quorvane::fuzz::linear_time_budget(size), "reading the block took too long");
  return 0;
}
