// web-search: the three back ends (Serper, Brave, the DuckDuckGo HTML page) with their key
// resolution, one request per search, the hit extraction, the domain filters, and the tool
// handler that turns the outcome into the model's text, metadata and render tree.
#include <cstdlib>

#include <fmt/format.h>

#include "base/terminal_text.hpp"
#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"
#include "core/tool_result.hpp"
#include "core/tool_ui/ui_node.hpp"
#include "ext/web_tools/internal.hpp"
#include "extensions/extension.hpp"
#include "extensions/tool_arguments.hpp"
#include "support/async/blocking.hpp"

// The arguments of `web-search`: exactly these keys, `query` required.
namespace quorvane::core::json {

// Maps the tool's JSON arguments to WebSearchArgs, then carries a search from those arguments to a
// tool result. handle_web_search reads the arguments, copies the search settings under the state's
// lock and runs run_search_provider_now on a blocking thread. That function chooses the back end,
// builds one TransferRequest, sends it through http_transfer, and turns the answer into hits that
// the domain filters reduce. A stop flag shared by the coroutine and the worker links the two, so
// dropping the coroutine ends the transfer. Search failures travel as WebSearchError and end up as
// the text of a tool result.
template <>
struct Record<ext::web_tools::WebSearchArgs> {
  using A = ext::web_tools::WebSearchArgs;
  static constexpr std::string_view name = "WebSearchArgs";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields =
      std::make_tuple(field("query", &A::query), field("maxResults", &A::max_results),
                      field("allowedDomains", &A::allowed_domains), field("blockedDomains", &A::blocked_domains));
};

}  // namespace quorvane::core::json

namespace quorvane::ext::web_tools {

using core::tool_ui::UiNode;
using core::tool_ui::UiTone;
using nlohmann::json;

namespace {

constexpr std::size_t kMinQueryChars = 2;
// Upper bound for a requested and for a configured result count alike.
constexpr std::uint64_t kMaxResults = 20;
constexpr long kSearchMaxRedirects = 5;
// A search answer is a page of hits; anything far beyond that is not one.
constexpr std::uint64_t kMaxSearchBodyBytes = 16 * 1024 * 1024;
constexpr std::string_view kSearchUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

// The loopback base that replaces the endpoints' origin in tests, when it is one.
std::optional<std::string> test_search_base() {
  const char* env = std::getenv("QUORVANE_TEST_WEB_SEARCH_BASE");
  if (!env || !*env) return std::nullopt;
  auto url = parse_url(env);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  if (url->host != "127.0.0.1" && url->host != "[::1]" && url->host != "localhost") return std::nullopt;
  std::string base = url->scheme + "://" + url->host;
  if (url->port) base += fmt::format(":{}", *url->port);
  return base;
}

// Header lines are built by joining a name and a key, so a CR or LF in the key would start a
// further header line, and a null would cut the line short when it is passed on as a C string.
bool valid_header_value(std::string_view v) {
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string_view provider_label(SearchProvider p) {
  switch (p) {
    case SearchProvider::serper: return "Serper";
    case SearchProvider::brave: return "Brave";
    default: return "DuckDuckGo";
  }
}

WebSearchError http_error(std::string text) { return {WebSearchError::Kind::Http, std::move(text)}; }

}  // namespace

// The meaning of detail depends on the kind: the provider's name for MissingApiKey, the reason for
// Http and Parse, and unused for the first two kinds.
std::string WebSearchError::to_string() const {
  switch (kind) {
    case Kind::QueryTooShort:
      return fmt::format("search query must be at least {} characters", kMinQueryChars);
    case Kind::ConflictingDomainFilters:
      return "cannot specify both allowedDomains and blockedDomains";
    case Kind::MissingApiKey:
      return fmt::format("search provider `{}` requires an API key in extension config", detail);
    case Kind::Http:
      return "HTTP request failed: " + detail;
    case Kind::Parse:
      return "failed to parse search response: " + detail;
  }
  return detail;
}

std::string search_endpoint(SearchProvider provider) {
  std::optional<std::string> base = test_search_base();
  switch (provider) {
    case SearchProvider::serper:
      return base.value_or("https://google.serper.dev") + "/search";
    case SearchProvider::brave:
      return base.value_or("https://api.search.brave.com") + "/res/v1/web/search";
    default:
      return base.value_or("https://html.duckduckgo.com") + "/html/";
  }
}

std::optional<std::string> resolve_search_api_key(const std::optional<std::string>& key,
                                                  const std::optional<std::string>& env_name) {
  // A configured key wins over the environment variable, but a blank one counts as absent and
  // falls through to it. Trimming serves only this test: the key is returned with its spaces as
  // written.
  if (key && !trim_unicode(*key).empty()) return *key;
  if (env_name) {
    const char* value = std::getenv(env_name->c_str());
    // Decoding replaces invalid UTF-8, so the comparison with the original holds only for a value
    // that was valid; another value is treated as no key.
    if (value && decode_utf8_lossy(value) == value && !trim_unicode(value).empty()) return std::string(value);
  }
  return std::nullopt;
}

bool url_matches_domains(std::string_view url_text, const std::vector<std::string>& domains) {
  auto url = parse_url(url_text);
  // A URL that does not parse or has no host matches no domain, so an allow list drops such a hit
  // and a block list keeps it.
  if (!url || !url->has_host || url->host.empty()) return false;
  std::string host = ascii_lower(url->host);
  for (const auto& d : domains) {
    std::string domain = ascii_lower(trim_unicode(d));
    // The added dot makes the match end at a label boundary: for "example.com", the host
    // "docs.example.com" matches and "badexample.com" does not.
    if (host == domain || (host.size() > domain.size() + 1 && host.ends_with("." + domain))) return true;
  }
  return false;
}

// Encodes byte by byte, so "a b&é" becomes "a+b%26%C3%A9". A literal plus sign becomes %2B, which
// keeps it distinct from an encoded space.
std::string form_encode_query(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // Where char is signed, bytes above 127 are negative; the cast gives the 0 to 255 value that
    // the two hex digits need.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::vector<SearchResult> collect_json_results(const json* value, std::string_view url_field,
                                               std::string_view snippet_field, std::size_t limit) {
  std::vector<SearchResult> out;
  // A null pointer is how the caller passes on that the answer lacks the expected member; it gives
  // no hits rather than an error.
  if (!value || !value->is_array()) return out;
  for (const auto& item : *value) {
    // The limit counts accepted hits. Items skipped below for a missing title or an unusable URL
    // use up none of it, so later items can take their place.
    if (out.size() >= limit) break;
    if (!item.is_object()) continue;
    auto title = item.find("title");
    auto url = item.find(std::string(url_field));
    if (title == item.end() || !title->is_string() || url == item.end() || !url->is_string()) continue;
    std::string u = clean_hit_text(url->get_ref<const std::string&>());
    if (u.empty()) continue;
    auto snippet = item.find(std::string(snippet_field));
    // A missing or non-string snippet does not cost the hit; it just leaves the snippet empty.
    std::string s = snippet != item.end() && snippet->is_string() ? clean_hit_text(snippet->get_ref<const std::string&>()) : "";
    out.push_back({clean_hit_text(title->get_ref<const std::string&>()), std::move(u), std::move(s)});
  }
  return out;
}

// Checks the arguments before any network work, and blocks its thread until the transfer ends.
// Both domain filters act on the hits after extraction and are not sent to the back end.
std::expected<SearchOutcome, WebSearchError> run_search_provider_now(const WebSearchArgs& args,
                                                                     const SearchConfig& config,
                                                                     const std::shared_ptr<std::atomic<bool>>& stop) {
  auto start = std::chrono::steady_clock::now();
  std::string query = trim_unicode(args.query);
  // Counts characters, not bytes: a lone "é" is two bytes of UTF-8 but one character, and is
  // refused.
  if (char_count(query) < kMinQueryChars) return std::unexpected(WebSearchError{WebSearchError::Kind::QueryTooShort, {}});
  // An empty list counts as no filter, so it neither conflicts with the other list nor removes
  // every hit.
  bool allowed = args.allowed_domains && !args.allowed_domains->empty();
  bool blocked = args.blocked_domains && !args.blocked_domains->empty();
  if (allowed && blocked) return std::unexpected(WebSearchError{WebSearchError::Kind::ConflictingDomainFilters, {}});
  std::uint64_t limit = args.max_results.value_or(config.default_max_results);
  // The default from the configuration is clamped too: 0 becomes 1 and 50 becomes 20.
  limit = std::clamp<std::uint64_t>(limit, 1, kMaxResults);

  SearchProvider provider = config.provider;
  // Without a usable key the search falls back to DuckDuckGo, which needs none, instead of
  // failing. The choice has to be settled before the endpoint, request format and answer parser
  // are picked from it.
  if (provider == SearchProvider::brave && !resolve_search_api_key(config.brave_api_key, config.brave_api_key_env)) {
    provider = SearchProvider::duckduckgo;
  }
  if (provider == SearchProvider::serper &&
      !resolve_search_api_key(config.serper_api_key, config.serper_api_key_env)) {
    provider = SearchProvider::duckduckgo;
  }

  std::optional<std::string> base = test_search_base();
  TransferRequest request;
  request.user_agent = std::string(kSearchUserAgent);
  request.timeout_secs = config.request_timeout_secs == 0 ? 1 : config.request_timeout_secs;
  request.max_redirects = kSearchMaxRedirects;
  request.max_body_bytes = kMaxSearchBodyBytes;
  // Plain http is admitted only while a loopback base is in force; the built-in endpoints are
  // https.
  request.allow_plain_http = base.has_value();
  request.stop = stop;
  request.url = search_endpoint(provider);
  if (provider == SearchProvider::serper) {
    auto key = resolve_search_api_key(config.serper_api_key, config.serper_api_key_env);
    if (!key) return std::unexpected(WebSearchError{WebSearchError::Kind::MissingApiKey, "serper"});
    if (!valid_header_value(*key)) return std::unexpected(http_error("invalid header value for X-API-KEY"));
    request.method = "POST";
    request.headers = {"X-API-KEY: " + *key, "Content-Type: application/json"};
    request.body = json{{"num", limit}, {"q", query}}.dump();
  } else if (provider == SearchProvider::brave) {
    auto key = resolve_search_api_key(config.brave_api_key, config.brave_api_key_env);
    if (!key) return std::unexpected(WebSearchError{WebSearchError::Kind::MissingApiKey, "brave"});
    if (!valid_header_value(*key)) return std::unexpected(http_error("invalid header value for X-Subscription-Token"));
    request.method = "GET";
    request.url += fmt::format("?q={}&count={}", form_encode_query(query), limit);
    request.headers = {"X-Subscription-Token: " + *key};
  } else {
    request.method = "POST";
    request.headers = {"content-type: application/x-www-form-urlencoded"};
    // The form carries no result count; the limit is applied when the page's hits are extracted.
    request.body = "q=" + form_encode_query(query);
  }

  auto response = http_transfer(request);
  if (!response) return std::unexpected(http_error(response.error()));
  if (response->too_large) return std::unexpected(http_error("response body is too large"));
  // http_transfer reports success for any HTTP status, so error statuses have to be turned into
  // failures here.
  if (response->status < 200 || response->status > 299) {
    // The server's body becomes part of the error text, so it is decoded to valid UTF-8 and
    // stripped of terminal controls first.
    return std::unexpected(http_error(fmt::format("{} search returned HTTP {} {}: {}", provider_label(provider),
                                                  response->status, reason_phrase(response->status),
                                                  base::without_terminal_controls(decode_utf8_lossy(response->body)))));
  }

  std::vector<SearchResult> hits;
  if (provider == SearchProvider::duckduckgo) {
    hits = extract_duckduckgo_results(response->body, limit);
  } else {
    // The project's reader bounds the nesting of what it builds.
    auto parsed = core::json::parse_free(response->body);
    if (!parsed) return std::unexpected(WebSearchError{WebSearchError::Kind::Parse, parsed.error().to_string()});
    json body = std::move(*parsed);
    json::json_pointer pointer(provider == SearchProvider::serper ? "/organic" : "/web/results");
    // contains is asked first because at throws on a missing path. The pointer refers into body,
    // which has to outlive the extraction below.
    const json* target = body.contains(pointer) ? &body.at(pointer) : nullptr;
    hits = provider == SearchProvider::serper ? collect_json_results(target, "link", "snippet", limit)
                                              : collect_json_results(target, "url", "description", limit);
  }

  // Filtering follows the limit, so fewer hits than asked for can remain: of 5 extracted hits with
  // 3 on allowed domains, 3 are returned.
  if (allowed) {
    std::erase_if(hits, [&](const SearchResult& r) { return !url_matches_domains(r.url, *args.allowed_domains); });
  } else if (blocked) {
    std::erase_if(hits, [&](const SearchResult& r) { return url_matches_domains(r.url, *args.blocked_domains); });
  }
  auto d = std::chrono::steady_clock::now() - start;
  std::uint64_t ms =
      d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  // The outcome carries the trimmed query, and its time covers the request, parsing and filtering
  // but not the wait for a worker thread.
  return SearchOutcome{std::move(query), std::move(hits), ms};
}

// ---------------------------------------------------------------------------------------

support::Awaitable<extensions::ExtResult<core::ToolResult>> handle_web_search(std::shared_ptr<WebToolsState> state,
                                                                              std::string tool_name, json arguments,
                                                                              std::optional<std::string> arguments_text) {
  // A wrong tool name or unreadable arguments give an extension error; a search that fails later
  // gives a tool result with its flag set to true.
  if (tool_name != "web-search") co_return std::unexpected(core::ExtensionError::not_found(tool_name));
  auto args = extensions::read_tool_arguments<WebSearchArgs>(arguments, arguments_text);
  if (!args) {
    co_return std::unexpected(
        core::ExtensionError::internal(fmt::format("invalid args for web-search: {}", args.error().to_string())));
  }
  // Taken now because args is moved into the job below, while the failure metadata still needs the
  // query.
  std::string query = trim_unicode(args->query);
  SearchConfig config;
  {
    // The scope releases the lock before the co_await, so a slow search does not hold up a writer
    // of the state, and the lock is not carried across a suspension.
    std::shared_lock lock(state->lock);
    config = state->config.search;
  }
  // A cancelled call stops its transfer at once rather than at the time-out.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The destructor runs when the coroutine frame is destroyed, even while it is suspended in the
  // co_await. After a normal finish it also sets the flag, with no effect because the job is over.
  // The release store pairs with the acquire load in on_progress.
  struct StopWhenDropped {
    std::shared_ptr<std::atomic<bool>> flag;
    ~StopWhenDropped() { flag->store(true, std::memory_order_release); }
  } stop_when_dropped{stop};
  // The job owns its arguments, settings and a share of the flag, since the worker may still be
  // running after the coroutine frame is gone.
  auto job = support::run_blocking(
      [args = std::move(*args), config, stop] { return run_search_provider_now(args, config, stop); });
  auto ran = co_await std::move(job);
  // A failure of the blocking job itself is folded into an Http error, so the code below has one
  // failure path.
  std::expected<SearchOutcome, WebSearchError> outcome =
      ran ? std::move(*ran) : std::unexpected(http_error(ran.error().message()));
  if (!outcome) {
    std::string text = outcome.error().to_string();
    // Built before the return because it copies text, which the next line moves away.
    std::map<std::string, json> metadata{{"error", text}, {"query", query}};
    co_return core::ToolResult::create(std::move(text), true, std::move(metadata));
  }
  const SearchOutcome& o = *outcome;
  std::string content;
  if (o.results.empty()) {
    content = fmt::format("No web results found for query `{}` ({}ms).", o.query, o.duration_ms);
  } else {
    content = fmt::format("Web search results for query: \"{}\" ({}ms)\n\n", o.query, o.duration_ms);
    for (const auto& hit : o.results) {
      content += fmt::format("- [{}]({})\n", hit.title, hit.url);
      if (!hit.snippet.empty()) content += fmt::format("  {}\n", hit.snippet);
    }
    content += "\nREMINDER: Include relevant sources in your final response using markdown hyperlinks.";
  }
  // The same hits go out in three forms: lines of text in content, objects with the snippet in the
  // metadata, and title with URL in the render tree.
  json results = json::array();
  std::vector<UiNode> items;
  for (const auto& hit : o.results) {
    results.push_back({{"snippet", hit.snippet}, {"title", hit.title}, {"url", hit.url}});
    items.push_back(UiNode::text(fmt::format("{}\n{}", hit.title, hit.url)));
  }
  UiNode tree = UiNode::box("Web Search", {UiNode::key_value({{"Query", o.query, UiTone::Default},
                                                              {"Results", std::to_string(o.results.size()), UiTone::Default},
                                                              {"Duration", fmt::format("{}ms", o.duration_ms), UiTone::Default}}),
                                           UiNode::list(true, std::move(items))});
  // The metadata takes over results, while the summary reads its count from the outcome, which
  // still holds the hits.
  std::map<std::string, json> metadata{
      {"durationMs", o.duration_ms},
      {"query", o.query},
      {"results", std::move(results)},
      {"ui_render", tree.to_json_value()},
      {"ui_summary", fmt::format("web-search · {} results · {}ms · {}", o.results.size(), o.duration_ms, o.query)}};
  co_return core::ToolResult::create(std::move(content), false, std::move(metadata));
}

}  // namespace quorvane::ext::web_tools
