// Fuzz harness of the HTML reader and the page renderer of fetch-url. For any page: the
// reader's events pair up, open elements nest at most one past the depth bound, and the
// events number at most twice the page's bytes; the rendered text is valid UTF-8 without
// terminal controls and at most twice the page's size plus 64 KiB (and its note); and the
// page costs time in proportion to its size (a generous budget that a parser quadratic in
// the nesting or exponential in the markup would exceed by far).
#include <string>

#include "base/terminal_text.hpp"
#include "base/utf8.hpp"
#include "ext/web_tools/html_reader.hpp"
#include "ext/web_tools/internal.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace quorvane::ext::web_tools;

class CheckingSink final : public html::Sink {
 public:
  void open(const html::Element& element) override {
    quorvane::fuzz::require(!element.name.empty() || element.tag != html::Tag::Other, "an element without a name");
    ++events;
    ++depth;
    quorvane::fuzz::require(depth <= html::kMaxOpenElements + 1, "open elements nest past the bound");
  }
  void close(html::Tag) override {
    quorvane::fuzz::require(depth > 0, "a close without its open");
    ++events;
    --depth;
  }
  void text(std::string_view t) override {
    quorvane::fuzz::require(!t.empty(), "an empty text event");
    ++events;
  }
  std::size_t events = 0;
  std::size_t depth = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvane::fuzz::require;
  std::string_view page = quorvane::fuzz::as_text(data, size);
  double start = quorvane::fuzz::cpu_seconds();

  CheckingSink sink;
  html::read(page, sink);
  require(sink.depth == 0, "elements left open at the end");
  require(sink.events <= 2 * size + 2, "more events than twice the page's bytes");

  std::string utf8 = decode_utf8_lossy(page);
  std::string text = html_to_text(utf8, 120);
  require(text.size() <= 2 * utf8.size() + 64 * 1024 + 128, "rendered text past its bound", page.substr(0, 200));
  require(quorvane::base::utf8_valid(text), "rendered text is not UTF-8");
  require(quorvane::base::without_terminal_controls(text) == text, "rendered text holds terminal controls");

  double seconds = quorvane::fuzz::cpu_seconds() - start;
  require(seconds < quorvane::fuzz::linear_time_budget(size), "the page took too long");
  return 0;
}
