// The client fan-out by name, for headers that hold or pass it without publishing into it
// (the fan-out itself is support/event_fanout.hpp, the messages core/server_message.hpp).
#pragma once

namespace quorvane::core {
struct ServerMessage;
}
namespace quorvane::support {
template <class T>
class EventFanout;
}

namespace quorvane::server {

/// The client fan-out every front end subscribes to.
using ClientFanout = support::EventFanout<core::ServerMessage>;

}  // namespace quorvane::server
