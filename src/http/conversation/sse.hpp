// The server-sent-event framing of the conversation stream: one event per delta, named
// "conversation", whose one data line is the envelope's compact JSON; and the keep-alive
// comment sent while a stream has nothing to say.
//
//   event: conversation
//   data: {"sessionId":"s1","cursor":{"value":"42"},"delta":{"kind":"rehydrateRequired"}}
//   (empty line)
#pragma once

#include <string>
#include <string_view>

namespace quorvane::http::conversation {

struct ConversationEnvelope;

/// The event name of every stream event.
inline constexpr std::string_view kStreamEventName = "conversation";
/// The keep-alive comment: an empty comment line, then the line that ends it.
inline constexpr std::string_view kKeepAliveComment = ":\n\n";
/// The log target of the stream.
inline constexpr std::string_view kStreamLogTarget = "quorvane_server::http::stream";

/// One stream event holding `envelope` (the `serialization_failed` data when it cannot be
/// written; logged).
std::string sse_envelope_event(const ConversationEnvelope& envelope);

/// One stream event named `name` carrying `data` (one data line per line of `data`).
std::string sse_event(std::string_view name, std::string_view data);

}  // namespace quorvane::http::conversation
