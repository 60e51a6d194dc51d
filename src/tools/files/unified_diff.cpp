// Unified diff parsing.
#include "tools/files/unified_diff.hpp"

#include <array>
#include <algorithm>
#include <charconv>
#include <functional>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace quorvane::tools::files {

using base::utf8_advance;
namespace {

// Prefixes of the lines git writes around a file's header. They are skipped between files, so the
// paths are taken from the "---" and "+++" lines alone. The trailing spaces keep longer words from
// matching.
constexpr std::array<std::string_view, 9> kGitHeaders = {"diff ",          "index ",           "old mode ",
                                                         "new mode ",      "new file mode ",   "deleted file mode ",
                                                         "rename ",        "similarity ",      "copy "};

// The result holds views into `text`, which must outlive them. A final newline adds no empty last
// line, and a carriage return is dropped only when a newline follows it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

// `std::from_chars` takes no leading plus sign, so one is removed first. The whole field has to be
// consumed: "12x" fails, and so does a number too large for 64 bits.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> parse_hunk_range(std::string_view field,
                                                                                      std::string_view label) {
  if (!field.starts_with('-') && !field.starts_with('+')) {
    return std::unexpected("invalid " + std::string(label) + " range in hunk header: expected -/+ prefix, got '" +
                           std::string(field) + "'");
  }
  std::string_view rest = field.substr(1);
  std::uint64_t start = 0, count = 0;
  if (auto comma = rest.find(','); comma != std::string_view::npos) {
    if (!parse_u64(rest.substr(0, comma), start))
      return std::unexpected("invalid " + std::string(label) + " range start: " + std::string(rest.substr(0, comma)));
    if (!parse_u64(rest.substr(comma + 1), count))
      return std::unexpected("invalid " + std::string(label) + " range count: " + std::string(rest.substr(comma + 1)));
    return std::pair{start, count};
  }
  if (!parse_u64(rest, start)) return std::unexpected("invalid " + std::string(label) + " range: " + std::string(rest));
  // A range without a comma covers one line, so "-3" gives {3, 1}; a start of 0 means that side
  // has no lines, so "-0" gives {0, 0}.
  return std::pair{start, start > 0 ? std::uint64_t{1} : std::uint64_t{0}};
}

// Splits at runs of white space (ASCII and the common Unicode spaces).
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // Gives the byte length of the white space character at `at`, or 0 if there is none, so that the
  // loops below can step over multi-byte spaces whole.
  auto ws_len = [&](std::size_t at) -> std::size_t {
    unsigned char c = static_cast<unsigned char>(s[at]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    std::string_view r = s.substr(at);
    for (std::string_view u : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                               "\xE2\x81\x9F", "\xE3\x80\x80"}) {
      if (r.starts_with(u)) return u.size();
    }
    // The run U+2000 to U+200A differs only in its last byte, so a range test covers it. The size
    // is checked before the bytes are indexed.
    if (r.size() >= 3 && r[0] == '\xE2' && r[1] == '\x80' && static_cast<unsigned char>(r[2]) >= 0x80 &&
        static_cast<unsigned char>(r[2]) <= 0x8A)
      return 3;
    return 0;
  };
  while (i < s.size()) {
    std::size_t w;
    while (i < s.size() && (w = ws_len(i)) > 0) i += w;
    std::size_t start = i;
    while (i < s.size() && ws_len(i) == 0) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// `line` must begin with "@@", which the caller has checked. Text after the closing "@@" is
// ignored, so "@@ -10,3 +12,4 @@ name" gives an old range of 10, 3 and a new range of 12, 4.
std::expected<Hunk, std::string> parse_hunk_header(std::string_view line) {
  std::string_view after = line.substr(2);
  auto close = after.find("@@");
  if (close == std::string_view::npos) return std::unexpected("invalid hunk header: " + std::string(line));
  auto fields = split_ws(after.substr(0, close));
  if (fields.size() < 2) return std::unexpected("invalid hunk header (too few parts): " + std::string(line));
  auto old_range = parse_hunk_range(fields[0], "old");
  if (!old_range) return std::unexpected(old_range.error());
  auto new_range = parse_hunk_range(fields[1], "new");
  if (!new_range) return std::unexpected(new_range.error());
  Hunk h;
  h.old_start = old_range->first;
  h.old_count = old_range->second;
  h.new_start = new_range->first;
  h.new_count = new_range->second;
  return h;
}

}  // namespace

std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, utf8_advance(text, n)));
}

std::string parse_header_path(std::string_view rest) {
  if (rest.starts_with("/dev/null")) return "/dev/null";
  // Diff tools may put a timestamp after a tab, so the path ends there. Spaces stay part of the
  // path.
  if (auto tab = rest.find('\t'); tab != std::string_view::npos) rest = rest.substr(0, tab);
  // One prefix at most is removed: "a/b/x.txt" becomes "b/x.txt".
  if (rest.size() >= 2 && (rest.starts_with("a/") || rest.starts_with("b/"))) rest.remove_prefix(2);
  return std::string(rest);
}

std::expected<std::vector<FilePatch>, std::string> parse_unified_diff(std::string_view text) {
  auto lines = split_lines(text);
  std::vector<FilePatch> files;
  std::size_t i = 0;
  // An empty optional stands for a side that does not exist: no old path for a created file, no
  // new path for a deleted one.
  auto side = [](std::string p) -> std::optional<std::string> {
    if (p == "/dev/null") return std::nullopt;
    return p;
  };
  while (i < lines.size()) {
    std::string_view line = lines[i];
    if (line.empty() || line.starts_with('#')) {
      ++i;
      continue;
    }
    bool git_header = false;
    for (auto h : kGitHeaders) git_header = git_header || line.starts_with(h);
    if (git_header) {
      ++i;
      continue;
    }
    // Outside a file section, anything other than blank lines, '#' lines and git headers is an
    // error, so stray text is reported instead of being dropped.
    if (!line.starts_with("--- ")) {
      return std::unexpected("patch format error: unexpected line '" + first_chars(line, 30) + "'");
    }
    if (i + 1 >= lines.size() || !lines[i + 1].starts_with("+++ ")) {
      return std::unexpected(std::string("patch format error: expected '+++ new_path' after '--- old_path'"));
    }
    FilePatch fp;
    fp.old_path = side(parse_header_path(line.substr(4)));
    fp.new_path = side(parse_header_path(lines[i + 1].substr(4)));
    i += 2;
    // Hunks of this file.
    while (i < lines.size()) {
      std::string_view l = lines[i];
      // Leaves the line unconsumed, so the outer loop reads it as the start of the next file
      // section.
      if (l.starts_with("--- ") || l.starts_with("diff ")) break;
      if (!l.starts_with("@@")) {
        ++i;
        continue;
      }
      auto hunk = parse_hunk_header(l);
      if (!hunk) return std::unexpected(hunk.error());
      std::string_view header = l;
      ++i;
      // These count the lines the header still promises for each side. They decide where the hunk
      // ends and whether a line starting with "--- " is content or a file header.
      std::uint64_t old_left = hunk->old_count, new_left = hunk->new_count;
      while (i < lines.size()) {
        std::string_view b = lines[i];
        if (b.starts_with("@@") || b.starts_with("diff ")) break;
        if (b.starts_with('\\')) {
          // The marker belongs to the line before it, also after the counts are used up.
          if (!hunk->lines.empty()) hunk->lines.back().no_newline = true;
          ++i;
          continue;
        }
        if (old_left == 0 && new_left == 0) {
          // The header's counts are used up: a further added or removed line means the
          // header is wrong, which must not be guessed around; anything else is not ours.
          if ((b.starts_with('+') && !b.starts_with("+++ ")) || (b.starts_with('-') && !b.starts_with("--- "))) {
            return std::unexpected("hunk has more lines than its header '" + first_chars(header, 60) +
                                   "' counts: '" + first_chars(b, 30) + "'");
          }
          break;
        }
        // Deleting the text "-- note" produces the diff line "--- note", which looks like a file
        // header. It is kept as a deletion while old lines are owed, unless a "+++ " line and then
        // an "@@" line come right after it.
        if (b.starts_with("--- ")) {
          // Still owed removed lines: this is one, unless a complete file header follows.
          bool header_follows =
              i + 2 < lines.size() && lines[i + 1].starts_with("+++ ") && lines[i + 2].starts_with("@@");
          if (old_left == 0 || header_follows) break;
        }
        ++i;
        // An empty line is taken as an empty context line whose leading space was lost. Like other
        // context it counts for both sides.
        if (b.empty()) {
          hunk->lines.push_back({HunkLineKind::Context, ""});
          // The counts are unsigned, and one side can run out before the other; without the test,
          // a count at 0 would wrap to a huge value and the hunk would not end.
          if (old_left) --old_left;
          if (new_left) --new_left;
          continue;
        }
        switch (b.front()) {
          case ' ':
            hunk->lines.push_back({HunkLineKind::Context, std::string(b.substr(1))});
            if (old_left) --old_left;
            if (new_left) --new_left;
            break;
          case '+':
            hunk->lines.push_back({HunkLineKind::Add, std::string(b.substr(1))});
            if (new_left) --new_left;
            break;
          case '-':
            hunk->lines.push_back({HunkLineKind::Delete, std::string(b.substr(1))});
            if (old_left) --old_left;
            break;
          default:
            // A line without a known marker is taken as context with its full text, as nothing was
            // there to strip.
            hunk->lines.push_back({HunkLineKind::Context, std::string(b)});
            if (old_left) --old_left;
            if (new_left) --new_left;
            break;
        }
      }
      fp.hunks.push_back(std::move(*hunk));
    }
    files.push_back(std::move(fp));
  }
  if (files.empty()) return std::unexpected(std::string("patch does not contain any file changes (no '---' lines found)"));
  return files;
}

// Keeps the ending of every line beside its text, so a file with mixed endings can be written back
// unchanged. "a\r\nb" gives "a" with "\r\n" and "b" with an empty ending; empty content gives no
// lines.
std::vector<PatchLine> split_patch_lines(const std::string& content) {
  std::vector<PatchLine> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t nl = content.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back({content.substr(start), ""});
      break;
    }
    // The test `nl > start` keeps an empty line from looking at the byte before it, which would
    // belong to the previous line or lie before the content.
    bool cr = nl > start && content[nl - 1] == '\r';
    lines.push_back({content.substr(start, nl - start - (cr ? 1 : 0)), cr ? "\r\n" : "\n"});
    start = nl + 1;
  }
  return lines;
}

// Joins "a" without an ending and "b" with "\n" into "a\nb\n" when `default_eol` is "\n".
std::string join_patch_lines(const std::vector<PatchLine>& lines, std::string_view default_eol) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += lines[i].text;
    std::string_view eol = lines[i].eol;
    // A former last line without an ending that now has lines after it gets one; the last
    // line keeps what it has (the file's own ending, or an added line's).
    if (i + 1 < lines.size() && eol.empty()) eol = default_eol;
    text += eol;
  }
  return text;
}

// Finds where all of `want` matches consecutive lines, as a 0-based index. The expected position
// wins, then the nearest match above it that starts within `window` lines, then the first match
// below. A match above is thus preferred even when one below is closer. An empty `want`, or one
// longer than the file, gives no position.
std::optional<std::size_t> find_hunk_position(const std::vector<PatchLine>& lines,
                                              const std::vector<std::string_view>& want, std::size_t expected,
                                              std::size_t window, std::size_t* comparisons) {
  const std::size_t total = lines.size();
  const std::size_t n = want.size();
  if (n == 0 || n > total) return std::nullopt;
  std::size_t compared = 0;
  // The destructor adds the work done to `*comparisons` on whichever return is taken. It adds to
  // the caller's value, so totals can build up over several calls.
  struct Count {
    std::size_t& compared;
    std::size_t* out;
    ~Count() {
      if (out) *out += compared;
    }
  } count{compared, comparisons};

  // `n` is at most `total` here, so the subtraction cannot wrap. This direct check settles a hunk
  // that fits where its header says, without building the tables below.
  if (expected <= total - n) {
    std::size_t k = 0;
    while (k < n) {
      ++compared;
      if (lines[expected + k].text != want[k]) break;
      ++k;
    }
    if (k == n) return expected;
  }

  // Knuth-Morris-Pratt over lines: `fallback[j]` is the length of the longest proper prefix
  // of the first j + 1 wanted lines that is also their suffix. Lines are compared by hash
  // first, so a text is compared only when it very likely matches.
  const std::hash<std::string_view> hash;
  std::vector<std::size_t> want_hash(n);
  for (std::size_t j = 0; j < n; ++j) want_hash[j] = hash(want[j]);
  auto same_wanted = [&](std::size_t a, std::size_t b) {
    ++compared;
    return want_hash[a] == want_hash[b] && want[a] == want[b];
  };
  // For the wanted lines A B A B the table becomes 0 0 1 2: after a mismatch at the fifth step the
  // last A B still counts as matched, so no file line has to be read twice.
  std::vector<std::size_t> fallback(n, 0);
  for (std::size_t j = 1, k = 0; j < n; ++j) {
    while (k > 0 && !same_wanted(j, k)) k = fallback[k - 1];
    if (same_wanted(j, k)) ++k;
    fallback[j] = k;
  }

  std::optional<std::size_t> above;
  // Stops at 0 instead of wrapping: an expected index of 5 with a window of 10 starts at the top
  // of the file.
  const std::size_t from = expected > window ? expected - window : 0;
  std::size_t matched = 0;
  for (std::size_t i = from; i < total; ++i) {
    const std::string& line = lines[i].text;
    const std::size_t line_hash = hash(line);
    auto same = [&](std::size_t j) {
      ++compared;
      return want_hash[j] == line_hash && want[j] == line;
    };
    while (matched > 0 && !same(matched)) matched = fallback[matched - 1];
    if (same(matched)) ++matched;
    if (matched < n) continue;
    // The match ends at line `i`, so with `n` = 3 and `i` = 7 it starts at 5.
    const std::size_t p = i + 1 - n;
    if (p == expected) return p;
    // Matches turn up in rising order, so the first one past the expected line ends the search; no
    // later one could be nearer.
    if (p > expected) return above ? above : std::optional<std::size_t>(p);
    above = p;  // the nearest fit above so far
    // Falls back as after a mismatch, so that overlapping matches are found and `matched` stays a
    // valid index into `want`.
    matched = fallback[n - 1];
  }
  return above;
}

// Places one hunk in `lines`. Hunks of a file go in order, sharing `line_delta`, the net number of
// lines that earlier hunks added. Both are changed only after every check has passed, so a failed
// hunk leaves them as they were. `number` serves the error text.
std::expected<void, std::string> apply_hunk(std::vector<PatchLine>& lines, const Hunk& hunk, std::size_t number,
                                            std::int64_t& line_delta, std::string_view default_eol) {
  // The old side is the context and deleted lines in order, which is what the file must contain
  // now. The views point into `hunk`, which is not changed here.
  std::vector<std::string_view> old_side;
  std::int64_t adds = 0, dels = 0;
  for (const auto& l : hunk.lines) {
    if (l.kind != HunkLineKind::Add) old_side.push_back(l.text);
    if (l.kind == HunkLineKind::Add) ++adds;
    if (l.kind == HunkLineKind::Delete) ++dels;
  }
  const std::int64_t total = static_cast<std::int64_t>(lines.size());
  const std::int64_t n = static_cast<std::int64_t>(old_side.size());
  auto failure = [&](const std::string& why) {
    return std::unexpected(fmt::format("hunk #{} (line ~{}) failed to apply: {}", number, hunk.old_start, why));
  };
  // Line numbers of any real file fit easily; a start beyond this is a broken header.
  constexpr std::uint64_t kMaxLineNumber = std::uint64_t{1} << 62;
  // The limit also makes the cast to a signed type below exact and leaves room for adding
  // `line_delta`.
  if (hunk.old_start > kMaxLineNumber) return failure("start line is out of range");
  // A hunk without old lines ("@@ -5,0 +6 @@", as diff -U0 writes it) inserts after its
  // start line; any other hunk begins at its start line.
  const bool insertion = hunk.old_count == 0 && n == 0;
  const std::int64_t start = static_cast<std::int64_t>(hunk.old_start);
  // Turns the 1-based start into a 0-based index. Start 10 with a delta of 2 gives 11, while an
  // insertion at "-5,0" with no delta gives 5, just after the fifth line. A start of 0 stays at 0.
  std::int64_t expected = (insertion ? start : std::max<std::int64_t>(start - 1, 0)) + line_delta;
  // Earlier deletions or a start past the end can push the index out of the file; an insertion
  // then lands at the nearest end.
  expected = std::clamp<std::int64_t>(expected, 0, total);
  std::int64_t pos = expected;
  if (n > 0) {
    // The old side is looked for a little above the expected line (as far up as it is long,
    // at least 10 lines) and anywhere below it.
    const std::size_t window = static_cast<std::size_t>(std::max<std::int64_t>(10, n));
    auto found = find_hunk_position(lines, old_side, static_cast<std::size_t>(expected), window);
    if (!found) return failure("context mismatch");
    pos = static_cast<std::int64_t>(*found);
  }
  std::vector<PatchLine> replacement;
  // Walks the file lines that the hunk covers. Context and deleted lines advance it; added lines
  // do not.
  std::size_t cursor = static_cast<std::size_t>(pos);
  for (const auto& l : hunk.lines) {
    if (l.kind == HunkLineKind::Add) {
      // An added line ends with a line ending unless the diff marks it as having none.
      replacement.push_back({l.text, l.no_newline ? std::string_view{} : default_eol});
      continue;
    }
    const char* what = l.kind == HunkLineKind::Context ? "context" : "delete";
    if (cursor >= lines.size()) return failure(fmt::format("expected {} line '{}' but reached end of file", what, l.text));
    if (lines[cursor].text != l.text) {
      return failure(fmt::format("expected {} line '{}', got '{}'", what, l.text, lines[cursor].text));
    }
    // The file's own line is copied, not the diff's, so it keeps its ending: a "\r\n" line stays
    // one even if `default_eol` is "\n". A deleted line is passed over and so left out.
    if (l.kind == HunkLineKind::Context) replacement.push_back(lines[cursor]);
    ++cursor;
  }
  // Erasing first leaves `pos` as the right place to insert. For a pure insertion the erased range
  // is empty.
  lines.erase(lines.begin() + pos, lines.begin() + static_cast<std::ptrdiff_t>(cursor));
  lines.insert(lines.begin() + pos, replacement.begin(), replacement.end());
  // Three added lines and one deleted line move the expected place of later hunks down by 2.
  line_delta += adds - dels;
  return {};
}


}  // namespace quorvane::tools::files
