// Fetching one page for fetch-url: the hop loop with manual same-host redirects (each hop's
// host resolved and checked before it connects), the body limit, the content type and its
// conversion to text, the cross-host redirect notice, and the digest of the page by the
// small model.
#include <fmt/format.h>

#include "ai/provider.hpp"
#include "base/terminal_text.hpp"
#include "ext/web_tools/internal.hpp"

namespace quorvane::ext::web_tools {

std::string FetchError::to_string() const {
  switch (kind) {
    case Kind::Validation:
      // The detailed validation error is optional; without it the plain message is used.
      return validation ? validation->to_string() : message;
    case Kind::Request:
      return "HTTP request failed: " + message;
    case Kind::TooLarge:
      return fmt::format("response body is too large (limit {} bytes)", limit);
    case Kind::UnsupportedContentType:
      return "unsupported content type for text extraction: " + message;
    case Kind::TooManyRedirects:
      return fmt::format("too many redirects (limit {})", limit);
    case Kind::MissingLocation:
      return "redirect response missing Location header";
    case Kind::PromptFailed:
      return "prompt processing failed: " + message;
  }
  return message;
}

namespace {

constexpr std::string_view kAccept = "Accept: text/markdown, text/html, text/plain, application/json, */*";

// Accepts tab and printable ASCII only, so one byte from 0x80 up makes the whole value count as
// unusable. An empty value passes, and callers that need text must test for that themselves.
bool visible_header_bytes(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// The returned sender owns the resolver and calls pin_host anew on each call. Since fetch_page_now
// calls its sender once per hop, a redirect target goes through the same host check as the first
// URL.
HopSender default_hop_sender(Resolver resolver) {
  return [resolver = std::move(resolver)](const Url& url, const FetchConfig& config,
                                          const std::shared_ptr<std::atomic<bool>>& stop)
             -> std::expected<TransferResponse, FetchError> {
    auto pin = pin_host(url, resolver);
    if (!pin) {
      // A refused host is reported as a validation error, while any other pinning failure becomes
      // a request error, so the two read differently in FetchError::to_string.
      if (pin.error().not_allowed) {
        return std::unexpected(
            FetchError::validation_error({ValidationError::Kind::HostNotAllowed, pin.error().message}));
      }
      return std::unexpected(FetchError::request(pin.error().message));
    }
    TransferRequest request;
    request.url = url.serialize();
    request.headers = {std::string(kAccept)};
    request.user_agent = config.user_agent;
    // A configured timeout of zero is sent as one second.
    request.timeout_secs = config.request_timeout_secs == 0 ? 1 : config.request_timeout_secs;
    request.pin = std::move(*pin);
    request.max_body_bytes = config.max_content_bytes;
    request.stop = stop;
    // A carriage return or line feed would end the header line and turn the rest of the value into
    // further headers, and a NUL would cut it short as a C string. Such a value fails the call
    // before the transfer starts.
    for (char c : config.user_agent) {
      if (c == '\r' || c == '\n' || c == '\0') return std::unexpected(FetchError::request("invalid User-Agent header value"));
    }
    auto response = http_transfer(request);
    if (!response) return std::unexpected(FetchError::request(response.error()));
    return std::move(*response);
  };
}

// Reduces the header to the bare lower-case type: "Text/HTML; charset=UTF-8" becomes "text/html".
// The header map is searched for a lower-case name. A missing or unprintable value becomes
// application/octet-stream, which classify_content_kind refuses.
std::string response_content_type(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("content-type");
  std::string value = it == headers.end() || !visible_header_bytes(it->second) ? "application/octet-stream" : it->second;
  auto semi = value.find(';');
  if (semi != std::string::npos) value.resize(semi);
  return ascii_lower(trim_ascii(value));
}

std::expected<std::string, FetchError> classify_content_kind(const std::string& content_type, std::string_view body) {
  // The HTML test has to come first, because "text/html" and "application/xhtml+xml" would also
  // match the plain-text test below and come back as raw markup. The matching is case-sensitive
  // and relies on the lower-casing in response_content_type.
  if (content_type.starts_with("text/html") || content_type.find("html") != std::string::npos) {
    return html_to_text(decode_utf8_lossy(body), 120);
  }
  if (content_type.starts_with("text/") || content_type.find("json") != std::string::npos ||
      content_type.find("xml") != std::string::npos || content_type.find("javascript") != std::string::npos ||
      content_type.find("markdown") != std::string::npos) {
    // Text goes to the model and, quoted, to terminals: the controls a terminal acts on
    // (escape sequences, bells) are no text of the page.
    return base::without_terminal_controls(decode_utf8_lossy(body));
  }
  return std::unexpected(FetchError::with_kind(FetchError::Kind::UnsupportedContentType, content_type));
}

std::expected<PageOrRedirect, FetchError> fetch_page_now(const Url& request_url, const FetchConfig& config,
                                                         const HopSender& send,
                                                         const std::shared_ptr<std::atomic<bool>>& stop) {
  Url current = request_url;
  // `hop` is the number of redirects followed so far, so at most max_redirects + 1 requests are
  // sent. With a limit of 3, three redirects are followed and a fourth is an error; with 0 the
  // first one already is.
  for (std::uint64_t hop = 0;; ++hop) {
    auto response = send(current, config, stop);
    if (!response) return std::unexpected(response.error());
    std::uint16_t status = response->status;
    // This range is handled before the body checks, so a redirect's body is never measured or
    // converted. Every 3xx status lands here, and one without a usable Location ends in
    // MissingLocation.
    if (status >= 300 && status <= 399) {
      if (hop >= config.max_redirects) {
        return std::unexpected(FetchError::with_kind(FetchError::Kind::TooManyRedirects, {}, config.max_redirects));
      }
      auto loc = response->headers.find("location");
      if (loc == response->headers.end() || !visible_header_bytes(loc->second) || trim_ascii(loc->second).empty()) {
        return std::unexpected(FetchError::with_kind(FetchError::Kind::MissingLocation));
      }
      // A relative Location is resolved against the hop that sent it, not against the first URL;
      // after a move to another directory the two would give different targets.
      auto target = resolve_url(current, trim_ascii(loc->second));
      if (!target) return std::unexpected(FetchError::request(target.error()));
      if (same_host_redirect(current, *target)) {
        current = std::move(*target);
        continue;
      }
      // A redirect to another host is not followed but handed back as a successful result for the
      // caller to act on. It names the URL first asked for, even when same-host hops came before.
      return RedirectNotice{request_url.serialize(), target->serialize(), status};
    }
    if (response->too_large) {
      return std::unexpected(FetchError::with_kind(FetchError::Kind::TooLarge, {}, config.max_content_bytes));
    }
    // The sender is a parameter and may return a long body without setting too_large, so the size
    // is checked here as well. A body of exactly the limit passes.
    if (response->body.size() > config.max_content_bytes) {
      return std::unexpected(FetchError::with_kind(FetchError::Kind::TooLarge, {}, config.max_content_bytes));
    }
    std::string content_type = response_content_type(response->headers);
    auto text = classify_content_kind(content_type, response->body);
    if (!text) return std::unexpected(text.error());
    // The URL is that of the last hop, and the byte count is the body as received, before
    // conversion, so it need not match the length of the text. Error statuses such as 404 also
    // return as pages; assemble_fetch_output tells them apart.
    return FetchedPage{current.serialize(), status, std::move(content_type), std::move(*text),
                       static_cast<std::uint64_t>(response->body.size())};
  }
}

std::string redirect_notice_text(const RedirectNotice& notice, std::string_view prompt) {
  // Backslashes and quotes are escaped so that the prompt stays inside its quotation marks in the
  // notice: say "hi" becomes say \"hi\". Line breaks are left as they are.
  std::string escaped;
  for (char c : prompt) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else escaped += c;
  }
  return fmt::format(
      "REDIRECT DETECTED: The URL redirects to a different host.\n\nOriginal URL: {}\nRedirect URL: {}\nStatus: "
      "{}\n\nTo complete your request, fetch the redirected URL instead:\n- url: \"{}\"\n- prompt: \"{}\"",
      notice.start_url, notice.redirect_url, notice.status, notice.redirect_url, escaped);
}

// ---------------------------------------------------------------------------------------
// Digest

namespace {

// Documentation sites whose pages may be quoted more freely; the one entry with a path
// stands for one organisation's area of a code-hosting site.
constexpr std::string_view kTrustedDocHosts[] = {
    "docs.python.org",  "developer.mozilla.org", "en.cppreference.com",     "doc.rust-lang.org",
    "docs.rs",          "go.dev",                "pkg.go.dev",              "nodejs.org",
    "react.dev",        "docs.github.com",       "learn.microsoft.com",     "kotlinlang.org",
    "docs.oracle.com",  "www.typescriptlang.org", "docs.djangoproject.com", "cmake.org",
    "github.com/quorvane",
};

// `exact` holds hosts that match with any path; `prefixes` maps a host to the path prefixes
// allowed on it, each with a leading slash.
struct TrustedTable {
  std::vector<std::string> exact;
  std::map<std::string, std::vector<std::string>> prefixes;
};

const TrustedTable& trusted_table() {
  // Built once, on first use; the language makes the initialisation of a local static safe between
  // threads, and the table is only read afterwards.
  static const TrustedTable table = [] {
    TrustedTable t;
    for (std::string_view entry : kTrustedDocHosts) {
      auto slash = entry.find('/');
      if (slash == std::string_view::npos) {
        t.exact.emplace_back(entry);
      } else {
        // "github.com/quorvane" is stored as the prefix "/quorvane" under the host "github.com".
        t.prefixes[std::string(entry.substr(0, slash))].push_back("/" + std::string(entry.substr(slash + 1)));
      }
    }
    return t;
  }();
  return table;
}

constexpr std::size_t kDigestCharCap = 100000;

// The first `n` scalar values of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut falls on the first byte of scalar number n, counted from 0, so a multi-byte
      // character is never split. For "aéb" and n = 2 it stops at "b", byte 3, and returns "aé".
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

}  // namespace

bool is_trusted_doc_url(const Url& url) {
  if (!url.has_host || url.host.empty()) return false;
  const auto& table = trusted_table();
  for (const auto& h : table.exact) {
    // Hosts must be equal as a whole, so a subdomain of a listed host does not match.
    if (h == url.host) return true;
  }
  auto it = table.prefixes.find(url.host);
  if (it == table.prefixes.end()) return false;
  for (const auto& p : it->second) {
    // The added slash makes the prefix end at a path segment: "/quorvane" and "/quorvane/docs"
    // match, "/quorvane-other" does not.
    if (url.path == p || url.path.starts_with(p + "/")) return true;
  }
  return false;
}

// Takes the first case that fits: an error status, a short trusted markdown page, no small model,
// and last the digest by the model. The input is taken by value so that the coroutine frame owns
// it across the co_await below.
support::Awaitable<std::expected<std::string, FetchError>> assemble_fetch_output(DigestInput input) {
  if (input.status >= 400) {
    co_return fmt::format("Fetched `{}` returned HTTP {}.\nContent-Type: {}\nBytes: {}\n\n{}", input.final_url,
                          input.status, input.content_type, input.bytes, input.text);
  }
  std::size_t chars = char_count(input.text);
  // Such a page is returned word for word and the prompt is not used. At exactly kDigestCharCap
  // characters it no longer qualifies and goes on to the cases below.
  if (input.trusted && input.content_type.find("markdown") != std::string::npos && chars < kDigestCharCap) {
    co_return std::move(input.text);
  }
  if (!input.small_model) {
    co_return fmt::format(
        "Fetched `{}` from `{}`.\n\nPrompt: {}\n\nContent:\n---\n{}\n---\n\nNote: Small LLM is not configured, so the "
        "raw page content was returned instead of a prompt-focused summary.",
        input.final_url, input.url_text, input.prompt, input.text);
  }
  // The configured output limit can lower the cap but not raise it: 250000 becomes 100000. It
  // bounds the page text put into the request, not the model's answer.
  std::size_t limit = std::min<std::uint64_t>(input.max_output_chars, kDigestCharCap);
  // A page of exactly `limit` characters is sent whole. The truncation note is added after the
  // cut, so a shortened text ends up slightly longer than the limit.
  std::string content =
      chars <= limit ? input.text : first_chars(input.text, limit) + "\n\n[Content truncated due to length...]";
  std::string instruction =
      input.trusted ? "Provide a concise response based on the content above. Include relevant details, code "
                      "examples, and documentation excerpts as needed."
                    : "Provide a concise response based only on the content above. Use quotation marks for exact "
                      "language from the page; paraphrase everything else.";
  std::string request = fmt::format("Web page content:\n---\n{}\n---\n\n{}\n\n{}", content, input.prompt, instruction);
  std::vector<core::llm::LlmMessage> messages;
  messages.push_back(core::llm::LlmMessage::text(core::llm::LlmRole::User, std::move(request)));
  auto started = input.small_model->stream(std::move(messages), {});
  // Only a stream that fails to start gives PromptFailed; errors that arrive later are handled in
  // the loop.
  if (!started) co_return std::unexpected(FetchError::with_kind(FetchError::Kind::PromptFailed, started.error().to_string()));
  ai::LlmEventReceiver receiver = std::move(*started);
  std::string answer;
  while (true) {
    std::optional<ai::LlmEvent> event = co_await receiver.recv();
    // A stream that closes without a Stop event ends the answer normally, with whatever text has
    // arrived, possibly none.
    if (!event) break;
    if (const auto* delta = event->get_if<ai::LlmEvent::TextDelta>()) {
      answer += delta->text;
    } else if (event->is<ai::LlmEvent::Stop>()) {
      break;
    } else if (event->is<ai::LlmEvent::Error>()) {
      // An error event replaces the partial answer instead of adding to it, and the coroutine
      // still returns this text as a success.
      answer = "No response from model";
      break;
    }
  }
  co_return answer;
}

}  // namespace quorvane::ext::web_tools
