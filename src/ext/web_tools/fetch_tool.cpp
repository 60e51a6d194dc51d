// The fetch-url tool: its arguments, the call pipeline (validation, cache, fetch on the
// blocking pool, digest) and the result with its metadata and render tree.
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "core/tool_result.hpp"
#include "core/tool_ui/ui_node.hpp"
#include "ext/web_tools/internal.hpp"
#include "extensions/extension.hpp"
#include "extensions/tool_arguments.hpp"
#include "support/async/blocking.hpp"

namespace quorvane::ext::web_tools {
namespace {

// The arguments of `fetch-url`: exactly these two keys, both required.
struct FetchUrlArgs {
  std::string url;
  std::string prompt;
};

}  // namespace
}  // namespace quorvane::ext::web_tools

namespace quorvane::core::json {

// Lets `read_tool_arguments<FetchUrlArgs>` in handle_fetch_url map the JSON keys to the members. A
// specialization must be declared in a namespace that encloses its template, so the web_tools
// namespace is closed before this and opened again after it.
template <>
struct Record<ext::web_tools::FetchUrlArgs> {
  using A = ext::web_tools::FetchUrlArgs;
  static constexpr std::string_view name = "FetchUrlArgs";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(field("url", &A::url), field("prompt", &A::prompt));
};

}  // namespace quorvane::core::json

namespace quorvane::ext::web_tools {

using core::tool_ui::UiNode;
using core::tool_ui::UiTone;
using nlohmann::json;

namespace {

// The render tree shows the digest's text up to this many bytes: the whole text is the
// result's content (which the session stores apart once it is large), and a page's text
// would otherwise make every event that carries the metadata as large as the page.
constexpr std::size_t kMaxRenderTextBytes = 50000;

// The limit applies to the page text alone: a cut text comes out a little longer than
// kMaxRenderTextBytes, because the marker line is added after the prefix. The cut goes through
// utf8_prefix rather than substr so that it does not split a multi-byte character.
std::string render_text(std::string_view text) {
  if (text.size() <= kMaxRenderTextBytes) return std::string(text);
  return std::string(base::utf8_prefix(text, kMaxRenderTextBytes)) + "\n[…cut: the whole text is in the result]";
}

// Whole milliseconds, rounded down: 1999 microseconds give 1. A span of zero or less gives 0, so
// the cast to an unsigned type cannot wrap to a huge number.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Sets the stop flag when the call's frame goes away (the call was cancelled).
struct StopOnDrop {
  // Shared, not a plain member: the blocking job holds its own reference, so it can still read the
  // flag after the coroutine frame with this object is gone.
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  StopOnDrop() = default;
  StopOnDrop(const StopOnDrop&) = delete;
  StopOnDrop& operator=(const StopOnDrop&) = delete;
  // Runs on the normal way out too, but by then the awaited job has ended and the store has no
  // effect on it.
  ~StopOnDrop() { flag->store(true, std::memory_order_release); }
};

// The message is both the result's text and its "error" entry. The map copies it first; only then
// is it moved into the result, and swapping the two lines would leave the metadata with a
// moved-from string.
core::ToolResult error_result(const FetchError& error, const std::string& url, const std::string& prompt) {
  std::string text = error.to_string();
  std::map<std::string, json> metadata{{"error", text}, {"prompt", prompt}, {"url", url}};
  return core::ToolResult::create(std::move(text), true, std::move(metadata));
}

}  // namespace

support::Awaitable<core::ToolResult> run_fetch_url(std::string url, std::string prompt, FetchSnapshot snapshot,
                                                   HopSender send) {
  // Taken before validation, so the reported duration also covers the cache lookup and, for a
  // fetched page, the digest.
  auto start = std::chrono::steady_clock::now();
  std::string url_trimmed = trim_unicode(url);
  std::string prompt_trimmed = trim_unicode(prompt);
  // Validation gets the URL as it was passed in. The trimmed copies serve only the metadata, here
  // and on the later error paths.
  auto validated = validate_fetch_url(url);
  if (!validated) co_return error_result(FetchError::validation_error(validated.error()), url_trimmed, prompt_trimmed);

  std::string final_url;
  std::string content_type;
  std::string text;
  std::uint64_t bytes = 0;
  std::uint16_t status = 0;
  bool cached = false;
  bool trusted = false;

  std::optional<CachedFetch> hit = snapshot.cache->get(validated->request_text);
  if (hit) {
    cached = true;
    // The cache is given no final URL by the `put` below, so a hit reports the request text in its
    // place.
    final_url = validated->request_text;
    content_type = hit->content_type;
    text = std::move(hit->content);
    bytes = hit->bytes;
    status = hit->status;
    trusted = is_trusted_doc_url(validated->request_url);
  } else {
    StopOnDrop stop;
    Url request_url = validated->request_url;
    FetchConfig config = snapshot.config;
    auto flag = stop.flag;
    // Everything is captured by value because the job runs on another thread and may outlive this
    // frame when the call is cancelled. A reference to a local would then dangle.
    auto job = support::run_blocking([request_url, config, send, flag] {
      return fetch_page_now(request_url, config, send, flag);
    });
    // The outcome has three layers: the outer error means the job itself did not run to its end,
    // the inner error is the fetch's own FetchError, and the value is either a RedirectNotice or a
    // FetchedPage.
    auto ran = co_await std::move(job);
    if (!ran) co_return error_result(FetchError::request(ran.error().message()), url_trimmed, prompt_trimmed);
    if (!*ran) co_return error_result(ran->error(), url_trimmed, prompt_trimmed);
    // A redirect notice ends the call as a success, without a digest. It is not put in the cache,
    // so the same request is sent out again next time.
    if (auto* notice = std::get_if<RedirectNotice>(&**ran)) {
      std::uint64_t ms = elapsed_ms(start);
      std::map<std::string, json> metadata{{"durationMs", ms},
                                           {"prompt", prompt_trimmed},
                                           {"redirectUrl", notice->redirect_url},
                                           {"statusCode", notice->status},
                                           {"url", url_trimmed}};
      co_return core::ToolResult::create(redirect_notice_text(*notice, prompt), false, std::move(metadata));
    }
    auto& page = std::get<FetchedPage>(**ran);
    // Must come before `page.text` is moved out below, or the cache would store an emptied text.
    snapshot.cache->put(validated->request_text, page.text, page.content_type, page.bytes, page.status);
    final_url = page.final_url;
    content_type = page.content_type;
    text = std::move(page.text);
    bytes = page.bytes;
    status = page.status;
    auto parsed = parse_url(final_url);
    trusted = parsed && is_trusted_doc_url(*parsed);
  }

  // Only `text` is moved in; the other values are copied because the content, the render tree and
  // the metadata below still read them.
  DigestInput input{prompt,        validated->url_text, final_url, content_type, std::move(text), bytes, status,
                    snapshot.config.max_output_chars, snapshot.small_model, trusted};
  auto digest = co_await assemble_fetch_output(std::move(input));
  if (!digest) co_return error_result(digest.error(), url_trimmed, prompt_trimmed);
  std::uint64_t ms = elapsed_ms(start);

  std::string content = fmt::format("Fetched `{}` (HTTP {})\nFinal URL: {}\nContent-Type: {}\nBytes: {}\nDuration: {}ms{}\n\n{}",
                                    validated->url_text, status, final_url, content_type, bytes, ms,
                                    cached ? " (cache hit)" : "", *digest);
  UiNode tree = UiNode::box(
      "Fetch URL",
      {UiNode::key_value({{"URL", final_url, UiTone::Default},
                          {"Status", std::to_string(status), status < 400 ? UiTone::Success : UiTone::Error},
                          {"Bytes", std::to_string(bytes), UiTone::Default},
                          {"Duration", fmt::format("{}ms", ms), UiTone::Default}}),
       UiNode::text(render_text(*digest), UiTone::Muted)});
  std::map<std::string, json> metadata{
      {"bytes", bytes},
      {"cached", cached},
      {"durationMs", ms},
      {"finalUrl", final_url},
      {"prompt", prompt_trimmed},
      {"statusCode", status},
      {"ui_render", tree.to_json_value()},
      {"ui_summary", fmt::format("fetch-url · HTTP {} · {} bytes · {}ms{}", status, bytes, ms, cached ? " · cache" : "")},
      {"url", validated->url_text}};
  co_return core::ToolResult::create(std::move(content), false, std::move(metadata));
}

support::Awaitable<extensions::ExtResult<core::ToolResult>> handle_fetch_url(std::shared_ptr<WebToolsState> state,
                                                                             std::string tool_name, json arguments,
                                                                             std::optional<std::string> arguments_text) {
  if (tool_name != "fetch-url") co_return std::unexpected(core::ExtensionError::not_found(tool_name));
  auto args = extensions::read_tool_arguments<FetchUrlArgs>(arguments, arguments_text);
  if (!args) {
    co_return std::unexpected(
        core::ExtensionError::internal(fmt::format("invalid args for fetch-url: {}", args.error().to_string())));
  }
  // The snapshot is taken in a scope of its own so that the lock is released before the co_await.
  // A coroutine may resume on another thread, and a shared lock has to be released by the thread
  // that took it.
  FetchSnapshot snapshot;
  {
    std::shared_lock lock(state->lock);
    snapshot = FetchSnapshot{state->config.fetch, state->cache, state->small_model};
  }
  auto result = co_await run_fetch_url(std::move(args->url), std::move(args->prompt), std::move(snapshot),
                                       default_hop_sender());
  co_return result;
}

}  // namespace quorvane::ext::web_tools
