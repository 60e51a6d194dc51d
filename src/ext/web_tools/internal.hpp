// What the parts of the web tools extension share: the configuration records and their
// strict reader, the page cache, the URL normaliser and its checks, the HTTP transfer on
// libcurl, the HTML-to-text renderer, the fetch and digest steps and the search back ends.
// Everything here but the two tool handlers is synchronous or a plain coroutine without
// locks; the handlers copy what they need from the shared state before any network work.
#pragma once

#include "extensions/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/async/awaitable.hpp"

namespace quorvane::ai {
class LlmProvider;
}

namespace quorvane::core {
struct ToolDefinition;
struct ToolResult;
}  // namespace quorvane::core

namespace quorvane::ext::web_tools {

// ---------------------------------------------------------------------------------------
// Configuration

enum class SearchProvider : std::uint8_t { duckduckgo = 0, brave = 1, serper = 2 };

/// The `search` section.
struct SearchConfig {
  SearchProvider provider = SearchProvider::duckduckgo;
  std::optional<std::string> brave_api_key;
  std::optional<std::string> brave_api_key_env;
  std::optional<std::string> serper_api_key;
  std::optional<std::string> serper_api_key_env;
  std::uint64_t default_max_results = 5;
  std::uint64_t request_timeout_secs = 30;
  bool operator==(const SearchConfig&) const = default;
};

/// The default User-Agent of fetches.
inline constexpr std::string_view kDefaultUserAgent = "QuorVane/1.0 (+https://github.com/quorvane/quorvane)";

/// The `fetch` section.
struct FetchConfig {
  std::uint64_t request_timeout_secs = 60;
  std::uint64_t max_content_bytes = 10 * 1024 * 1024;
  std::uint64_t max_output_chars = 100000;
  std::string user_agent = std::string(kDefaultUserAgent);
  std::uint64_t cache_ttl_secs = 900;
  std::uint64_t cache_max_entries = 64;
  std::uint64_t cache_max_bytes = 50 * 1024 * 1024;
  std::uint64_t max_redirects = 10;
  bool operator==(const FetchConfig&) const = default;
};

/// The extension's whole configuration.
struct WebToolsConfig {
  SearchConfig search;
  FetchConfig fetch;
  bool operator==(const WebToolsConfig&) const = default;
};

/// Reads the configuration value strictly; any fault gives the complete defaults.
WebToolsConfig parse_web_tools_config(const nlohmann::json& value);

/// The two tool definitions; the month text is the local "%B %Y" of now.
core::ToolDefinition web_search_definition();
core::ToolDefinition fetch_url_definition();

// ---------------------------------------------------------------------------------------
// Cache

/// One cached page.
struct CachedFetch {
  std::string content;
  std::string content_type;
  std::chrono::steady_clock::time_point inserted_at;
  /// The raw body length the page was fetched with (reported, not weighed).
  std::uint64_t bytes = 0;
  std::uint16_t status = 0;
  /// What the entry keeps: its key, texts and a fixed share for the entry itself.
  std::uint64_t weight = 0;
};

/// What the cache counts for an entry beside its texts (the map node, the record).
inline constexpr std::uint64_t kCacheEntryOverheadBytes = 128;

/// The in-memory FIFO cache of fetched pages, with a time-to-live, an entry limit and a
/// byte limit over what the entries keep (key, converted text and content type, not the raw
/// body: a page converts to less or more text than it was long). Each operation holds the
/// mutex only for itself.
class FetchCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  /// A cache with the given limits (each 0 raised to 1); `clock` defaults to steady_clock.
  FetchCache(std::uint64_t ttl_secs, std::uint64_t max_entries, std::uint64_t max_bytes, Clock clock = {});

  std::optional<CachedFetch> get(const std::string& key);
  void put(const std::string& key, std::string content, std::string content_type, std::uint64_t bytes,
           std::uint16_t status);

  std::size_t size() const;
  /// The sum of the entries' weights.
  std::uint64_t total_bytes() const;

 private:
  std::chrono::steady_clock::time_point now() const;
  bool expired(const CachedFetch& entry, std::chrono::steady_clock::time_point now) const;
  void purge_expired_locked(std::chrono::steady_clock::time_point now);
  void remove_locked(const std::string& key);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, CachedFetch> entries_;
  std::uint64_t max_entries_;
  std::uint64_t max_bytes_;
  std::uint64_t total_bytes_ = 0;
  std::chrono::steady_clock::duration ttl_;
  Clock clock_;
};

/// A new cache sized from a fetch section.
std::shared_ptr<FetchCache> make_cache(const FetchConfig& fetch);

// ---------------------------------------------------------------------------------------
// Shared state

/// What both tool handlers read; guarded as a whole by `lock`.
struct WebToolsState {
  mutable std::shared_mutex lock;
  WebToolsConfig config;
  std::shared_ptr<FetchCache> cache = make_cache(FetchConfig{});
  std::shared_ptr<ai::LlmProvider> small_model;
};

// ---------------------------------------------------------------------------------------
// URLs

/// A parsed URL in its normalised parts. `host` is empty for URLs without one (opaque
/// schemes); `port` is absent when it is the scheme's default.
struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  bool has_password = false;
  std::string host;
  bool has_host = false;
  std::optional<std::uint16_t> port;
  /// For URLs with a host: the path, starting with "/". For opaque URLs: everything
  /// after "scheme:" up to the query.
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  /// The serialised form.
  std::string serialize() const;
  /// The port in use: the explicit one, else the scheme's default (0 when none).
  std::uint16_t effective_port() const;
  /// Changes the scheme, dropping a port equal to the new scheme's default.
  void set_scheme(std::string scheme);
  /// Whether the host is an IPv4 literal in canonical dotted form.
  bool host_is_ipv4() const;
  /// Whether the host is an IPv6 literal (written in brackets).
  bool host_is_ipv6() const;
};

/// The default port of a scheme (0 when it has none).
std::uint16_t default_port(std::string_view scheme);

/// Parses an absolute URL: scheme and host lower-cased, default ports dropped, IPv4
/// number forms made canonical, international names as IDNA A-labels, "\" read as "/" in
/// http(s) URLs, dot segments resolved, characters outside the allowed sets
/// percent-encoded. The error is a short reason ("relative URL without a base", ...).
std::expected<Url, std::string> parse_url(std::string_view text);
/// Resolves `reference` against `base` (an absolute reference is parsed alone).
std::expected<Url, std::string> resolve_url(const Url& base, std::string_view reference);

/// Why a URL was refused.
struct ValidationError {
  enum class Kind { Empty, TooLong, InvalidUrl, UnsupportedScheme, EmbeddedCredentials, HostNotAllowed };
  Kind kind;
  /// The parser's reason (InvalidUrl) or the host (HostNotAllowed).
  std::string detail;
  std::string to_string() const;
};

inline constexpr std::size_t kMaxUrlChars = 2000;

/// A validated URL: its text as given (normalised) and what is requested.
struct ValidatedFetchUrl {
  std::string url_text;
  Url request_url;
  std::string request_text;
};

std::expected<ValidatedFetchUrl, ValidationError> validate_fetch_url(std::string_view raw);
bool is_blocked_host(std::string_view host);
std::string strip_www_prefix(std::string_view host);
/// Whether a redirect from `from` to `to` stays on the same host.
bool same_host_redirect(const Url& from, const Url& to);

/// Whether a resolved address may be connected to: no loopback, private, link-local,
/// shared (100.64/10), "this network", multicast, reserved, broadcast, unique-local or
/// unspecified addresses, nor IPv4-mapped forms of these. `address` is numeric text.
bool is_public_address(std::string_view address);

/// Resolves a host name to numeric addresses (blocking).
using Resolver = std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)>;
Resolver system_resolver();

/// Where one hop may connect: the host name, the port and the checked addresses, and
/// the CA file to verify against (only for an admitted test name).
struct PinnedHost {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  std::optional<std::string> ca_file;
};

/// The test-only admission of named loopback ports: `QUORVANE_TEST_WEB_LOOPBACK` holds
/// "name:port" entries separated by commas; a hop to such a name and port connects to
/// 127.0.0.1, verified against `QUORVANE_TEST_WEB_CA` when set. IP literals, names
/// without a dot and entries without a port are ignored.
std::optional<PinnedHost> test_loopback_pin(const Url& url);

/// Resolves and checks the host of `url` (blocking): every address must be public.
/// Fails with HostNotAllowed (host) or a resolution failure text (Request).
struct PinError {
  bool not_allowed = false;
  std::string message;
};
std::expected<PinnedHost, PinError> pin_host(const Url& url, const Resolver& resolver);

// ---------------------------------------------------------------------------------------
// HTTP transfers

/// One request, run on the calling (blocking) thread.
struct TransferRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  std::string user_agent;
  std::uint64_t timeout_secs = 30;
  /// 0: redirects are not followed.
  long max_redirects = 0;
  /// Addresses the host must connect to (CURLOPT_RESOLVE), when set.
  std::optional<PinnedHost> pin;
  /// Bodies longer than this end the transfer with `too_large`.
  std::optional<std::uint64_t> max_body_bytes;
  /// Set from another thread to end the transfer at once.
  std::shared_ptr<std::atomic<bool>> stop;
  /// Admits plain http and loopback (search endpoints in tests).
  bool allow_plain_http = false;
};

struct TransferResponse {
  std::uint16_t status = 0;
  std::string effective_url;
  /// Lower-case names, first value kept, raw bytes.
  std::map<std::string, std::string> headers;
  std::string body;
  bool too_large = false;
};

std::expected<TransferResponse, std::string> http_transfer(const TransferRequest& request);

/// The standard reason phrase of a status code ("<unknown status code>" when none).
std::string_view reason_phrase(std::uint16_t status);

// ---------------------------------------------------------------------------------------
// HTML

/// Renders HTML (UTF-8) as plain text at `width` columns, with "*" around em/dt, "**" around
/// strong/b and "`" around code, without terminal controls. Bounded for any page: linear
/// time, and a text of at most twice the page's size plus 64 KiB (beyond that it is cut,
/// with a note).
std::string html_to_text(std::string_view html, std::size_t width = 120);

/// One DuckDuckGo hit before filtering.
struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  bool operator==(const SearchResult&) const = default;
};
/// The hits of a DuckDuckGo HTML results page (at most `limit` result blocks scanned).
std::vector<SearchResult> extract_duckduckgo_results(std::string_view html, std::size_t limit);

/// How many bytes of a hit's title, URL or snippet are kept.
inline constexpr std::size_t kMaxHitTextBytes = 4096;

/// A hit's text as kept: trimmed, without terminal controls, cut on a character boundary
/// at `kMaxHitTextBytes`.
std::string clean_hit_text(std::string_view text);

/// Decodes UTF-8, replacing each invalid sequence by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// ---------------------------------------------------------------------------------------
// Fetching

struct FetchError {
  enum class Kind { Validation, Request, TooLarge, UnsupportedContentType, TooManyRedirects, MissingLocation,
                    PromptFailed };
  Kind kind;
  std::optional<ValidationError> validation;
  std::string message;
  std::uint64_t limit = 0;
  std::string to_string() const;

  static FetchError validation_error(ValidationError e) { return {Kind::Validation, std::move(e), {}, 0}; }
  static FetchError request(std::string m) { return {Kind::Request, std::nullopt, std::move(m), 0}; }
  static FetchError with_kind(Kind k, std::string m = {}, std::uint64_t limit = 0) {
    return {k, std::nullopt, std::move(m), limit};
  }
};

struct FetchedPage {
  std::string final_url;
  std::uint16_t status = 0;
  std::string content_type;
  std::string text;
  std::uint64_t bytes = 0;
};

struct RedirectNotice {
  std::string start_url;
  std::string redirect_url;
  std::uint16_t status = 0;
};

using PageOrRedirect = std::variant<FetchedPage, RedirectNotice>;

/// Sends one hop; tests replace it to script responses. The default pins and checks the
/// host, then runs `http_transfer` on the calling thread.
using HopSender = std::function<std::expected<TransferResponse, FetchError>(const Url& url, const FetchConfig& config,
                                                                             const std::shared_ptr<std::atomic<bool>>&)>;
HopSender default_hop_sender(Resolver resolver = system_resolver());

/// The whole fetch of `request_url` with manual same-host redirects (blocking).
std::expected<PageOrRedirect, FetchError> fetch_page_now(const Url& request_url, const FetchConfig& config,
                                                         const HopSender& send,
                                                         const std::shared_ptr<std::atomic<bool>>& stop);

std::string redirect_notice_text(const RedirectNotice& notice, std::string_view prompt);
std::string response_content_type(const std::map<std::string, std::string>& headers);
std::expected<std::string, FetchError> classify_content_kind(const std::string& content_type, std::string_view body);

/// Whether a URL is on one of the trusted documentation sites.
bool is_trusted_doc_url(const Url& url);

/// The input of one digest.
struct DigestInput {
  std::string prompt;
  std::string url_text;
  std::string final_url;
  std::string content_type;
  std::string text;
  std::uint64_t bytes = 0;
  std::uint16_t status = 0;
  std::uint64_t max_output_chars = 100000;
  std::shared_ptr<ai::LlmProvider> small_model;
  bool trusted = false;
};
support::Awaitable<std::expected<std::string, FetchError>> assemble_fetch_output(DigestInput input);

/// The settings a fetch-url call copies from the state.
struct FetchSnapshot {
  FetchConfig config;
  std::shared_ptr<FetchCache> cache;
  std::shared_ptr<ai::LlmProvider> small_model;
};

/// Runs one fetch-url call end to end and builds its result (the handler minus the name
/// and argument checks). `send` defaults to the real transport.
support::Awaitable<core::ToolResult> run_fetch_url(std::string url, std::string prompt, FetchSnapshot snapshot,
                                                   HopSender send);

/// The fetch-url handler: name check, argument reading, snapshot, run.
support::Awaitable<extensions::ExtResult<core::ToolResult>> handle_fetch_url(std::shared_ptr<WebToolsState> state,
                                                                             std::string tool_name,
                                                                             nlohmann::json arguments,
                                                                             std::optional<std::string> arguments_text = {});

// ---------------------------------------------------------------------------------------
// Search

struct WebSearchArgs {
  std::string query;
  std::optional<std::uint64_t> max_results;
  std::optional<std::vector<std::string>> allowed_domains;
  std::optional<std::vector<std::string>> blocked_domains;
};

struct SearchOutcome {
  std::string query;
  std::vector<SearchResult> results;
  std::uint64_t duration_ms = 0;
};

struct WebSearchError {
  enum class Kind { QueryTooShort, ConflictingDomainFilters, MissingApiKey, Http, Parse };
  Kind kind;
  std::string detail;
  std::string to_string() const;
};

/// The endpoint of each back end; `QUORVANE_TEST_WEB_SEARCH_BASE` (a loopback http or
/// https base only) replaces the scheme, host and port in tests.
std::string search_endpoint(SearchProvider provider);

std::optional<std::string> resolve_search_api_key(const std::optional<std::string>& key,
                                                  const std::optional<std::string>& env_name);
bool url_matches_domains(std::string_view url, const std::vector<std::string>& domains);
std::string form_encode_query(std::string_view text);
std::vector<SearchResult> collect_json_results(const nlohmann::json* value, std::string_view url_field,
                                               std::string_view snippet_field, std::size_t limit);

/// One search (blocking: one request on the calling thread, ended early once `stop` is set).
std::expected<SearchOutcome, WebSearchError> run_search_provider_now(
    const WebSearchArgs& args, const SearchConfig& config, const std::shared_ptr<std::atomic<bool>>& stop = nullptr);

/// The web-search handler.
support::Awaitable<extensions::ExtResult<core::ToolResult>> handle_web_search(std::shared_ptr<WebToolsState> state,
                                                                              std::string tool_name,
                                                                              nlohmann::json arguments,
                                                                              std::optional<std::string> arguments_text = {});

// ---------------------------------------------------------------------------------------
// Small text helpers

/// Trims Unicode white space from both ends.
std::string trim_unicode(std::string_view text);
/// Number of Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text);
/// Lower-cases ASCII letters.
std::string ascii_lower(std::string_view text);

}  // namespace quorvane::ext::web_tools
