// Records that travel between a tool and the rest of the system besides its result: the
// capability record a tool gives the system prompt, and one page of a persisted tool-result
// artifact (what the session repository hands back and what `read` shows of it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::core {

/// Capability kind code of the six file tools.
inline constexpr std::uint8_t kFileToolKind = 0;
/// Capability kind code of the process tools (`shell`, `terminal`).
inline constexpr std::uint8_t kProcessToolKind = 1;

/// The optional guidance record of a tool, fields in their fixed order.
struct ToolCapabilities {
  /// Free guide text shown for some tool kinds.
  std::string guide;
  /// Caveat texts.
  std::vector<std::string> caveats;
  /// Example texts.
  std::vector<std::string> examples;
  /// Kind codes: 0 file tools, 1 shell and terminal, 2 mode and todo tools, 3 skill and
  /// tool search, 4 the agent tool.
  std::vector<std::uint8_t> kinds;
  /// Deferred group: the tool is listed to the model by name only.
  std::optional<std::string> deferred_group;
  /// Discovery group: the tool returns the schemas of that group's deferred tools.
  std::optional<std::string> discovery_group;

  /// The record with the one kind code `kind` and nothing else.
  static ToolCapabilities of_kind(std::uint8_t kind) {
    ToolCapabilities caps;
    caps.kinds = {kind};
    return caps;
  }

  bool operator==(const ToolCapabilities&) const = default;
};

/// One page of a persisted tool-result artifact, counted in characters (Unicode scalar values).
struct ToolResultPage {
  /// The artifact path as given.
  std::string path;
  /// At most the requested number of characters starting at `char_offset`.
  std::string content;
  /// The character offset as given.
  std::uint64_t char_offset = 0;
  /// Characters in `content`.
  std::uint64_t returned_chars = 0;
  /// Byte length of the whole artifact.
  std::uint64_t total_bytes = 0;
  /// True when at least one character follows the page.
  bool has_more = false;
  /// `char_offset + returned_chars` (saturating) when `has_more`, else absent.
  std::optional<std::uint64_t> next_char_offset;

  bool operator==(const ToolResultPage&) const = default;
};

}  // namespace quorvane::core
