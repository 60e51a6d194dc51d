// Session set-up: tool discovery (the eight built-in tools bound to the working directory,
// then the extensions' tools, then the session's child tool policy), the system prompt built
// from rule files, tools and the extensions' contributions (its stable sections cached per
// session), its recording as `system_prompt_configured` unless unchanged, and the operations
// that run them after creation, on reload, and the session lifecycle hooks.
#pragma once

#include "session/pipeline/tool_registry_fwd.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/extension/vocabulary.hpp"
#include "session/session_error.hpp"
#include "support/async/awaitable.hpp"

namespace quorvane::storage {
struct SessionReadModel;
}

namespace quorvane::session {

class ExtensionHooks;  // session/extension_hooks.hpp
class Session;         // session/live_session.hpp
using core::extension::HookEvent;
using pipeline::ToolMap;

/// A built system prompt and the fingerprint of its text.
struct SystemPromptText {
  std::string text;
  std::string fingerprint;
};

/// Builds the session's tools and stores them in its live state; never fails.
support::Awaitable<ToolMap> discover_tools(std::shared_ptr<Session> session, std::string working_dir);

/// Builds the system prompt for the session as it is now.
support::Awaitable<std::expected<SystemPromptText, SessionError>> build_system_prompt(
    std::shared_ptr<Session> session, std::optional<std::string> extra_system_prompt, std::string working_dir,
    std::string model_id, bool has_parent_session);

/// Resolves the extra prompt, builds the prompt and records it unless `current_fingerprint`
/// equals the new fingerprint.
support::Awaitable<std::expected<void, SessionError>> refresh_system_prompt(
    std::shared_ptr<Session> session, std::optional<std::string> current_fingerprint, std::string working_dir,
    std::string model_id, std::optional<storage::SessionReadModel> read_model);

/// The same with an extra system prompt that replaces the session's own (blank counts as
/// none); true when a changed prompt was recorded.
support::Awaitable<std::expected<bool, SessionError>> refresh_system_prompt(
    std::shared_ptr<Session> session, std::optional<std::string> extra_override, std::string working_dir,
    std::string model_id, std::optional<std::string> current_fingerprint,
    std::optional<storage::SessionReadModel> read_model);

/// Set-up's recording of the prompt (always records).
support::Awaitable<std::expected<void, SessionError>> configure_system_prompt(std::shared_ptr<Session> session,
                                                                              std::string working_dir);

/// Set-up right after creation or fork: tool discovery, then the system prompt.
support::Awaitable<std::expected<void, SessionError>> prepare_session(std::shared_ptr<Session> session,
                                                                      std::string working_dir);

/// Set-up of an existing session before it is used again, doing only what is missing.
support::Awaitable<std::expected<void, SessionError>> reload_setup(std::shared_ptr<Session> session);

/// Dispatches a session lifecycle hook (`SessionShutdown`, for one) with a context built from
/// the session id and `model`; no live session needed. No hooks: nothing to do.
support::Awaitable<std::expected<void, SessionError>> dispatch_lifecycle(std::shared_ptr<ExtensionHooks> hooks,
                                                                         std::string session_id,
                                                                         storage::SessionReadModel model,
                                                                         HookEvent hook);

/// Dispatches a session lifecycle hook with a context built from `model`.
support::Awaitable<std::expected<void, SessionError>> dispatch_session_lifecycle(std::shared_ptr<ExtensionHooks> hooks,
                                                                                 std::shared_ptr<Session> session,
                                                                                 storage::SessionReadModel model,
                                                                                 HookEvent hook);

/// Loads the read model and dispatches a session lifecycle hook.
support::Awaitable<std::expected<void, SessionError>> fire_lifecycle(std::shared_ptr<Session> session,
                                                                     HookEvent hook);

}  // namespace quorvane::session
