// The editor's view of a running prompt: which stored session events become a
// `session/update` notification, and what that notification says. Only the assistant's text
// and thinking, the tool-call life cycle and errors are shown; everything else (the turn's own
// start and end included) produces nothing, since the end of a turn reaches the editor as the
// stop reason of the prompt's reply.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quorvane::core {
struct Event;
}

namespace quorvane::acp {

class Outbox;

/// The `update` member of the notification for `event`, or none when the event's kind is not
/// shown to the editor.
std::optional<nlohmann::json> session_update_for(const core::Event& event);

/// The whole `session/update` params for `event` under `prompt_session_id` (the session the
/// editor asked about, never the event's own), or none.
std::optional<nlohmann::json> session_update_params(const core::Event& event, const std::string& prompt_session_id);

/// Sends the event's notification, if it has one, through `outbox`. A notification that cannot
/// be written is dropped: the prompt goes on.
void send_acp_session_update(const core::Event& event, const std::string& prompt_session_id, const Outbox& outbox);

}  // namespace quorvane::acp
