// The session component's error: a storage failure, an extension failure, or a cursor text
// that is not an event sequence number; with `parse_cursor`, which reads such a text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core/error.hpp"

namespace quorvane::session {

/// One failure of a session operation.
struct SessionError {
  /// A repository call failed.
  struct Storage {
    core::StorageError error;
    bool operator==(const Storage&) const = default;
  };
  /// An extension hook dispatch failed.
  struct Extension {
    core::ExtensionError error;
    bool operator==(const Extension&) const = default;
  };
  /// A cursor text that is not an unsigned 64-bit decimal number.
  struct InvalidCursor {
    std::string text;
    bool operator==(const InvalidCursor&) const = default;
  };
  std::variant<Storage, Extension, InvalidCursor> value;

  /// Wraps a storage error.
  static SessionError storage(core::StorageError error) { return {Storage{std::move(error)}}; }
  /// Wraps an extension error.
  static SessionError extension(core::ExtensionError error) { return {Extension{std::move(error)}}; }
  /// A rejected cursor text.
  static SessionError invalid_cursor(std::string text) { return {InvalidCursor{std::move(text)}}; }

  /// "Storage error: {}", "Extension error: {}" or
  /// "invalid session cursor (expected u64 event seq): {}".
  std::string to_string() const;
  bool operator==(const SessionError&) const = default;
};

/// Reads a cursor: none is 0; otherwise an optional "+" and one or more ASCII digits, at most
/// 18446744073709551615; anything else is `InvalidCursor` holding the text.
std::expected<std::uint64_t, SessionError> parse_cursor(std::optional<std::string> cursor);

}  // namespace quorvane::session
