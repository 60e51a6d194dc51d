// Construction helpers for the storage error: every failure of the session store is a
// `StorageError` value, made through these few functions so that the texts the store
// produces (I/O kinds, id-check messages, "Session not found: {}") come from one place.
#pragma once

#include "core/keys.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "base/os_error.hpp"
#include "storage/storage_error.hpp"

namespace quorvane::storage {

/// `StorageError::NotFound` carrying the session id.
StorageError not_found(std::string_view session_id);

/// `StorageError::InvalidId` carrying `text`.
StorageError invalid_id(std::string_view text);

/// `StorageError::Serialization` carrying the JSON writer's or reader's message.
StorageError serialization_error(std::string_view message);

/// `StorageError::Io` whose I/O error has kind `kind` and the message `message`.
StorageError io_error(std::error_code kind, std::string message);

/// `StorageError::Io` of kind `kind` (an errc) with `message`.
StorageError io_error(std::errc kind, std::string message);

/// `StorageError::Io` of kind `kind` with `message`.
StorageError io_error(IoErrorKind kind, std::string message);

/// `StorageError::Io` of the operating-system error `ec`, with the system's text for it.
StorageError os_failure(std::error_code ec);

/// The I/O error kind of an operating-system error code.
using core::io_error_kind;

/// The id check of the store: a refused id becomes `InvalidId` with the check's display text.
std::expected<void, StorageError> check_session_id(std::string_view id);

/// The text of an operating-system error code ("No such file or directory (os error 2)").
using base::os_error_text;

}  // namespace quorvane::storage
