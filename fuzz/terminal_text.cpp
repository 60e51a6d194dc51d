// Fuzz harness of the terminal front end's text layer, the part that takes text from the
// model, tools and the terminal itself:
// - the cleaner's output is valid UTF-8 with no control but "\n" and "\t", and cleaning it
//   again changes nothing;
// - grapheme clusters cover the text exactly, and their widths add up to its width;
// - wrapping at any width keeps every byte, and only a single cluster wider than the width
//   makes a line pass it;
// - Markdown rendering gives at most a bounded number of lines per input line and column;
// - the input parser gives the same events whether the bytes come whole or one by one.
//
// Input: the first byte picks the wrap width (1 to 64 columns); the rest is the text.
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "cli/tui/input.hpp"
#include "cli/tui/style.hpp"
#include "cli/tui/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::fuzz;
  using namespace quorvane::cli::tui;
  if (size == 0 || size > 65536) return 0;
  const std::size_t width = 1 + data[0] % 64;
  std::string_view text = as_text(data + 1, size - 1);
  double started = cpu_seconds();

  std::string clean = clean_terminal_text(text);
  for (std::size_t i = 0; i < clean.size();) {
    auto c = quorvane::base::utf8_decode(clean, i);
    require(c.valid, "cleaned text is not valid UTF-8", text, clean);
    char32_t cp = c.code_point;
    require(!((cp < 0x20 && cp != '\n' && cp != '\t') || (cp >= 0x7F && cp <= 0x9F)), "cleaned text holds a control",
            text, clean);
    i += c.length;
  }
  require(is_terminal_clean(clean), "cleaned text is not clean", text, clean);
  require(clean_terminal_text(clean) == clean, "cleaning twice changes the text", text, clean);

  std::string joined;
  std::size_t columns = 0;
  for (const auto& g : graphemes(clean)) {
    require(!g.bytes.empty() && g.chars > 0, "an empty cluster", clean);
    joined.append(g.bytes);
    columns += g.width;
  }
  require(joined == clean, "clusters do not cover the text", clean, joined);
  require(columns == text_width(clean), "cluster widths do not add up to the width", clean);

  auto wrapped = wrap_plain(clean, width);
  std::string rewrapped;
  for (const auto& line : wrapped.lines) {
    auto clusters = graphemes(line);
    std::size_t w = 0;
    for (const auto& g : clusters) w += g.width;
    require(w <= width || clusters.size() == 1, "a wrapped line passes the width with room to break", line);
    rewrapped += line;
  }
  std::string without_breaks;
  for (char c : clean)
    if (c != '\n') without_breaks += c;
  require(rewrapped == without_breaks, "wrapping lost or added bytes", clean, rewrapped);

  std::vector<StyledLine> rendered;
  MarkdownStyles styles;
  render_markdown_spans(clean, rendered, width, "  ", styles);
  std::size_t source_lines = 1;
  for (char c : clean) source_lines += c == '\n';
  require(rendered.size() <= 2 * source_lines + 2 * clean.size() + 2, "Markdown gave more lines than its text can fill");

  InputParser whole, split;
  std::vector<TuiEvent> at_once, byte_by_byte;
  auto now = Clock::now();
  whole.feed(text, now, at_once);
  for (char c : text) split.feed(std::string_view(&c, 1), now, byte_by_byte);
  require(at_once.size() == byte_by_byte.size(), "the parser depends on how bytes arrive", text);
  for (std::size_t i = 0; i < at_once.size(); ++i) {
    require(at_once[i].kind == byte_by_byte[i].kind && at_once[i].key == byte_by_byte[i].key &&
                at_once[i].text == byte_by_byte[i].text,
            "the parser depends on how bytes arrive", text);
  }
  require(cpu_seconds() - started < linear_time_budget(size), "the text layer took too long", text.substr(0, 200));
  return 0;
}
