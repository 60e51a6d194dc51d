// Names and helpers of the session store layout.
#include "storage/layout.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "support/fs.hpp"

namespace quorvane::storage {

namespace fs = std::filesystem;

// Compares whole names, case included: "snapshots" is reserved, "Snapshots" or "snapshots2" is
// not.
bool is_reserved_session_dir_name(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kReserved = {"subagents", "snapshots", ".recycled", "tool-results",
                                                                "compact-snapshots"};
  for (auto r : kReserved)
    if (r == name) return true;
  return false;
}

std::string log_file_name(std::string_view session_id) { return fmt::format("session-{}.jsonl", session_id); }

// The percent sign is itself escaped, so two different extensions never share a name: "a.b"
// becomes "a%2Eb", while a literal "a%2Eb" becomes "a%252Eb". Slashes and dots are escaped too,
// which keeps the result a single path component. Empty input gives an empty name.
std::string extension_dir_name(std::string_view source_extension) {
  std::string out;
  out.reserve(source_extension.size());
  // Unsigned, so that a byte above 0x7F formats as two hex digits and not as a negative number.
  for (unsigned char c : source_extension) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_cursor(std::string_view text) {
  // One sign at most is dropped: "+7" gives 7, while "+" and "++7" are refused. Leading zeros are
  // accepted.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161 a digit 5 still passes and gives UINT64_MAX; a digit 6 lowers the limit
    // to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> parse_snapshot_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "snapshot-";
  constexpr std::string_view kSuffix = ".json";
  // At least one character must stand between prefix and suffix, so "snapshot-.json" ends here and
  // the length computed for substr cannot wrap.
  if (name.size() <= kPrefix.size() + kSuffix.size()) return std::nullopt;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  return parse_cursor(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

std::string snapshot_file_name(std::string_view cursor) { return fmt::format("snapshot-{}.json", cursor); }

std::string format_store_time(StoreTime time) {
  using namespace std::chrono;
  // floor rounds down before 1970 as well, so the remainder stays within 0 to 999999999: half a
  // second before the epoch is second -1 plus 500000000 ns.
  const auto secs = floor<seconds>(time);
  const auto nanos = (time - secs).count();
  const std::time_t t = system_clock::to_time_t(system_clock::time_point(duration_cast<system_clock::duration>(secs.time_since_epoch())));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // The shortest exact form wins: 120000000 gives ".120", 120500000 gives ".120500", and 1 gives
    // ".000000001".
    if (nanos % 1000000 == 0) out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0) out += fmt::format(".{:06}", nanos / 1000);
    else out += fmt::format(".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

StoreTime store_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string random_uuid() { return base::new_uuid_v4(); }

std::error_code make_private_dirs(const fs::path& dir) { return support::create_directories_durably(dir, 0700); }

std::error_code make_private_dirs_unflushed(const fs::path& dir, std::vector<fs::path>& to_flush) {
  return support::create_directories_unflushed(dir, 0700, to_flush);
}

// For display and messages: once a byte has been replaced, the text no longer names the same file.
std::string path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

namespace {

/// The canonical form of `path`, resolving its nearest existing ancestor and appending the rest.
std::optional<fs::path> canonical_or_nearest(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  absolute = absolute.lexically_normal();
  fs::path existing = absolute;
  fs::path rest;
  // Climbs until an ancestor resolves, collecting the names left behind. If only /s exists, /s/x/y
  // fails twice, rest grows from "y" to "x/y", and the result is the canonical /s with "x/y"
  // appended.
  while (true) {
    auto canon = fs::canonical(existing, ec);
    if (!ec) {
      fs::path joined = canon;
      // Appending an empty path would add a trailing separator.
      if (!rest.empty()) joined /= rest;
      return joined.lexically_normal();
    }
    // The root directory is its own parent, so without this stop the loop would never end.
    if (!existing.has_relative_path()) return std::nullopt;
    // A dangling link cannot be judged by where it points: treat it as outside.
    if (fs::is_symlink(fs::symlink_status(existing, ec))) return std::nullopt;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
}

// Compares component by component, so /a/bc is not within /a/b although the text is a prefix. A
// path equal to the root counts as within.
bool lexically_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

bool has_component(const fs::path& path, std::string_view name) {
  for (const auto& part : path)
    if (part == name) return true;
  return false;
}

bool path_is_within(const fs::path& path, const fs::path& root) {
  // Judged after lexical normalisation, but opened by system calls that stop at a NUL: such
  // a path may name another file than the one judged.
  if (path.native().find('\0') != std::string::npos || root.native().find('\0') != std::string::npos) return false;
  std::error_code ec;
  auto canon_root = fs::canonical(root, ec);
  // Without a canonical root, both sides are compared in absolute lexical form, with links left
  // unresolved, so that like is compared with like.
  if (ec) {
    auto abs_path = fs::absolute(path, ec).lexically_normal();
    auto abs_root = fs::absolute(root, ec).lexically_normal();
    return lexically_within(abs_path, abs_root);
  }
  auto canon_path = canonical_or_nearest(path);
  // A path that cannot be resolved counts as outside.
  if (!canon_path) return false;
  return lexically_within(*canon_path, canon_root);
}

}  // namespace quorvane::storage
