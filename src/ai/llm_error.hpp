// The model-call error as the provider layer uses it: the core's `LlmError`, and the one
// constructor the driver needs beyond the core's (an HTTP status to its error kind).
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <string>

namespace quorvane::ai {

/// The model-call error (display texts in the core's error table).
using LlmError = core::LlmError;

/// `ClientError` below 500, `ServerError` from 500 on.
inline LlmError llm_http_error(std::uint16_t status, std::string message) {
  return status < 500 ? LlmError::client_error(status, std::move(message))
                      : LlmError::server_error(status, std::move(message));
}

}  // namespace quorvane::ai
