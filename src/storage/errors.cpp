// The storage error's display texts and the store's error constructors.
#include "storage/errors.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "support/fs.hpp"

namespace quorvane::storage {

// Builds the store's error values by passing each failure to the matching `StorageError`
// constructor; the I/O helpers reduce a system error to a kind and a text.
StorageError not_found(std::string_view session_id) { return StorageError::not_found(std::string(session_id)); }

StorageError invalid_id(std::string_view text) { return StorageError::invalid_id(std::string(text)); }

StorageError serialization_error(std::string_view message) {
  return StorageError::serialization(std::string(message));
}

// Only the kind derived from the code and the message are passed on, so a detail of the code that
// matters must be in `message`.
StorageError io_error(std::error_code kind, std::string message) {
  return StorageError::io(io_error_kind(kind), std::move(message));
}

StorageError io_error(IoErrorKind kind, std::string message) { return StorageError::io(kind, std::move(message)); }

StorageError io_error(std::errc kind, std::string message) {
  // The errc becomes a generic-category code first, so both overloads map kinds alike.
  return io_error(std::make_error_code(kind), std::move(message));
}

StorageError os_failure(std::error_code ec) { return io_error(ec, os_error_text(ec)); }

std::expected<void, StorageError> check_session_id(std::string_view id) {
  return core::validate_session_id(id);
}


}  // namespace quorvane::storage
