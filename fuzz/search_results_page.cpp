// Fuzz harness of the hit extraction of a DuckDuckGo results page: for any page, at most the
// limit of hits, each with a title and a URL, every text within its bound and without
// terminal controls, in time proportional to the page's size.

#include "base/terminal_text.hpp"
#include "ext/web_tools/internal.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::ext::web_tools;
  using quorvane::fuzz::require;
  std::string_view page = quorvane::fuzz::as_text(data, size);
  double start = quorvane::fuzz::cpu_seconds();
  for (std::size_t limit : {std::size_t{1}, std::size_t{20}}) {
    auto hits = extract_duckduckgo_results(page, limit);
    require(hits.size() <= limit, "more hits than the limit");
    for (const auto& hit : hits) {
      require(!hit.title.empty() && !hit.url.empty(), "a hit without a title or a URL");
      for (const std::string* field : {&hit.title, &hit.url, &hit.snippet}) {
        require(field->size() <= kMaxHitTextBytes, "a hit's text past its bound");
        require(quorvane::base::without_terminal_controls(*field) == *field, "a hit's text holds terminal controls");
      }
    }
  }
  double seconds = quorvane::fuzz::cpu_seconds() - start;
  require(seconds < quorvane::fuzz::linear_time_budget(size), "the page took too long");
  return 0;
}
