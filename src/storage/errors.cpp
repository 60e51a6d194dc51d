// The storage error's display texts and the store's error constructors.
#include "storage/errors.hpp"

#include <cstring>

#include <fmt/format.h>

namespace quorvane::storage {

std::string StorageError::to_string() const {
  switch (kind) {
    case StorageErrorKind::NotFound: return "Session not found: " + text;
    case StorageErrorKind::Io: return "IO error: " + text;
    case StorageErrorKind::Serialization: return "Serialization error: " + text;
    case StorageErrorKind::InvalidId: return "Invalid session ID: " + text;
    case StorageErrorKind::LockError: return "Lock error: " + text;
    case StorageErrorKind::Unsupported: return "Unsupported storage operation: " + text;
  }
  return text;
}

StorageError not_found(std::string_view session_id) {
  return StorageError{StorageErrorKind::NotFound, std::string(session_id), {}};
}

StorageError invalid_id(std::string_view text) {
  return StorageError{StorageErrorKind::InvalidId, std::string(text), {}};
}

StorageError serialization_error(std::string_view message) {
  return StorageError{StorageErrorKind::Serialization, std::string(message), {}};
}

StorageError io_error(std::error_code kind, std::string message) {
  return StorageError{StorageErrorKind::Io, std::move(message), kind};
}

StorageError io_error(std::errc kind, std::string message) {
  return io_error(std::make_error_code(kind), std::move(message));
}

std::expected<void, StorageError> check_session_id(std::string_view id) {
  auto checked = core::validate_storage_id(id);
  if (!checked) return std::unexpected(invalid_id(checked.error().to_string()));
  return {};
}

std::string os_error_text(std::error_code code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

}  // namespace quorvane::storage
