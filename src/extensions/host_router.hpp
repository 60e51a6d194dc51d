// The host capability router: the one entry point through which extension processes call
// back into the host (`quorvane.*` capabilities). A call is checked in this order:
// cancellation, the capability kind the caller declared, the input's JSON syntax; then it
// goes to the handler of its exact name. Every answer is one JSON object or one
// `ErrorPayload` with a fixed code:
//
//   cancelled  unknown_capability  permission_denied  invalid_input  invalid_request
//   not_implemented  backend_unavailable  io_error  file_too_large  read_failed
//   emit_failed  session_error  llm_error  timeout  stream_not_supported
//
// The router's operations are synchronous: the calling thread blocks. Handlers that wait
// for asynchronous work (model chats, session history, the session API) run it to
// completion on the router's own runtime through `run_blocking`; file work (session state,
// workspace reads) runs on the calling thread.
#pragma once

#include "extensions/emitter.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/nlohmann.hpp"
#include "core/shared_constants.hpp"
#include "extension_sdk/host_records.hpp"
#include "extensions/host_handles.hpp"
#include "support/async/cancel.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::extensions {

using extension_sdk::CapabilityDescriptor;
using extension_sdk::ErrorPayload;
using extension_sdk::StreamEvent;

/// One call's answer.
using HostResult = std::expected<nlohmann::json, ErrorPayload>;

/// What the caller knows about one capability call.
struct HostInvocationContext {
  std::string caller_extension_id;
  /// The kinds the extension declared; the grant check looks here.
  std::vector<ExtensionCapability> declared_capabilities;
  std::optional<std::string> caller_session_id;
  /// The caller session's storage directory (holds `extension_data`).
  std::optional<std::filesystem::path> session_store_dir;
  std::optional<std::string> working_dir;
  /// The extension's event declarations, by type.
  DeclaredEvents declared_events;
  std::shared_ptr<tools::SessionControl> session_control;
  std::optional<EventSender> event_sender;
  std::optional<support::CancellationToken> cancel;
  /// Set on every call forwarded from an extension process's synchronous invoke.
  bool peer_synchronous = false;
  /// For a call into an extension process: its bound from the moment the process takes it
  /// (hook calls); none: the process's own call limit.
  std::optional<std::chrono::milliseconds> time_limit;
};

/// The handles the router serves from; each optional, fixed for its lifetime.
struct HostRouter {
  std::optional<std::string> default_working_dir;
  std::shared_ptr<ai::LlmProvider> main_provider;
  std::shared_ptr<ai::LlmProvider> small_provider;
  std::shared_ptr<storage::SessionRepository> session_repository;
  /// How long a model chat may take.
  std::chrono::milliseconds chat_timeout = core::kExtensionCallBudget;
};

/// An error record with no hint, no details, not retryable.
ErrorPayload host_error(std::string_view code, std::string message);

/// The kind `name` requires, if the caller declared it.
std::expected<ExtensionCapability, ErrorPayload> check_capability_grant(
    std::string_view name, const std::vector<ExtensionCapability>& declared);

/// Exactly one JSON value (white space may follow), nesting at most 128 levels.
HostResult parse_input(std::string_view text);

/// A unary capability call.
HostResult invoke_capability(const HostRouter& router, std::string_view name, std::string_view input,
                             const HostInvocationContext& context);

/// A streaming call (only the two model chats stream): the events in order, or an error.
std::expected<std::vector<StreamEvent>, ErrorPayload> invoke_capability_stream(
    const HostRouter& router, std::string_view name, std::string_view input, std::string invoke_id,
    const HostInvocationContext& context);

/// The descriptors the handshake announces for the declared kinds, in declared order.
std::vector<CapabilityDescriptor> capability_descriptors(const std::vector<ExtensionCapability>& declared);

/// The file name a state key is stored under: letters, digits, "-", "." and "_" kept,
/// every other character (not byte) one "_".
std::string sanitize_state_key(std::string_view key);

// ---- handlers (see the file comment for the codes) ----
HostResult read_state(const nlohmann::json& input, const HostInvocationContext& context);
HostResult write_state(const nlohmann::json& input, const HostInvocationContext& context);
HostResult read_session_events(const HostRouter& router, const nlohmann::json& input,
                               const HostInvocationContext& context);
HostResult create_child_session(const nlohmann::json& input, const HostInvocationContext& context);
HostResult submit_turn(const nlohmann::json& input, const HostInvocationContext& context);
HostResult dispose_session(const nlohmann::json& input, const HostInvocationContext& context);
HostResult read_workspace_file(const HostRouter& router, const nlohmann::json& input,
                               const HostInvocationContext& context);
HostResult emit_event(const nlohmann::json& input, const HostInvocationContext& context);
/// A chat with the main (`small` false) or small model; `streaming` also collects chunks.
HostResult run_chat(const HostRouter& router, bool small, const nlohmann::json& input, bool streaming,
                    const HostInvocationContext& context);

// ---- the blocking bridge ----

/// The router's runtime, built on first use (once, even under concurrent first calls).
support::Runtime& router_runtime();

/// Runs `work` to completion on the router's runtime and returns its result to the
/// synchronous caller. From a thread of any runtime the wait happens on a thread of its
/// own, so the caller's runtime never waits on itself.
template <class T>
T run_blocking(support::Awaitable<T> work) {
  support::Runtime& runtime = router_runtime();
  if (!support::Runtime::on_worker_thread()) return runtime.block_on(std::move(work));
  std::optional<T> result;
  std::exception_ptr error;
  std::thread waiter([&] {
    try {
      result.emplace(runtime.block_on(std::move(work)));
    } catch (...) {
      error = std::current_exception();
    }
  });
  waiter.join();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace quorvane::extensions
