// The settling of tool calls that a stopped turn left without a result: the abort of a turn
// and the repair of a turn that was never closed store them in one form.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "support/async/awaitable.hpp"

namespace quorvane::storage {
struct SessionReadModel;  // storage/read_model.hpp
}

namespace quorvane::session {

class Session;

/// Stores one `tool_call_completed` for each call of `model` left without a result (in the
/// read model's order), each the failure-hint result of a call interrupted before it
/// completed. Stops at the first append that fails and gives its error; otherwise the
/// number of calls settled.
support::Awaitable<std::expected<std::size_t, core::StorageError>> settle_interrupted_tool_calls(
    std::shared_ptr<Session> session, storage::SessionReadModel model, std::optional<std::string> turn_id);

}  // namespace quorvane::session
