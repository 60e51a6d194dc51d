// The answer type of extension calls, for headers that only name it in declarations.
#pragma once

#include <expected>

#include "core/error.hpp"

namespace quorvane::extensions {

using core::ExtensionError;

/// An asynchronous answer of an extension: a value or an `ExtensionError`.
template <class T>
using ExtResult = std::expected<T, ExtensionError>;

}  // namespace quorvane::extensions
