// The change preview of `edit` and `write`: a unified diff of the old and new text (Myers
// line diff, three lines of context, one header pair), cut to 80 lines, with counts of the
// added and removed lines it shows. Its cost is bounded: a change too large or too scattered
// to diff cheaply gets no preview, and the result says it was left out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/json/nlohmann.hpp"

namespace quorvane::tools::files {

/// One rendered preview.
struct DiffPreview {
  /// The unified diff text (empty when the texts have no differing line); ends with "\n".
  std::string text;
  /// Added lines among the kept lines.
  std::uint64_t insertions = 0;
  /// Removed lines among the kept lines.
  std::uint64_t deletions = 0;
  /// True when the preview was left out because the diff would cost too much.
  bool omitted = false;
};

/// Renders the preview of the change of `path` from `old_text` to `new_text`.
DiffPreview render_diff_preview(std::string_view path, std::string_view old_text, std::string_view new_text);

/// Adds the preview to a result's metadata: "diffOmitted" when it was left out, else (when
/// some line differs) "diff", "insertions" and "deletions".
void add_preview_metadata(std::map<std::string, nlohmann::json>& meta, const DiffPreview& preview);

}  // namespace quorvane::tools::files
