// The default operations of the extension interface: each completes at once with success.
#include "extensions/extension.hpp"

namespace quorvane::extensions {

support::Awaitable<ExtResult<void>> Extension::start(ExtensionContext) { co_return ExtResult<void>{}; }

support::Awaitable<ExtResult<void>> Extension::shutdown(ExtensionStopReason) { co_return ExtResult<void>{}; }

support::Awaitable<ExtResult<void>> Extension::health_check() { co_return ExtResult<void>{}; }

support::Awaitable<ExtResult<void>> Extension::configure(nlohmann::json) { co_return ExtResult<void>{}; }

}  // namespace quorvane::extensions
