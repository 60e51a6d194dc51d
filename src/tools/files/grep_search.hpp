// The search engine of the `grep` tool: a compiled matcher (RE2, or a plain substring search
// for literal text) and a line searcher that reads a file through one reused buffer,
// transcodes files that begin with a UTF-16 byte-order mark, recognises binary files by a
// NUL byte, and reports matching lines (or multi-line matches) with context into the page
// state of one search.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace quorvane::tools::files {

/// What `grep` reports.
enum class GrepOutputMode { Content, FilesWithMatches, Count };

/// One match collected in content mode.
struct GrepMatch {
  /// The file's path as searched.
  std::string path;
  /// The matched line (or lines), formatted by `format_match_line`.
  std::string text;
  /// Context lines before the match.
  std::vector<std::string> before;
  /// Context lines after the match.
  std::vector<std::string> after;
  /// 1-based number of the match's first line.
  std::uint64_t line_number = 0;
  /// Lines in the matched text, at least 1.
  std::uint64_t line_count = 1;
};

/// The state of a whole search: what was collected for the page and the counters.
struct GrepPage {
  GrepOutputMode mode = GrepOutputMode::FilesWithMatches;
  std::uint64_t page_size = 250;
  std::uint64_t offset = 0;
  std::vector<GrepMatch> matches;
  std::vector<std::string> files;
  std::map<std::string, std::uint64_t> counts;
  /// Items met so far (inside and before the page).
  std::uint64_t met = 0;
  /// Files left out because they hold a NUL byte.
  std::uint64_t skipped_files = 0;
  /// Files that could not be opened or read (or were too large to hold for a
  /// multi-line search), skipped.
  std::uint64_t unreadable_files = 0;
  /// A further item was found beyond the page; the search has ended.
  bool has_more = false;
};

/// A substring search: looks for two of the needle's less common bytes at their distance
/// from each other, many positions at a time, and compares the whole needle only there.
class SubstringFinder {
 public:
  SubstringFinder() = default;
  /// A search for `needle` (may be empty: `find` then matches at the start); with
  /// `fold_case`, an ASCII letter of the needle matches either of its cases.
  explicit SubstringFinder(std::string needle, bool fold_case = false);

  /// The text looked for.
  const std::string& needle() const { return needle_; }

  /// The first occurrence in `[p, p + n)`, or null.
  const char* find(const char* p, std::size_t n) const;

 private:
  std::string needle_;
  bool fold_ = false;
  std::size_t first_ = 0;   // offsets in the needle of the two bytes looked for
  std::size_t second_ = 0;
};

/// A compiled search pattern.
class GrepMatcher {
 public:
  /// Compiles `pattern` (escaped first when `literal`); the error is the engine's text.
  static std::expected<GrepMatcher, std::string> compile(const std::string& pattern, bool literal,
                                                         bool case_insensitive, bool multiline);
  GrepMatcher(GrepMatcher&&) noexcept;
  GrepMatcher& operator=(GrepMatcher&&) noexcept;
  ~GrepMatcher();

  /// Whether matches may span lines.
  bool multiline() const { return multiline_; }

  /// Finds the first match in `text[from, to)`; returns its [start, end) or false.
  bool find(std::string_view text, std::size_t from, std::size_t to, std::size_t& start, std::size_t& end) const;

 private:
  GrepMatcher() = default;
  std::unique_ptr<re2::RE2> re_;
  SubstringFinder prefilter_;  // text every match holds (line mode), looked for before the regex
  SubstringFinder needle_;     // set when a plain substring search suffices
  bool use_needle_ = false;
  bool multiline_ = false;
};

/// Buffers reused from one file to the next.
struct GrepBuffers {
  std::string data;
  std::string raw;
};

/// Context sizes and the line cap of one search.
struct GrepSearchSettings {
  std::uint64_t before_context = 0;
  std::uint64_t after_context = 0;
};

/// What the search of one file produced, before it is placed on the page.
struct FileHits {
  /// Content mode: the file's matches, at most the number asked for.
  std::vector<GrepMatch> matches;
  /// Matches (matching lines, or multi-line matches) found.
  std::uint64_t count = 0;
  /// The file holds a NUL byte (nothing else counts then).
  bool binary = false;
  /// The file could not be read to its end (nothing else counts then).
  bool unreadable = false;
};

/// A file size that is not known.
inline constexpr std::uint64_t kUnknownSize = UINT64_MAX;

/// Searches the file open as `fd` (closed here), shown as `path`; `size` is its size when it
/// was opened (or `kUnknownSize`), so that a file read to that size needs no further read to
/// find its end. Content mode keeps at most `need` matches; the other modes stop at what they
/// need. The buffers are reused across files and stay bounded whatever the line lengths
/// (multi-line searches hold the file).
FileHits search_open_file(int fd, std::uint64_t size, const std::string& path, const GrepMatcher& matcher,
                          const GrepSearchSettings& settings, GrepOutputMode mode, std::uint64_t need,
                          GrepBuffers& buffers);

/// How many matches content mode can still use from the next file (1 in the other modes).
std::uint64_t matches_wanted(const GrepPage& page);

/// Places one file's hits on the page, in search order; false once the search must end (the
/// page is full and one more item was found).
bool place_file_hits(GrepPage& page, const std::string& path, FileHits&& hits);

/// Searches one file into `page`; returns false once the search must end (the page is full
/// and one more item was found).
bool grep_search_file(const std::string& path, const GrepMatcher& matcher, const GrepSearchSettings& settings,
                      GrepPage& page, GrepBuffers& buffers);

/// A matched or context line as shown: lossy UTF-8, final line breaks removed, cut to 500
/// bytes on a character boundary and then marked with "…".
std::string format_match_line(std::string_view bytes);

}  // namespace quorvane::tools::files
