// Storage id check, project keys, tool-path resource keys and cursor text.
#include "core/keys.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <vector>

#include "base/utf8.hpp"

namespace quorvane::core {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Control characters (0-31 and 127-159) are escaped along with the listed punctuation. "-" must
// stay in the list because `project_key` joins components with it, and "%" because it starts an
// escape; letting either through could give two different paths the same key.
bool keeps_unescaped(char32_t c) {
  if (c < 32 || (c >= 127 && c <= 159)) return false;
  switch (c) {
    case U'"': case U'%': case U'*': case U'-': case U'/': case U':':
    case U'<': case U'>': case U'?': case U'\\': case U'|':
      return false;
    default:
      return true;
  }
}

/// Escapes one component (valid UTF-8) character by character.
std::string escape_component(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = base::utf8_decode(text, pos);
    std::size_t len = c.length;
    if (c.valid && keeps_unescaped(c.code_point)) {
      out.append(text.substr(pos, len));
    } else {
      // Escapes byte by byte, so a refused character of several bytes gives several groups: U+0085
      // is stored as C2 85 and becomes "%C2%85".
      for (std::size_t i = 0; i < len; ++i) {
        out += fmt::format("%{:02X}", static_cast<unsigned char>(text[pos + i]));
      }
    }
    pos += len;
  }
  return out;
}

}  // namespace

std::string StorageIdError::to_string() const {
  switch (kind) {
    case Kind::Invalid:
      return fmt::format("Invalid characters in ID: {}", detail);
    case Kind::PathTraversal:
      return fmt::format("Path traversal attempt in ID: {}", detail);
  }
  // Reached only when `kind` holds a value outside the enumeration.
  return detail;
}

std::expected<void, StorageIdError> validate_storage_id(std::string_view id) {
  if (id.empty()) return std::unexpected(StorageIdError{StorageIdError::Kind::Invalid, "empty ID"});
  // Runs before the character loop so that "a/b" is reported as a path traversal, not as a bad
  // character. A lone "." passes here and is refused below, as in "a.b".
  if (id.find("..") != std::string_view::npos || id.find('/') != std::string_view::npos ||
      id.find('\\') != std::string_view::npos) {
    return std::unexpected(StorageIdError{StorageIdError::Kind::PathTraversal, std::string(id)});
  }
  std::size_t pos = 0;
  while (pos < id.size()) {
    char c = id[pos];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) {
      // Everything before `pos` was single-byte ASCII, so `pos` is at the start of a character.
      // Decoding it puts the whole character into the message, not just its first byte.
      auto decoded = base::utf8_decode(id, pos);
      std::string shown(decoded.valid ? id.substr(pos, decoded.length) : base::kReplacementCharacter);
      return std::unexpected(StorageIdError{StorageIdError::Kind::Invalid,
                                            fmt::format("character '{}' not allowed in ID", shown)});
    }
    ++pos;
  }
  return {};
}

std::expected<void, StorageError> validate_session_id(std::string_view id) {
  auto checked = validate_storage_id(id);
  if (!checked) return std::unexpected(StorageError::invalid_id(checked.error().to_string()));
  return {};
}

std::string project_key(const std::filesystem::path& working_dir) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(working_dir, ec);
  // With an error code, a path that can't be resolved, such as one that doesn't exist, doesn't
  // throw; the key is then made from the path as given, and a relative path stays relative.
  if (ec) resolved = working_dir;
  std::string text = base::utf8_lossy(resolved.native());

  constexpr std::string_view verbatim_unc = "\\\\?\\UNC\\";
  constexpr std::string_view verbatim = "\\\\?\\";
  // The longer prefix has to be tested first, since the shorter one matches it too.
  // `\\?\UNC\srv\share` becomes `\\srv\share` and ends as the key "srv-share"; `\\?\C:\work`
  // becomes `C:\work`.
  if (text.starts_with(verbatim_unc)) {
    text = "\\\\" + text.substr(verbatim_unc.size());
  } else if (text.starts_with(verbatim)) {
    text = text.substr(verbatim.size());
  }

  std::size_t begin = 0, end = text.size();
  while (begin < end && is_separator(text[begin])) ++begin;
  while (end > begin && is_separator(text[end - 1])) --end;
  std::string_view rest = std::string_view(text).substr(begin, end - begin);

  std::vector<std::string_view> components;
  std::size_t start = 0;
  // Running one step past the end flushes the last component, so an empty `rest` still yields one
  // empty component.
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || is_separator(rest[i])) {
      components.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  // Drops the colon of a drive so that `C:\work\app` gives "C-work-app", not "C%3A-work-app".
  if (!components.empty() && components.front().ends_with(':')) {
    components.front().remove_suffix(1);
  }

  std::string key;
  bool any = false;
  for (auto component : components) {
    // Doubled separators inside the path leave empty components, which must not add a "-" to the
    // key.
    if (component.empty()) continue;
    if (any) key += '-';
    key += escape_component(component);
    any = true;
  }
  // No component was left: "/" gives an empty key, while a path of just ":" lost its colon above
  // and gives "%3A" from `rest`.
  if (!any) return escape_component(rest);
  return key;
}

// Works on the text alone, so links are not followed and the path need not exist: "/a/./b/../c"
// gives "/a/c".
std::string normalize_tool_path(std::string_view path) {
  bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      auto component = path.substr(start, i - start);
      start = i + 1;
      if (component.empty() || component == ".") continue;
      if (component == "..") {
        // A ".." with nothing left to remove is dropped, so "../x" gives "x" and "/../x" gives
        // "/x".
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(component);
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  // Turning back-slashes into "/" can put two separators side by side, as when `/\a` becomes
  // "//a", so runs are reduced to one here.
  std::string collapsed;
  collapsed.reserve(out.size());
  for (char c : out) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed += c;
  }
  return collapsed;
}

// No cursor and a cursor of 0 give the same text.
std::string cursor_to_string(std::optional<std::uint64_t> cursor) {
  return cursor ? std::to_string(*cursor) : std::string("0");
}

}  // namespace quorvane::core
