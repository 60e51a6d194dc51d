// The storage error as the session store uses it. The store speaks to it only through the
// accessors below (`error_kind`, `error_io_kind`, `to_string`) and the constructors of
// `storage/errors.hpp`, so its representation can follow the core's error vocabulary.
#pragma once

#include <string>
#include <system_error>

namespace quorvane::storage {

/// The variants of a storage failure, in declaration order.
enum class StorageErrorKind { NotFound, Io, Serialization, InvalidId, LockError, Unsupported };

/// One failure of the session store.
struct StorageError {
  /// Which variant this is.
  StorageErrorKind kind = StorageErrorKind::Io;
  /// The carried text: session id, I/O message, JSON message or id text.
  std::string text;
  /// For `Io`: the kind of the underlying failure.
  std::error_code io_kind;

  /// The display text ("Session not found: {}", "IO error: {}", ...).
  std::string to_string() const;
};

/// The variant of `error`.
inline StorageErrorKind error_kind(const StorageError& error) { return error.kind; }

/// The kind of the I/O failure behind an `Io` error (empty for other variants).
inline std::error_code error_io_kind(const StorageError& error) { return error.io_kind; }

/// The carried text of `error` (without the variant's prefix).
inline const std::string& error_text(const StorageError& error) { return error.text; }

/// The display text of `error`.
inline std::string to_string(const StorageError& error) { return error.to_string(); }

}  // namespace quorvane::storage
