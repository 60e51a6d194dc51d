// A fake in-process transport for client and front-end tests: the handle a client gets,
// plus the far ends a test drives (the request queue's receiver, the status sender and the
// fan-out to publish on), and builders of the server messages the tests publish.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "client/client.hpp"
#include "core/event.hpp"
#include "core/server_message.hpp"

namespace quorvane::testing {

struct FakeTransport {
  client::TransportHandle handle;
  support::Receiver<server::handler::Operation> requests;
  support::WatchSender<client::BootstrapStatus> status;
  std::shared_ptr<client::ClientFanout> fanout;

  static FakeTransport create(std::size_t capacity = client::kTransportQueueCapacity) {
    auto [tx, rx] = support::bounded_queue<server::handler::Operation>(capacity);
    auto [status_tx, status_rx] = support::watch_channel(client::BootstrapStatus::starting());
    auto fanout = std::make_shared<client::ClientFanout>();
    FakeTransport fake;
    fake.handle = client::TransportHandle{std::move(tx), fanout, std::move(status_rx)};
    fake.requests = std::move(rx);
    fake.status = std::move(status_tx);
    fake.fanout = fanout;
    return fake;
  }
};

inline core::ServerMessage event_message(std::string session_id, core::EventPayload payload) {
  return core::ServerMessage{core::Event::create(std::move(session_id), std::nullopt, std::move(payload))};
}

inline core::ServerMessage session_started(std::string session_id) {
  return event_message(std::move(session_id), core::payload::SessionStarted{".", "m", {}, {}, {}});
}

inline core::ServerMessage error_message(int code, std::string text) {
  return core::ServerMessage{core::ServerErrorPayload{code, std::move(text)}};
}

}  // namespace quorvane::testing
