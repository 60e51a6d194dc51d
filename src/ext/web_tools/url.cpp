// The URL normaliser of the web tools and the checks built on it: validation of fetch
// URLs, the text check of blocked hosts, the same-host redirect rule, and the address check
// that every hop passes before it connects (resolve, check each address, pin the checked
// ones for the transfer).
//
// The parser follows the URL Standard where fetching needs it: for http(s) "\" counts as
// "/", the authority's user info, host and port are split, hosts are percent-decoded,
// turned into IDNA A-labels (libidn2) and lower-cased, IPv4 hosts in any number form
// ("127.1", "0x7f.0.0.1", "2130706433") are written as four decimal octets, default ports
// are dropped, dot segments are resolved and characters outside each component's set are
// percent-encoded.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <idn2.h>

#include "ext/web_tools/internal.hpp"

namespace quorvane::ext::web_tools {

namespace {

// Decides how the rest of the parser reads a URL: for these schemes "\" counts as "/", the host is
// normalised as a domain or IPv4 address, and an empty host is an error.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Gives -1 for a character that is no hex digit, so callers test the sign, and the IPv4 parser
// also tests the result against its base.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Names the URL component being written. Query and SpecialQuery differ only in the apostrophe,
// which SpecialQuery escapes.
enum class EncodeSet { Userinfo, Path, Query, SpecialQuery, Fragment };

bool needs_encoding(unsigned char c, EncodeSet set) {
  // Controls, space, DEL and each byte of a multi-byte UTF-8 character are escaped in every set.
  // "%" is in none of them, so escapes already in the input pass through and encoding a component
  // twice changes nothing.
  if (c < 0x21 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::Fragment:
      return c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}' ||
             c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
             c == '^' || c == '|';
  }
  return false;
}

// Works byte by byte with upper-case hex: "a b%20é" in UTF-8 becomes "a%20b%20%C3%A9".
std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// Decodes in a single pass and keeps a "%" without two hex digits as it stands. "%2541" therefore
// becomes "%41" and not "A"; parse_host then rejects the "%" left over.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// One IPv4 part in decimal, 0x hex or leading-zero octal; nullopt when it is no number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  // An empty part is no number, which makes "1..2" invalid; a bare "0x" has lost its prefix by the
  // later empty check and counts as 0.
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    value = value * base + d;
    // The largest limit in parse_ipv4 is 2^32, so a value returned here fails its range check.
    // Stopping at this size also keeps the next multiplication by 16 within 64 bits.
    if (value > 0xFFFFFFFFull * 256) return value;  // already too large; stop growing
  }
  return value;
}

bool ends_in_number(std::string_view host) {
  std::string_view last = host;
  if (!last.empty() && last.back() == '.') last.remove_suffix(1);
  auto dot = last.rfind('.');
  if (dot != std::string_view::npos) last = last.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_digit(c);
  if (all_digits) return true;
  return parse_ipv4_number(last).has_value();
}

// The URL Standard's IPv4 parser over a host that ends in a number.
std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed, so "127.1." reads like "127.1". An empty part elsewhere stays in
  // the list and fails as a number.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*n);
  }
  // Only the last part may exceed one octet, because it fills all the octets that the earlier
  // parts leave over.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  }
  // With n parts the last one covers 5 - n octets. "127.1" has two parts, so the last must be
  // below 2^24; with four parts the limit is 256, with one part 2^32.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected("invalid IPv4 address");
  std::uint64_t ipv4 = numbers.back();
  // Each earlier part lands in its own octet from the top: for "127.1" this is 1 + (127 << 24),
  // written as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
}

// Returns the one spelling of a host that later comparisons and address checks rely on: IPv6 in
// brackets, IPv4 as four decimal octets, domains in lower-case ASCII. Hosts of non-special schemes
// are only percent-encoded.
std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::unexpected("invalid IPv6 address");
    std::string inner(input.substr(1, input.size() - 2));
    in6_addr addr{};
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return std::unexpected("invalid IPv6 address");
    // Eight hexadecimal pieces, the first longest run of two or more zero pieces
    // compressed to "::" (never a dotted IPv4 tail).
    std::uint16_t pieces[8];
    for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>((addr.s6_addr[2 * i] << 8) | addr.s6_addr[2 * i + 1]);
    // Starting at length 1 means a single zero piece is never compressed, and the strict
    // comparison below keeps the first of two equally long runs.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
      if (pieces[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && pieces[j] == 0) ++j;
      if (j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        // After a piece the separator ":" is already written, so one more makes "::"; at the start
        // both are needed. 1:0:0:2:0:0:0:3 has its longest run at index 4 and becomes
        // "[1:0:0:2::3]".
        out += i == 0 ? "::" : ":";
        // The loop's own increment adds the last step, leaving i at the first piece after the run.
        i += best_len - 1;
        continue;
      }
      out += fmt::format("{:x}", pieces[i]);
      if (i < 7) out += ":";
    }
    return out + "]";
  }
  if (!special) return percent_encode(input, EncodeSet::Fragment);
  // Decoding comes before every other host check, so an escaped spelling such as "%6Cocalhost" is
  // normalised and compared as "localhost".
  std::string decoded = percent_decode(input);
  std::string ascii;
  bool plain = true;
  for (char c : decoded) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    ascii = ascii_lower(decoded);
    // Punycode labels are checked by the IDNA library too.
    if (ascii.find("xn--") != std::string::npos) {
      // Only the return code matters here: the library vets the labels, its output is freed, and
      // the lower-cased text stays the host.
      char* out = nullptr;
      int rc = idn2_to_ascii_8z(ascii.c_str(), &out, IDN2_NONTRANSITIONAL);
      if (rc != IDN2_OK) return std::unexpected("invalid international domain name");
      std::free(out);
    }
  } else {
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(decoded.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) {
      // Names that the non-transitional rules refuse get a second try under the transitional ones;
      // only if both fail is the host invalid.
      rc = idn2_to_ascii_8z(decoded.c_str(), &out, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
    }
    if (rc != IDN2_OK) return std::unexpected("invalid international domain name");
    ascii = ascii_lower(out);
    std::free(out);
  }
  if (ascii.empty()) return std::unexpected("empty host");
  // Runs on the decoded and converted text, so a delimiter hidden by an escape is caught:
  // "a.com%2Fb" decodes to "a.com/b" and is refused. Otherwise the serialised URL would split
  // differently when parsed again.
  for (char c : ascii) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
        c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|') {
      return std::unexpected("invalid domain character");
    }
  }
  // Must come after decoding and IDNA conversion, since either can produce the digits and dots of
  // an IPv4 address.
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// Resolves "." and ".." segments of an absolute path.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 1;  // skip the leading "/"
  bool trailing = false;
  // The bound includes path.size() so that the empty segment after a final "/" is seen; it is what
  // keeps the slash at the end of "/a/".
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    std::string lower = ascii_lower(seg);
    bool last = slash == std::string_view::npos;
    // Escaped dots are compared as text, which works because percent_encode leaves "%" alone.
    // "/a/%2E%2e/b" thus resolves to "/b".
    if (lower == "." || lower == "%2e") {
      trailing = true;
    } else if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
      // A ".." above the root is dropped: "/../x" gives "/x".
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.emplace_back(seg);
      trailing = false;
    }
    if (last) break;
    i = slash + 1;
  }
  std::string result;
  for (const auto& s : out) result += "/" + s;
  // A path ending in a dot segment names a directory and keeps its slash: "/a/b/.." gives "/a/". A
  // path with nothing left becomes "/".
  if (trailing || result.empty()) result += "/";
  return result;
}

// Splits "path?query#fragment" into the URL's fields; `path` starts with "/" for URLs with
// a host.
void fill_tail(Url& url, std::string_view tail, bool special) {
  // The fragment is cut off before the query is looked for, so a "?" behind the "#" belongs to the
  // fragment: "/p#a?b" has no query.
  std::optional<std::string_view> fragment;
  auto hash = tail.find('#');
  if (hash != std::string_view::npos) {
    fragment = tail.substr(hash + 1);
    tail = tail.substr(0, hash);
  }
  std::optional<std::string_view> query;
  auto q = tail.find('?');
  if (q != std::string_view::npos) {
    query = tail.substr(q + 1);
    tail = tail.substr(0, q);
  }
  if (url.has_host) {
    std::string path(tail);
    if (special) {
      // Only the path is converted; a "\" in the query or fragment stays as it is.
      for (char& c : path) {
        if (c == '\\') c = '/';
      }
    }
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    // The "?" and "#" delimiters are gone by now, and any the path still holds would be escaped,
    // so the stored path can be put in front of a new tail and split again, as resolve_url does.
    url.path = remove_dot_segments(percent_encode(path, EncodeSet::Path));
  } else {
    url.path = percent_encode(tail, EncodeSet::Fragment);
  }
  // Set only when the delimiter was present, and never cleared here: a caller reusing a Url must
  // reset the old query and fragment first. "/p?" stores an empty query, which serialize still
  // writes as "?".
  if (query) url.query = percent_encode(*query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  if (fragment) url.fragment = percent_encode(*fragment, EncodeSet::Fragment);
}

// Parses "//authority/path..." (the leading slashes already removed) into `url`.
std::expected<void, std::string> parse_authority_and_tail(Url& url, std::string_view rest) {
  bool special = is_special(url.scheme);
  std::size_t end = 0;
  // Ends the authority at the first delimiter. For http "a.com\@b.com" stops at the backslash, so
  // the host is a.com and "/@b.com" is the path, not b.com with user info.
  while (end < rest.size()) {
    char c = rest[end];
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
    ++end;
  }
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = rest.substr(end);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon splits name and password, so further colons belong to the password. Without
    // one, substr takes the whole text as the name.
    auto colon = info.find(':');
    url.username = percent_encode(info.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      url.password = percent_encode(info.substr(colon + 1), EncodeSet::Userinfo);
      // An empty password counts as none, so "user:@host" is serialised as "user@host".
      url.has_password = !url.password.empty();
    }
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  auto close = authority.rfind(']');
  auto colon = authority.rfind(':');
  // A colon only starts a port when it lies behind the closing bracket: "[::1]:80" has a port,
  // while the last colon of "[::1]" is part of the address.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host_text = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host_text.empty()) {
    if (special) return std::unexpected("empty host");
    url.has_host = false;
  } else {
    auto host = parse_host(host_text, special);
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
    url.has_host = true;
  }
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return std::unexpected("invalid port number");
      port = port * 10 + (c - '0');
      // Checked after each digit, so a long number can't overflow; leading zeros are fine, and
      // "0080" is port 80.
      if (port > 65535) return std::unexpected("invalid port number");
    }
    if (port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
  }
  url.has_host = url.has_host || special;
  fill_tail(url, tail, special);
  return {};
}

// Removes leading and trailing C0 controls and spaces and every tab and line break inside.
std::string clean_input(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string out;
  for (char c : text.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The scheme of `text` ("" when it has none) and the rest after the ":".
std::pair<std::string, std::string_view> split_scheme(std::string_view text) {
  // The returned rest is a view into `text`, so the caller must keep that string alive.
  if (text.empty() || !is_alpha(text[0])) return {"", text};
  std::size_t i = 1;
  while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.')) {
    ++i;
  }
  // Dots are legal in a scheme, so "example.com:80/x" splits into the scheme "example.com" and the
  // rest "80/x", not into host and port.
  if (i >= text.size() || text[i] != ':') return {"", text};
  return {ascii_lower(text.substr(0, i)), text.substr(i + 1)};
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

}  // namespace

// Returns 0 for a scheme without a known default port.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

// Joins the stored parts without escaping anything; they must already be in the encoded form the
// parser gives them. An IPv6 host carries its brackets in `host`.
std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (has_host) {
    out += "//";
    if (!username.empty() || has_password) {
      out += username;
      if (has_password) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::uint16_t Url::effective_port() const { return port ? *port : default_port(scheme); }

void Url::set_scheme(std::string new_scheme) {
  scheme = std::move(new_scheme);
  if (port && *port == default_port(scheme)) port.reset();
}

// Accepts only four decimal octets, the form in which parse_host stores IPv4 hosts.
bool Url::host_is_ipv4() const {
  in_addr a{};
  return !host.empty() && inet_pton(AF_INET, host.c_str(), &a) == 1;
}

bool Url::host_is_ipv6() const { return !host.empty() && host.front() == '['; }

std::expected<Url, std::string> parse_url(std::string_view text) {
  // Cleaning precedes the scheme split, so a line break inside "ht\ntp:" can't hide the scheme.
  // `rest` points into this string until the function returns.
  std::string input = clean_input(text);
  auto [scheme, rest] = split_scheme(input);
  if (scheme.empty()) return std::unexpected("relative URL without a base");
  Url url;
  url.scheme = scheme;
  bool special = is_special(scheme);
  if (special) {
    std::size_t i = 0;
    while (i < rest.size() && is_slash(rest[i], true)) ++i;
    auto parsed = parse_authority_and_tail(url, rest.substr(i));
    if (!parsed) return std::unexpected(parsed.error());
    return url;
  }
  if (rest.starts_with("//")) {
    auto parsed = parse_authority_and_tail(url, rest.substr(2));
    if (!parsed) return std::unexpected(parsed.error());
    return url;
  }
  url.has_host = false;
  fill_tail(url, rest, false);
  return url;
}

// Resolves a reference, such as a redirect target, against a parsed base. Depending on how the
// reference starts, it replaces the whole URL, everything after the scheme, or only the path,
// query or fragment.
std::expected<Url, std::string> resolve_url(const Url& base, std::string_view reference) {
  std::string input = clean_input(reference);
  auto [scheme, rest] = split_scheme(input);
  bool special = is_special(base.scheme);
  // A reference with its own scheme is absolute, except for the old form "http:page" against an
  // http base, where the same special scheme without a slash is read as relative.
  if (!scheme.empty() && !(scheme == base.scheme && special && !rest.empty() && !is_slash(rest[0], true))) {
    return parse_url(input);
  }
  // The temporary copy is needed because `rest` points into `input`; after this assignment `rest`
  // must not be used.
  if (!scheme.empty()) input = std::string(rest);  // "http:path" relative to an http base
  if (!base.has_host) return std::unexpected("relative URL with a cannot-be-a-base base");
  std::string_view in = input;
  if (in.size() >= 2 && is_slash(in[0], special) && is_slash(in[1], special)) {
    Url url;
    url.scheme = base.scheme;
    std::size_t i = 0;
    while (i < in.size() && is_slash(in[i], special)) ++i;
    auto parsed = parse_authority_and_tail(url, in.substr(i));
    if (!parsed) return std::unexpected(parsed.error());
    return url;
  }
  // From here on the scheme, user info, host and port all come from the base. An empty reference
  // also keeps its path and query and loses only the fragment.
  Url url = base;
  url.fragment.reset();
  if (in.empty()) return url;
  if (in[0] == '#') {
    url.fragment = percent_encode(in.substr(1), EncodeSet::Fragment);
    return url;
  }
  if (in[0] == '?') {
    url.query.reset();
    fill_tail(url, std::string(url.path) + std::string(in), special);
    return url;
  }
  url.query.reset();
  if (is_slash(in[0], special)) {
    fill_tail(url, in, special);
    return url;
  }
  // Keeps the base path up to its last slash: "c" against "/a/b" gives "/a/c", and "../c" against
  // "/a/b/d" gives "/a/b/../c", which fill_tail reduces to "/a/c".
  std::string dir = base.path.substr(0, base.path.rfind('/') + 1);
  fill_tail(url, dir + std::string(in), special);
  return url;
}

// ---------------------------------------------------------------------------------------

std::string ValidationError::to_string() const {
  switch (kind) {
    case Kind::Empty:
      return "URL must not be empty";
    case Kind::TooLong:
      return fmt::format("URL exceeds maximum length of {} characters", kMaxUrlChars);
    case Kind::InvalidUrl:
      return "invalid URL: " + detail;
    case Kind::UnsupportedScheme:
      return "only http and https URLs are supported";
    case Kind::EmbeddedCredentials:
      return "URLs with embedded credentials are not supported";
    case Kind::HostNotAllowed:
      return "URL host is not allowed: " + detail;
  }
  return {};
}

// Judges the text alone, with no lookup, so a public-looking name that resolves to a private
// address passes here and is left to the address check in pin_host.
bool is_blocked_host(std::string_view host_text) {
  std::string host = ascii_lower(host_text);
  if (host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0") return true;
  if (host.ends_with(".local") || host.ends_with(".internal")) return true;
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
    // Host byte order puts the first octet in the top bits, which the shifts below depend on.
    std::uint32_t ip = ntohl(a.s_addr);
    unsigned o1 = ip >> 24, o2 = (ip >> 16) & 255;
    if (o1 == 10 || o1 == 127) return true;
    if (o1 == 172 && o2 >= 16 && o2 <= 31) return true;
    if (o1 == 192 && o2 == 168) return true;
    if (o1 == 169 && o2 == 254) return true;
    if (ip == 0 || ip == 0xFFFFFFFFu) return true;
  }
  return false;
}

std::string strip_www_prefix(std::string_view host) {
  if (host.size() >= 4 && host.starts_with("www.")) host.remove_prefix(4);
  return ascii_lower(host);
}

// Runs the checks from cheap to specific and reports the first that fails. On success the result
// holds both the URL as given, normalised, and the https form to request.
std::expected<ValidatedFetchUrl, ValidationError> validate_fetch_url(std::string_view raw) {
  using K = ValidationError::Kind;
  std::string trimmed = trim_unicode(raw);
  if (trimmed.empty()) return std::unexpected(ValidationError{K::Empty, {}});
  // Measured on the trimmed input, before percent-encoding can lengthen it.
  if (char_count(trimmed) > kMaxUrlChars) return std::unexpected(ValidationError{K::TooLong, {}});
  auto parsed = parse_url(trimmed);
  if (!parsed) return std::unexpected(ValidationError{K::InvalidUrl, parsed.error()});
  Url url = std::move(*parsed);
  if (url.scheme != "http" && url.scheme != "https") return std::unexpected(ValidationError{K::UnsupportedScheme, {}});
  if (!url.username.empty() || url.has_password) return std::unexpected(ValidationError{K::EmbeddedCredentials, {}});
  if (!url.has_host || url.host.empty()) return std::unexpected(ValidationError{K::InvalidUrl, "missing host"});
  if (is_blocked_host(url.host)) return std::unexpected(ValidationError{K::HostNotAllowed, url.host});
  // Refuses single-label names such as "intranet", and with them every IPv6 literal, since
  // parse_host never writes a dot into one.
  if (url.host.find('.') == std::string::npos) {
    return std::unexpected(ValidationError{K::InvalidUrl, "hostname must contain a public domain"});
  }
  ValidatedFetchUrl v;
  v.url_text = url.serialize();
  v.request_url = url;
  // Changes the copy only, so url_text keeps the scheme that was given.
  if (v.request_url.scheme == "http") v.request_url.set_scheme("https");
  v.request_text = v.request_url.serialize();
  return v;
}

bool same_host_redirect(const Url& from, const Url& to) {
  if (from.scheme != to.scheme) return false;
  if (from.effective_port() != to.effective_port()) return false;
  if (!to.username.empty() || to.has_password) return false;
  if (!from.has_host || !to.has_host || from.host.empty() || to.host.empty()) return false;
  return strip_www_prefix(from.host) == strip_www_prefix(to.host);
}

// ---------------------------------------------------------------------------------------
// Addresses

namespace {

bool is_public_ipv4(std::uint32_t ip) {
  unsigned o1 = ip >> 24, o2 = (ip >> 16) & 255, o3 = (ip >> 8) & 255;
  if (o1 == 0) return false;                                   // "this network"
  if (o1 == 10) return false;                                  // private
  if (o1 == 100 && (o2 & 0xC0) == 64) return false;            // shared address space
  if (o1 == 127) return false;                                 // loopback
  if (o1 == 169 && o2 == 254) return false;                    // link-local
  if (o1 == 172 && (o2 & 0xF0) == 16) return false;            // private
  if (o1 == 192 && o2 == 0 && o3 == 0) return false;           // protocol assignments
  if (o1 == 192 && o2 == 0 && o3 == 2) return false;           // documentation
  if (o1 == 192 && o2 == 168) return false;                    // private
  if (o1 == 198 && (o2 & 0xFE) == 18) return false;            // benchmarking
  if (o1 == 198 && o2 == 51 && o3 == 100) return false;        // documentation
  if (o1 == 203 && o2 == 0 && o3 == 113) return false;         // documentation
  if (o1 >= 224) return false;                                 // multicast, reserved, broadcast
  return true;
}

bool is_public_ipv6(const in6_addr& a) {
  const unsigned char* b = a.s6_addr;
  bool zero_prefix = true;
  for (int i = 0; i < 10; ++i) zero_prefix = zero_prefix && b[i] == 0;
  if (zero_prefix && b[10] == 0xFF && b[11] == 0xFF) {  // IPv4-mapped
    return is_public_ipv4((std::uint32_t(b[12]) << 24) | (b[13] << 16) | (b[14] << 8) | b[15]);
  }
  bool all_zero_but_last = zero_prefix && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (all_zero_but_last && (b[15] == 0 || b[15] == 1)) return false;  // unspecified, loopback
  if (zero_prefix && b[10] == 0 && b[11] == 0) return false;         // IPv4-compatible (deprecated)
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) {  // NAT64 of an IPv4 address
    return is_public_ipv4((std::uint32_t(b[12]) << 24) | (b[13] << 16) | (b[14] << 8) | b[15]);
  }
  if ((b[0] & 0xFE) == 0xFC) return false;                  // unique-local fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // site-local fec0::/10
  if (b[0] == 0xFF) return false;                           // multicast
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // documentation
  if (b[0] == 0x01 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;           // discard-only
  // The top three bits must be 001, so the first byte lies between 0x20 and 0x3F; any range not
  // named above is refused by default.
  if ((b[0] & 0xE0) != 0x20) return false;  // outside the global unicast block 2000::/3
  return true;
}

}  // namespace

// Accepts an address with or without brackets. Text that is neither IPv4 nor IPv6 for inet_pton,
// host names included, counts as not public.
bool is_public_address(std::string_view address) {
  std::string text(address);
  if (!text.empty() && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return is_public_ipv4(ntohl(a4.s_addr));
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) return is_public_ipv6(a6);
  return false;
}

Resolver system_resolver() {
  return [](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
    // An address literal needs no lookup.
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
      return std::vector<std::string>{host};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0) return std::unexpected(fmt::format("could not resolve host {}: {}", host, gai_strerror(rc)));
    std::vector<std::string> out;
    for (addrinfo* p = result; p; p = p->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (p->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
      } else if (p->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
      } else {
        continue;
      }
      std::string s(buf);
      // Drops repeats but keeps the order in which the system returned the addresses.
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
    freeaddrinfo(result);
    if (out.empty()) return std::unexpected(fmt::format("could not resolve host {}", host));
    return out;
  };
}

std::optional<PinnedHost> test_loopback_pin(const Url& url) {
  const char* env = std::getenv("QUORVANE_TEST_WEB_LOOPBACK");
  if (!env || !*env) return std::nullopt;
  // Only dotted names can match, so an address literal or a name like "localhost" always takes the
  // normal route through the resolver.
  if (url.host_is_ipv4() || url.host_is_ipv6() || url.host.find('.') == std::string::npos) return std::nullopt;
  std::string_view list(env);
  std::uint16_t port = url.effective_port();
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    auto colon = entry.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ascii_lower(entry.substr(0, colon));
    std::string_view port_text = entry.substr(colon + 1);
    // At most five characters keep the sum below within 32 bits; the range check afterwards turns
    // away values such as 70000.
    if (port_text.empty() || port_text.size() > 5) continue;
    std::uint32_t p = 0;
    bool digits = true;
    for (char c : port_text) {
      digits = digits && is_digit(c);
      p = p * 10 + (c - '0');
    }
    if (!digits || p == 0 || p > 65535) continue;
    // Both the name and the effective port must match, so with an entry "site.example:8443" the
    // same host on port 443 is still resolved and checked.
    if (name == url.host && p == port) {
      PinnedHost pin{url.host, port, {"127.0.0.1"}, std::nullopt};
      if (const char* ca = std::getenv("QUORVANE_TEST_WEB_CA"); ca && *ca) pin.ca_file = ca;
      return pin;
    }
  }
  return std::nullopt;
}

// The flag in PinError separates the two failures: false means the lookup failed and carries its
// message, true means an address was refused and carries the host.
std::expected<PinnedHost, PinError> pin_host(const Url& url, const Resolver& resolver) {
  if (auto pin = test_loopback_pin(url)) return *pin;
  std::string name = url.host;
  // inet_pton and the resolver take IPv6 addresses without the brackets that `host` holds.
  if (url.host_is_ipv6()) name = name.substr(1, name.size() - 2);
  auto addresses = resolver(name);
  if (!addresses) return std::unexpected(PinError{false, addresses.error()});
  for (const auto& a : *addresses) {
    // One non-public address refuses the whole host, even beside public ones, because the transfer
    // could connect to any address in the pinned list.
    if (!is_public_address(a)) return std::unexpected(PinError{true, url.host});
  }
  return PinnedHost{url.host, url.effective_port(), *addresses, std::nullopt};
}

}  // namespace quorvane::ext::web_tools
