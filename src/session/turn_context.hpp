// The context one turn runs with. The turn submission builds it (with the turn's tools,
// provider, settings, permissions and cancellation token taken at that moment, so changes
// take effect from the next turn) and hands it to the turn task, which lends it to the step
// loop, the step request and the tool pipeline. Also the hook contexts built from it.
#pragma once

#include "session/tool_map.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/config/resolve.hpp"
#include "session/extension_hooks.hpp"
#include "support/async/cancel.hpp"
#include "tools/session_control.hpp"
#include "tools/tool.hpp"

namespace quorvane::ai {
class LlmProvider;
class RuntimeHandle;
}  // namespace quorvane::ai

namespace quorvane::session {

class Session;
class ToolCallPipeline;        // session/tool_batch.hpp
struct TurnEventSender;        // session/turn_publish.hpp
struct TurnPermissionContext;  // the tool pipeline's permission state of one turn

/// The turn's event sender slot: set exactly while the step loop runs.
class EventSenderSlot {
 public:
  /// A new reference to what the slot holds, or null.
  std::shared_ptr<TurnEventSender> get() const {
    std::lock_guard lock(mutex_);
    return sender_;
  }
  /// Replaces what the slot holds (null empties it).
  void set(std::shared_ptr<TurnEventSender> sender) {
    std::shared_ptr<TurnEventSender> old;
    {
      std::lock_guard lock(mutex_);
      old = std::move(sender_);
      sender_ = std::move(sender);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TurnEventSender> sender_;
};

/// Everything one turn runs with.
struct TurnContext {
  /// The live session (a shared handle).
  std::shared_ptr<Session> session;
  std::string session_id;
  std::string working_dir;
  std::string model_id;
  /// Whether the session is a child session.
  bool has_parent_session = false;
  /// The session's storage directory, when found.
  std::optional<std::string> storage_dir;
  /// The turn event sender, set by the turn task while the step loop runs.
  std::shared_ptr<EventSenderSlot> event_sender = std::make_shared<EventSenderSlot>();
  /// The session's tools as taken at submission.
  ToolMap tools = empty_tool_map();
  /// The extension hooks (never null: the base answers as if no extension were loaded).
  std::shared_ptr<ExtensionHooks> hooks = std::make_shared<ExtensionHooks>();
  /// The turn's copy of the session's system prompt, kept current by the step request.
  std::string system_prompt;
  /// The session's extra system prompt, as resolved at submission.
  std::optional<std::string> extra_system_prompt;
  /// The main provider of the session's model binding, as copied at submission.
  std::shared_ptr<ai::LlmProvider> provider;
  /// The resolved configuration at submission (compaction settings, parallel calls).
  std::shared_ptr<const core::config::RuntimeConfig> settings;
  /// The live configuration holder.
  std::shared_ptr<ai::RuntimeHandle> runtime;
  /// The tool pipeline's permission state for this turn.
  std::shared_ptr<TurnPermissionContext> permissions;
  /// The tool pipeline that runs the step's tool calls.
  std::shared_ptr<ToolCallPipeline> tool_pipeline;
  /// The turn's cancellation token; each tool call gets a child of it.
  support::CancellationToken cancel;
  /// How long a call waits for the user's approval, and for the answers to a tool-UI
  /// question, before it is denied (shortened by tests).
  std::chrono::steady_clock::duration approval_timeout = std::chrono::seconds(300);
  std::chrono::steady_clock::duration tool_ui_timeout = std::chrono::seconds(300);
  /// Passed unchanged into every tool call's context.
  std::shared_ptr<tools::SessionControl> session_control;
  std::shared_ptr<tools::FileReadState> file_read_state;
};

/// The turn event queue's sender as hooks and tools hold it, while the slot is set.
std::optional<support::UnboundedSender<core::EventPayload>> turn_event_sender(const TurnContext& context);

/// The hook context of the turn's session fields: no turn pair, message count 0, and the
/// sender the slot holds now.
HookContext hook_context(const TurnContext& context);
/// The same with the turn pair filled.
HookContext hook_context_for_turn(const TurnContext& context, std::string user_input, core::SharedText assistant_text);

}  // namespace quorvane::session
