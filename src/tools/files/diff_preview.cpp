// Myers line diff with a work budget, hunk grouping as `diff -u` does, and the 80-line cap.
#include "tools/files/diff_preview.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace quorvane::tools::files {
namespace {

// Turns two versions of a text into a capped unified diff. render_diff_preview splits both into
// lines, sets aside their common start and end, maps the remaining lines to integers and hands
// them to myers, whose script it expands to edits over the whole file, groups into hunks and
// finally cuts and counts. Identical texts yield an empty preview, while too much input or a
// search over budget yields only the omitted flag. The line views point into the caller's texts,
// which must stay alive throughout.
constexpr std::size_t kContext = 3;
constexpr std::size_t kMaxKeptLines = 80;
constexpr std::size_t kMaxInputBytes = 16u << 20;
constexpr std::int64_t kMaxEdits = 2000;
constexpr std::uint64_t kMaxWork = 40'000'000;

// Lines with their terminators ("\n", "\r\n" or a lone "\r").
std::vector<std::string_view> split_keep(std::string_view s) {
  // Only the "\n" of a "\r\n" pair ends the line, so "a\r\nb\rc" gives "a\r\n", "b\r" and "c".
  // Joined together the pieces are the input again, and empty input gives no lines.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') {
      out.push_back(s.substr(start, i + 1 - start));
      start = i + 1;
    } else if (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n')) {
      out.push_back(s.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

enum class Op : std::uint8_t { Equal, Delete, Insert };

// The edit script between `a` and `b` (line ids), or false when over budget.
bool myers(const std::vector<int>& a, const std::vector<int>& b, std::vector<Op>& script) {
  const std::int64_t n = static_cast<std::int64_t>(a.size()), m = static_cast<std::int64_t>(b.size());
  const std::int64_t max_d = std::min<std::int64_t>(n + m, kMaxEdits);
  // Diagonal k = x - y can be negative, so it is stored at offset + k; with max_d = 2 the seven
  // entries cover k from -3 to 3. Round 0 reads the zero at k = 1, one beyond its own range, as
  // its starting point.
  const std::int64_t offset = max_d + 1;
  std::vector<std::int64_t> v(static_cast<std::size_t>(2 * max_d + 3), 0);
  std::vector<std::vector<std::int64_t>> trace;
  std::uint64_t work = 0;
  std::int64_t found = -1;
  for (std::int64_t d = 0; d <= max_d && found < 0; ++d) {
    // Saved before the round overwrites it, for the walk back. Round d adds 2d + 1 entries, so
    // 2000 edits keep 2001 * 2001 = 4,004,001 numbers, which the edit limit thereby bounds.
    trace.emplace_back(v.begin() + (offset - d), v.begin() + (offset + d + 1));
    for (std::int64_t k = -d; k <= d; k += 2) {
      std::int64_t x;
      // One edit moves to a neighbouring diagonal: from k + 1 by an insertion (x stays) or from k
      // - 1 by a deletion (x grows by one), whichever gets further along `a`; a tie takes the
      // deletion. The walk back repeats this test, so both must change together.
      if (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1])) {
        x = v[offset + k + 1];
      } else {
        x = v[offset + k - 1] + 1;
      }
      std::int64_t y = x - k;
      while (x < n && y < m && a[x] == b[y]) {
        ++x;
        ++y;
        ++work;
      }
      v[offset + k] = x;
      // Matched lines and visited diagonals each cost one unit, so long equal runs followed on
      // many diagonals use up the budget too.
      if (++work > kMaxWork) return false;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return false;
  // Walk back through the saved frontiers.
  std::vector<Op> rev;
  std::int64_t x = n, y = m;
  for (std::int64_t d = found; d > 0; --d) {
    const auto& prev = trace[static_cast<std::size_t>(d)];  // frontier before step d, indexed k + d - 1... see below
    // trace[d] holds v before round d, covering k in [-d, d]; entries for k +- 1 of round d-1.
    auto at = [&](std::int64_t k) { return prev[static_cast<std::size_t>(k + d)]; };
    std::int64_t k = x - y;
    std::int64_t prev_k;
    if (k == -d || (k != d && at(k - 1) < at(k + 1))) {
      prev_k = k + 1;
    } else {
      prev_k = k - 1;
    }
    std::int64_t prev_x = at(prev_k);
    std::int64_t prev_y = prev_x - prev_k;
    // The equal lines followed the edit in the forward round, so going backwards they are undone
    // first.
    while (x > prev_x && y > prev_y) {
      rev.push_back(Op::Equal);
      --x;
      --y;
    }
    if (x == prev_x) {
      rev.push_back(Op::Insert);
      --y;
    } else {
      rev.push_back(Op::Delete);
      --x;
    }
  }
  while (x > 0 && y > 0) {
    rev.push_back(Op::Equal);
    --x;
    --y;
  }
  script.assign(rev.rbegin(), rev.rend());
  return true;
}

struct Edit {
  Op op;
  std::size_t old_index;
  std::size_t new_index;
};

// Line numbers are 1-based and a count of one is left out: index 4 gives "5", or "5,3" for three
// lines. For an empty range the number is that of the line before it, so an insertion into an
// empty file shows "0,0".
std::string range_text(std::size_t start_index, std::size_t count) {
  if (count == 1) return std::to_string(start_index + 1);
  if (count == 0) return std::to_string(start_index) + ",0";
  return std::to_string(start_index + 1) + "," + std::to_string(count);
}

}  // namespace

DiffPreview render_diff_preview(std::string_view path, std::string_view old_text, std::string_view new_text) {
  DiffPreview out;
  if (old_text == new_text) return out;
  if (old_text.size() + new_text.size() > kMaxInputBytes) {
    out.omitted = true;
    return out;
  }
  auto a_lines = split_keep(old_text);
  auto b_lines = split_keep(new_text);
  std::size_t prefix = 0;
  while (prefix < a_lines.size() && prefix < b_lines.size() && a_lines[prefix] == b_lines[prefix]) ++prefix;
  std::size_t suffix = 0;
  // Counting only lines beyond the prefix keeps the two from overlapping: from "x\nx\n" to "x\n"
  // the prefix takes the one shared line and the suffix stays 0.
  while (suffix < a_lines.size() - prefix && suffix < b_lines.size() - prefix &&
         a_lines[a_lines.size() - 1 - suffix] == b_lines[b_lines.size() - 1 - suffix])
    ++suffix;
  std::unordered_map<std::string_view, int> ids;
  auto intern = [&](std::string_view l) {
    auto [it, _] = ids.emplace(l, static_cast<int>(ids.size()));
    return it->second;
  };
  std::vector<int> a, b;
  for (std::size_t i = prefix; i < a_lines.size() - suffix; ++i) a.push_back(intern(a_lines[i]));
  for (std::size_t i = prefix; i < b_lines.size() - suffix; ++i) b.push_back(intern(b_lines[i]));
  std::vector<Op> middle;
  if (!myers(a, b, middle)) {
    out.omitted = true;
    return out;
  }
  // The full edit script, with each run of changes ordered deletions first.
  std::vector<Edit> edits;
  std::size_t oi = 0, ni = 0;
  for (std::size_t i = 0; i < prefix; ++i) edits.push_back({Op::Equal, oi++, ni++});
  for (std::size_t i = 0; i < middle.size();) {
    if (middle[i] == Op::Equal) {
      edits.push_back({Op::Equal, oi++, ni++});
      ++i;
      continue;
    }
    std::size_t j = i;
    std::vector<Edit> ins;
    while (j < middle.size() && middle[j] != Op::Equal) {
      if (middle[j] == Op::Delete) {
        edits.push_back({Op::Delete, oi++, ni});
      } else {
        ins.push_back({Op::Insert, oi, ni++});
      }
      ++j;
    }
    for (auto& e : ins) {
      // Recorded while deletions of the run could still follow, so the old position is set again
      // to the one after them.
      e.old_index = oi;
      edits.push_back(e);
    }
    i = j;
  }
  for (std::size_t i = 0; i < suffix; ++i) edits.push_back({Op::Equal, oi++, ni++});

  // Group into hunks.
  std::string raw;
  std::vector<std::size_t> changes;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    if (edits[i].op != Op::Equal) changes.push_back(i);
  }
  if (changes.empty()) return out;
  raw += "--- ";
  raw.append(path);
  raw += "\n+++ ";
  raw.append(path);
  raw += "\n";
  std::size_t ci = 0;
  while (ci < changes.size()) {
    std::size_t first = changes[ci];
    std::size_t last = first;
    // Changes with up to six equal lines between them share a hunk, since their contexts would
    // touch or overlap: edits 10 and 17 join, while 10 and 18 give two hunks, one ending at 13 and
    // one starting at 15.
    std::size_t cj = ci + 1;
    while (cj < changes.size() && changes[cj] - last - 1 <= 2 * kContext) last = changes[cj++];
    std::size_t lo = first >= kContext ? first - kContext : 0;
    std::size_t hi = std::min(edits.size() - 1, last + kContext);
    std::size_t old_count = 0, new_count = 0;
    for (std::size_t i = lo; i <= hi; ++i) {
      if (edits[i].op != Op::Insert) ++old_count;
      if (edits[i].op != Op::Delete) ++new_count;
    }
    raw += "@@ -" + range_text(edits[lo].old_index, old_count) + " +" + range_text(edits[lo].new_index, new_count) +
           " @@\n";
    for (std::size_t i = lo; i <= hi; ++i) {
      std::string_view line;
      char tag;
      if (edits[i].op == Op::Insert) {
        tag = '+';
        line = b_lines[edits[i].new_index];
      } else {
        tag = edits[i].op == Op::Delete ? '-' : ' ';
        line = a_lines[edits[i].old_index];
      }
      raw += tag;
      raw.append(line);
      if (!line.ends_with('\n') && !line.ends_with('\r')) raw += "\n\\ No newline at end of file\n";
    }
    ci = cj;
  }

  // Cap and count.
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t nl = raw.find('\n', pos);
    std::string_view piece = std::string_view(raw).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? raw.size() : nl + 1;
    if (nl != std::string::npos && piece.ends_with('\r')) piece.remove_suffix(1);
    if (nl == std::string::npos && piece.empty()) break;
    // Headers count towards the 80, so a new file of 100 plain lines shows two header lines, one
    // "@@" line and 77 insertions, and reports 77. The marker appears only when an 81st line
    // exists.
    if (kept == kMaxKeptLines) {
      out.text += "... (truncated)\n";
      break;
    }
    if (piece.starts_with('+') && !piece.starts_with("+++")) ++out.insertions;
    if (piece.starts_with('-') && !piece.starts_with("---")) ++out.deletions;
    out.text.append(piece);
    out.text += '\n';
    ++kept;
  }
  return out;
}

void add_preview_metadata(std::map<std::string, nlohmann::json>& meta, const DiffPreview& preview) {
  if (preview.omitted) {
    meta["diffOmitted"] = true;
  } else if (!preview.text.empty()) {
    meta["diff"] = preview.text;
    meta["insertions"] = preview.insertions;
    meta["deletions"] = preview.deletions;
  }
}

}  // namespace quorvane::tools::files
