// Nesting bounds for the free JSON the providers handle: a streamed event or a stored call's
// arguments that nest deeper than the record reader's limit are refused before anything
// walks them recursively (parsing into a value is iterative; copying, dumping and comparing
// a value are not, and 80,000 levels overflow the stack). A value is checked with
// `core::json::nests_deeper_than` against `kMaxJsonNesting`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::ai {

/// The deepest nesting of arrays and objects accepted from a model stream or sent in a request.
inline constexpr std::size_t kMaxJsonNesting = 128;

/// Whether the JSON text `text` opens more than `limit` arrays or objects at once (strings
/// are skipped; the text need not be valid JSON).
bool json_text_too_deep(std::string_view text, std::size_t limit = kMaxJsonNesting);

/// The text of the stream error for an event that nests too deep.
std::string too_deep_event_text();

}  // namespace quorvane::ai
