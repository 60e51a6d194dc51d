// What the web tools cost: HTML to text of a 10 MiB page (the largest body fetch-url
// accepts) and of a DuckDuckGo results page, the hit extraction of that page, and a 1 MiB
// fetch-url call from the loopback TLS fake (validation, TLS, body limit, conversion,
// cache insertion; no small model) next to the `curl` program fetching the same URL (its
// figure includes starting the process).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/tool_result.hpp"
#include "ext/web_tools/internal.hpp"
#include "support/async/runtime.hpp"
#include "testing/temp_dir.hpp"
#include "testing/web_fake_server.hpp"

namespace {

using namespace quorvane;
using namespace quorvane::ext::web_tools;

// Appends whole sections until the length reaches `target`, so the page ends up larger than asked
// by at most part of one section plus the closing tags; a target of 0 gives a page with no
// sections.
std::string big_page(std::size_t target) {
  std::string html = "<html><head><title>t</title><script>var a = 1;</script></head><body>";
  int n = 0;
  while (html.size() < target) {
    // `{0}` uses one argument three times, so `n++` runs once per section and the heading, link
    // and code of a section share its number.
    html += fmt::format(
        "<h2>Section {0}</h2><p>Some <em>emphasised</em> text with a <a href='/l{0}'>link</a> and "
        "<code>code_{0}()</code>, followed by a longer sentence that wraps across the line width of the renderer "
        "so that the wrapping path is exercised as well.</p><ul><li>item one</li><li>item <b>two</b></li></ul>"
        "<table><tr><td>a</td><td>b</td></tr></table>",
        n++);
  }
  return html + "</body></html>";
}

// Numbers the results from 0 to `results - 1`, which gives each its own host, title and snippet.
std::string ddg_page(int results) {
  std::string html = "<html><body><div id='links' class='results'>";
  for (int i = 0; i < results; ++i) {
    html += fmt::format(
        "<div class='result results_links results_links_deep web-result'><div class='links_main links_deep "
        "result__body'><h2 class='result__title'><a rel='nofollow' class='result__a' "
        "href='https://example{0}.com/page'>Result <b>title</b> {0}</a></h2><div class='result__extras'>"
        "<span class='result__url'>example{0}.com/page</span></div><a class='result__snippet' "
        "href='https://example{0}.com/page'>A snippet of the result with <b>highlighted</b> words {0}.</a>"
        "</div></div>",
        i);
  }
  return html + "</div></body></html>";
}

void BM_HtmlToText10MiB(benchmark::State& state) {
  std::string html = big_page(10 * 1024 * 1024);
  // The page is built before the loop, so only the conversion is timed.
  for (auto _ : state) benchmark::DoNotOptimize(html_to_text(html, 120));
  // Bytes over the whole run: 5 iterations count five times the page's real size, which is
  // slightly above 10 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HtmlToText10MiB)->Unit(benchmark::kMillisecond);

void BM_DuckDuckGoPageToText(benchmark::State& state) {
  std::string html = ddg_page(30);
  for (auto _ : state) benchmark::DoNotOptimize(html_to_text(html, 120));
  state.SetLabel(fmt::format("{} bytes", html.size()));
}
BENCHMARK(BM_DuckDuckGoPageToText)->Unit(benchmark::kMicrosecond);

void BM_DuckDuckGoExtraction(benchmark::State& state) {
  std::string html = ddg_page(30);
  for (auto _ : state) benchmark::DoNotOptimize(extract_duckduckgo_results(html, 20));
}
BENCHMARK(BM_DuckDuckGoExtraction)->Unit(benchmark::kMicrosecond);

// Members are initialised in the order they are declared, not the order of the initialiser list.
// `server` must come before `loopback` and `url`, which ask it for its port, and after `body`,
// which its handler reads; destruction in reverse keeps `body` alive until the server is gone. The
// handler holds `this`, so an instance must stay where it was built.
struct TlsPage {
  TlsPage()
      : server(true, [this](const testing::WebRequest&) {
          return testing::WebResponse{200, {{"Content-Type", "text/plain"}}, body};
        }),
        loopback("QUORVANE_TEST_WEB_LOOPBACK", fmt::format("fetch.quorvane.test:{}", server.port())),
        ca("QUORVANE_TEST_WEB_CA", testing::WebFakeServer::ca_file().string()),
        url(fmt::format("https://fetch.quorvane.test:{}/page", server.port())) {}
  std::string body = std::string(1024 * 1024, 'x');
  testing::WebFakeServer server;
  testing::ScopedEnv loopback;
  testing::ScopedEnv ca;
  std::string url;
};

void BM_FetchUrl1MiB(benchmark::State& state) {
  TlsPage page;
  // Created once outside the loop, so starting its threads is not part of the figure.
  support::Runtime runtime{2};
  for (auto _ : state) {
    // Each iteration gets a new cache; with a shared one, later fetches of the same URL could be
    // answered without touching the server.
    FetchSnapshot snapshot{FetchConfig{}, make_cache(FetchConfig{}), nullptr};
    auto result = runtime.block_on(run_fetch_url(page.url, "p", snapshot, default_hop_sender()));
    if (result.is_error) state.SkipWithError(result.content.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.body.size()));
}
BENCHMARK(BM_FetchUrl1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlProgram1MiB(benchmark::State& state) {
  TlsPage page;
  std::string command =
      fmt::format("curl -s -o /dev/null --cacert '{}' --resolve fetch.quorvane.test:{}:127.0.0.1 '{}'",
                  testing::WebFakeServer::ca_file().string(), page.server.port(), page.url);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.body.size()));
}
// Wall clock, because curl's work is in a child process that this thread's CPU time leaves out.
BENCHMARK(BM_CurlProgram1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Defines `main`, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
