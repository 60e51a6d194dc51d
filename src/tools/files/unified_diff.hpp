// The unified diff reader of `patch`: per-file sections with "--- "/"+++ " headers (git's
// extended header lines skipped, "a/" and "b/" prefixes removed, "/dev/null" for a missing
// side) and their hunks. While a hunk's header counts are not used up, its lines belong to
// it, so a removed line that itself begins with "-- " is not taken for a file header; once
// they are used up the hunk ends, and what follows up to the next hunk or file (a blank line,
// prose) is not part of it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tools::files {

/// The kind of one hunk line.
enum class HunkLineKind : std::uint8_t { Context = 0, Add = 1, Delete = 2 };

/// One hunk line: its kind and its text without marker and line ending.
struct HunkLine {
  HunkLineKind kind = HunkLineKind::Context;
  std::string text;
  /// Followed by a "\ No newline at end of file" marker: the line has no line ending.
  bool no_newline = false;
  bool operator==(const HunkLine&) const = default;
};

/// One "@@" hunk.
struct Hunk {
  std::uint64_t old_start = 0;
  std::uint64_t old_count = 0;
  std::uint64_t new_start = 0;
  std::uint64_t new_count = 0;
  std::vector<HunkLine> lines;
};

/// One file section of a diff.
struct FilePatch {
  /// The "--- " side; absent for "/dev/null" (a new file).
  std::optional<std::string> old_path;
  /// The "+++ " side; absent for "/dev/null" (a deletion).
  std::optional<std::string> new_path;
  std::vector<Hunk> hunks;
};

/// Reads `text` into its file sections (never empty), or the error text.
std::expected<std::vector<FilePatch>, std::string> parse_unified_diff(std::string_view text);

/// One line of a file being patched: its text and its own line ending ("", "\n" or "\r\n").
struct PatchLine {
  std::string text;
  std::string_view eol;
};

/// Splits a file's text into lines, each keeping its own ending.
std::vector<PatchLine> split_patch_lines(const std::string& content);

/// Joins patched lines back into text: a former last line without an ending that now has
/// lines after it gets `default_eol`.
std::string join_patch_lines(const std::vector<PatchLine>& lines, std::string_view default_eol);

/// Where a hunk's old side `want` (its context and removed lines, in order; not empty) fits
/// in `lines`: at `expected` when it fits there, else the nearest fit above it no more than
/// `window` lines up, else the first fit below it; none when it fits nowhere. Past the check
/// at `expected` the file is read once, from the top of the window down, by a string-matching
/// automaton over line hashes, so the work grows with the lines read and the hunk's length,
/// not with their product, however alike the lines are. When `comparisons` is given, the
/// line comparisons made are added to it.
std::optional<std::size_t> find_hunk_position(const std::vector<PatchLine>& lines,
                                              const std::vector<std::string_view>& want, std::size_t expected,
                                              std::size_t window, std::size_t* comparisons = nullptr);

/// Applies hunk number `number` (1-based, for the message) to `lines`. The hunk is looked for
/// at its start line shifted by `line_delta` (what earlier hunks added minus what they
/// removed, updated here), then nearby; added lines end with `default_eol` unless marked as
/// having none. The error is the hunk's message.
std::expected<void, std::string> apply_hunk(std::vector<PatchLine>& lines, const Hunk& hunk, std::size_t number,
                                            std::int64_t& line_delta, std::string_view default_eol);

/// The path of a header after its "--- "/"+++ " marker, or "/dev/null".
std::string parse_header_path(std::string_view rest);

/// The first `n` characters of `text`.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace quorvane::tools::files
