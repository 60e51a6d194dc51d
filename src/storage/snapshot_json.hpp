// JSON forms of the read model and of the projection snapshot that stores it. The record
// descriptions for the JSON engine (members in written order, which are optional, which
// default) are in snapshot_json.cpp, so one description drives both the pretty writer and
// the strict reader.
#pragma once

#include "storage/read_model.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace quorvane::storage {

/// The version a projection snapshot is written with and the only one read.
inline constexpr std::uint32_t kSnapshotVersion = 2;

/// The content of one projection snapshot file.
struct SessionProjectionSnapshot {
  /// Format version.
  std::uint32_t version = kSnapshotVersion;
  /// When it was written (informative only).
  std::string created_at;
  /// The whole read model.
  SessionReadModel model;
};

/// The pretty-printed snapshot text (two-space indent, no final line feed).
std::string write_snapshot_text(const SessionProjectionSnapshot& snapshot);

/// Reads a snapshot text strictly (the version is not checked here).
std::expected<SessionProjectionSnapshot, core::json::JsonError> read_snapshot_text(std::string_view text);

}  // namespace quorvane::storage
