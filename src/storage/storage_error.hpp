// The storage error as the session store uses it: the core's `StorageError`, reached
// through the accessors below and the constructors of `storage/errors.hpp`.
#pragma once

#include <string>

#include "core/error.hpp"

namespace quorvane::storage {

/// One failure of the session store.
using StorageError = core::StorageError;
/// The variants of a storage failure, in declaration order.
using StorageErrorKind = core::StorageError::Kind;
/// The kind of an operating-system I/O failure.
using IoErrorKind = core::IoErrorKind;

/// The variant of `error`.
inline StorageErrorKind error_kind(const StorageError& error) { return error.kind; }

/// The kind of the I/O failure behind an `Io` error.
inline IoErrorKind error_io_kind(const StorageError& error) { return error.io_kind; }

/// The carried text of `error` (without the variant's prefix).
inline const std::string& error_text(const StorageError& error) { return error.detail; }

}  // namespace quorvane::storage
