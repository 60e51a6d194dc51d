// The time budgets and error codes that several components share: one name for each, so
// that the pieces that must agree (a hook's limit and the dispatcher's, the shutdown's
// stages) cannot drift apart. Standard library only; included anywhere.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvane::core {

/// How long one call into an extension may take: a hook, `start`, `configure`, a command's
/// handler, its own `shutdown`, a model chat it asks the host for. An extension that never
/// answers must not hold up a turn, a command or the server's stop.
inline constexpr std::chrono::milliseconds kExtensionCallBudget{30000};

/// How long a graceful shutdown waits for each of its stages (detached turns and background
/// work, open connections, the extensions' stop): a turn waiting for an answer that never
/// comes must not keep the process up.
inline constexpr std::chrono::milliseconds kShutdownBudget{30000};

/// JSON-RPC's internal error: the code of every error message whose cause is not the
/// caller's request.
inline constexpr std::int32_t kInternalErrorCode = -32603;

/// The code of an error message for a command no handler knows.
inline constexpr std::int32_t kUnknownCommandCode = 40402;

}  // namespace quorvane::core
