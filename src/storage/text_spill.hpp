// Large texts of an open session's read model are held in an unnamed file that the system
// maps on demand instead of on the heap. A finished reply may be as large as the reply limit;
// once it is in the log and the turn's readers have taken it, nothing reads it until the
// conversation is read again, and then the pages come back from the file (the page cache)
// without a copy. A text that cannot be moved (no such file can be made here, the disk is
// full) stays where it is.
//
//   auto moved = spill_large_texts(model, session_dir, seq);   // the messages event `seq` touched
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/shared_text.hpp"
#include "storage/read_model.hpp"

namespace quorvane::storage {

/// Texts of at least this many bytes are moved out of the heap.
inline constexpr std::size_t kSpillTextBytes = 1024 * 1024;

/// `text`, held in an unnamed file made in `dir` and mapped read-only; nullopt when the file
/// cannot be made or written.
std::optional<core::SharedText> spill_text(const std::filesystem::path& dir, std::string_view text);

/// A text moved out of the heap: what the model held, and what it holds now.
struct MovedText {
  core::SharedText from;
  core::SharedText to;
};

/// Moves every text part of at least kSpillTextBytes of the messages and context messages of
/// `model` into files made in `dir` (only those last updated by the event `seq`, when given).
/// A text that both lists hold, or hold as equal copies, is moved once and then shared.
std::vector<MovedText> spill_large_texts(SessionReadModel& model, const std::filesystem::path& dir,
                                         std::optional<std::uint64_t> seq = std::nullopt);

}  // namespace quorvane::storage
