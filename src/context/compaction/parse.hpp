// Reading a compaction reply: code-fence stripping, the <analysis>/<summary> tag search,
// the nine-section contract check, runtime-id placeholders and the lenient extraction of
// the summary text from replies that break the contract. Pure functions over text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::context::compaction {

/// A tag found in a text: its start and the offset just past its ">".
struct TagSpan {
  std::size_t start = 0;
  std::size_t end = 0;
};

/// The text without surrounding Markdown code fences (repeatedly), trimmed.
std::string strip_code_fences(std::string_view text);

/// The first acceptable "<name" opening tag (ASCII case-insensitive), or none.
std::optional<TagSpan> find_open_tag(std::string_view text, std::string_view name);

/// The first "</name" closing tag if it is acceptable, or none.
std::optional<TagSpan> find_close_tag(std::string_view text, std::string_view name);

/// None without an opening tag; the trimmed body; or "compact response missing closing </name> tag".
std::expected<std::optional<std::string>, std::string> extract_tagged_block(std::string_view text,
                                                                            std::string_view name);

/// The trimmed summary block of a reply, or the contract violation message.
std::expected<std::string, std::string> validate_summary_sections(std::string_view reply);

/// One token with its id core replaced by a placeholder when it is a runtime id.
std::string redact_id_token(std::string_view token);

/// The text with its layout normalised and runtime ids replaced by placeholders.
std::string redact_runtime_ids(std::string_view text);

/// The summary text of a reply (first stage of parsing a compact response); never fails.
std::string extract_summary_text(std::string_view text);

}  // namespace quorvane::context::compaction
