// The web tools configuration's records and reading, the two tool definitions and the small
// text helpers the other parts share.
#include <ctime>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/tool_result.hpp"
#include "ext/web_tools/internal.hpp"
#include "extensions/read_config.hpp"

namespace quorvane::ext::web_tools {

using nlohmann::json;

}  // namespace quorvane::ext::web_tools

// The configuration's records: every key optional (the defaults stand), an undeclared key
// refused, and each section also readable as an array of its values in this order.
namespace quorvane::core::json {

template <>
struct EnumNames<ext::web_tools::SearchProvider> {
  static constexpr std::array<std::string_view, 3> names{"duckduckgo", "brave", "serper"};
};

template <>
struct Record<ext::web_tools::SearchConfig> {
  using S = ext::web_tools::SearchConfig;
  static constexpr std::string_view name = "SearchConfig";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(
      field("provider", &S::provider, defaulted), field("braveApiKey", &S::brave_api_key, defaulted),
      field("braveApiKeyEnv", &S::brave_api_key_env, defaulted), field("serperApiKey", &S::serper_api_key, defaulted),
      field("serperApiKeyEnv", &S::serper_api_key_env, defaulted),
      field("defaultMaxResults", &S::default_max_results, defaulted),
      field("requestTimeoutSecs", &S::request_timeout_secs, defaulted));
};

template <>
struct Record<ext::web_tools::FetchConfig> {
  using F = ext::web_tools::FetchConfig;
  static constexpr std::string_view name = "FetchConfig";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(
      field("requestTimeoutSecs", &F::request_timeout_secs, defaulted),
      field("maxContentBytes", &F::max_content_bytes, defaulted),
      field("maxOutputChars", &F::max_output_chars, defaulted), field("userAgent", &F::user_agent, defaulted),
      field("cacheTtlSecs", &F::cache_ttl_secs, defaulted), field("cacheMaxEntries", &F::cache_max_entries, defaulted),
      field("cacheMaxBytes", &F::cache_max_bytes, defaulted), field("maxRedirects", &F::max_redirects, defaulted));
};

template <>
struct Record<ext::web_tools::WebToolsConfig> {
  using W = ext::web_tools::WebToolsConfig;
  static constexpr std::string_view name = "WebToolsConfig";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields =
      std::make_tuple(field("search", &W::search, defaulted), field("fetch", &W::fetch, defaulted));
};

}  // namespace quorvane::core::json

namespace quorvane::ext::web_tools {

namespace {

std::string current_month() {
  std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct instead of the shared one behind localtime, so concurrent
  // callers do not disturb each other.
  std::tm local{};
  localtime_r(&now, &local);
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  // tm_mon runs from 0 to 11 and indexes the table directly, while tm_year counts from 1900:
  // tm_mon 2 with tm_year 125 gives "March 2025".
  return fmt::format("{} {}", kMonths[local.tm_mon], local.tm_year + 1900);
}

}  // namespace

// Reading is all or nothing: if it fails, the error is dropped and every setting takes its
// default, including those in a section that was well formed. The caller cannot tell this from an
// empty configuration.
WebToolsConfig parse_web_tools_config(const json& value) {
  auto read = extensions::read_config<WebToolsConfig>(value);
  return read ? std::move(*read) : WebToolsConfig{};
}

core::ToolDefinition web_search_definition() {
  core::ToolDefinition d;
  d.name = "web-search";
  // The month is written into the text when the definition is built, so a stored definition keeps
  // the month of that moment.
  d.description = fmt::format(
      "Search the public web for current information.\n\nWhen NOT to use:\n- Questions answerable from the local "
      "workspace\n- Known URLs you can fetch directly with `fetch-url`\n\nTips:\n- Prefer specific queries with "
      "product names, versions, or dates\n- Follow up interesting hits with `fetch-url` for full page content\n- Use "
      "`allowedDomains` or `blockedDomains` to narrow results\n\nIMPORTANT:\n- After answering, include a Sources "
      "section with markdown hyperlinks to relevant URLs\n- The current month is {}; include this year in queries "
      "about recent docs or events",
      current_month());
  d.parameters = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"query"}},
      {"properties",
       {{"query", {{"type", "string"}, {"minLength", 2}, {"description", "The search query to use."}}},
        {"maxResults",
         {{"type", "integer"}, {"minimum", 1}, {"maximum", 20}, {"description", "Maximum number of results to return."}}},
        {"allowedDomains",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "Only include search results from these domains."}}},
        {"blockedDomains",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "Never include search results from these domains."}}}}}};
  d.read_only = true;
  d.origin = core::ToolOrigin::Bundled;
  return d;
}

core::ToolDefinition fetch_url_definition() {
  core::ToolDefinition d;
  d.name = "fetch-url";
  d.description =
      "Fetch content from a specified URL and process it for the given prompt.\n\nWhen NOT to use:\n- Authenticated "
      "or private URLs (Google Docs, Confluence, Jira, internal dashboards)\n- Binary files such as PDFs or images\n- "
      "Localhost or private-network addresses\n\nTips:\n- Use after `web-search` when you need the full page body\n- "
      "Prefer official docs and primary sources\n- For GitHub URLs, prefer the `gh` CLI when shell access is "
      "available\n\nIMPORTANT:\n- This tool WILL FAIL for authenticated or private URLs";
  // In nlohmann's brace syntax a list becomes an object only when each element is itself a pair
  // starting with a string. {"url", "prompt"} holds plain strings, so `required` becomes an array.
  d.parameters = {{"type", "object"},
                  {"additionalProperties", false},
                  {"required", {"url", "prompt"}},
                  {"properties",
                   {{"url", {{"type", "string"}, {"description", "Public HTTP or HTTPS URL to fetch."}}},
                    {"prompt",
                     {{"type", "string"},
                      {"description", "What information to extract or summarize from the fetched page."}}}}}};
  d.read_only = true;
  d.origin = core::ToolOrigin::Bundled;
  return d;
}

// ---------------------------------------------------------------------------------------

namespace {

// Decodes one scalar at `i` (returns 0xFFFFFFFF for an invalid sequence, advancing by 1).
char32_t decode_at(std::string_view s, std::size_t& i) {
  // The byte is read unchecked: callers must pass an `i` below the size of `s`. Every path moves
  // `i` forward by at least one, which is what lets the callers' loops end.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // The high bits of the lead byte give the sequence length. A stray continuation byte (0x80 to
  // 0xBF) or a byte from 0xF8 up gets 0 and is refused below, as is a sequence that runs past the
  // end of the text.
  int len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFFFFFF;
  }
  // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
  // and 4. For C3 A9 this gives 3, and the loop then makes (3 << 6) | 0x29 = 0xE9.
  char32_t c = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto n = static_cast<unsigned char>(s[i + k]);
    if ((n & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is looked at again as a
      // possible start: in E2 28 the 28 still comes out as "(".
      ++i;
      return 0xFFFFFFFF;
    }
    c = (c << 6) | (n & 0x3F);
  }
  // A value must use its shortest form. C0 AF would decode to 0x2F, below the 0x80 minimum for two
  // bytes, and is refused, as are surrogates and values above 0x10FFFF.
  bool overlong = (len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFFFFFF;
  }
  i += len;
  return c;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess at the size: an invalid byte grows into the three bytes of the replacement
  // character.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t start = i;
    char32_t c = decode_at(bytes, i);
    if (c == 0xFFFFFFFF) {
      // One replacement character stands for each invalid byte, not for each broken sequence: a
      // text ending in the cut-off pair E2 82 gets two.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

// Strips Unicode white space from both ends. An invalid byte decodes to a value that is not a
// space, so trimming stops there and the byte is kept; text of nothing but spaces gives an empty
// string.
std::string trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    std::size_t i = begin;
    char32_t c = decode_at(text, i);
    if (!is_unicode_space(c)) break;
    begin = i;
  }
  // Walk backwards scalar by scalar.
  while (end > begin) {
    // Steps back over continuation bytes to a possible lead byte, then decodes forwards from it.
    // For 61 C2 A0 it moves from A0 to C2, reads a no-break space that ends exactly at `end`, and
    // cuts the text to 61.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    char32_t c = decode_at(text, i);
    // If decoding does not finish exactly at `end`, the tail is not one whole scalar. With 20 80
    // the space ends one byte early, so both bytes stay.
    if (i != end || !is_unicode_space(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// Counts the bytes that are not continuation bytes, which for valid UTF-8 is the number of
// scalars: "é" has two bytes and counts once. first_chars in fetch.cpp counts the same way, so the
// two must stay in step.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char ch : text) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Changes only A to Z, whatever the locale. Bytes from 0x80 up are left alone, so multi-byte UTF-8
// text stays intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quorvane::ext::web_tools
