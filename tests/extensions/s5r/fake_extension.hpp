// An extension process stand-in inside the test: a socket pair, the host's session on one
// end and a peer playing the extension on the other, whose handlers the test scripts.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/json/nlohmann.hpp"
#include "extension_sdk/runtime/peer.hpp"
#include "extension_sdk/runtime/transport.hpp"
#include "extensions/s5r/session.hpp"
#include "support/async.hpp"

namespace quorvane::extensions::s5r::testing {

/// What the scripted extension answers to one handler call: its `HandlerResult` JSON.
using Script = std::function<nlohmann::json(const std::string& handler_id, const nlohmann::json& event)>;

// Gives a test a live host session joined by a local socket pair to a peer that answers from a
// script. The constructor drives the handshake and returns once the host side is initialized or
// the wait runs out. After that, calls made through the session reach answer(), which notes the
// handler id, asks the script and sends back its JSON. Those notes are written on the runtime and
// read by the test, so a mutex guards them. Destruction stops the session first and closes the
// peer second.
class FakeExtension {
 public:
  /// Runs on `runtime`; `manifest` is the initialize metadata (protocol and id added).
  FakeExtension(support::Runtime& runtime, nlohmann::json manifest, Script script, SessionOptions options = {},
                std::shared_ptr<const HostRouter> router = std::make_shared<HostRouter>())
      : runtime_(runtime), script_(std::move(script)) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    // The protocol entry is overwritten whatever the caller passed, while the id is filled in only
    // when missing, so a test can choose its own.
    manifest["protocol"] = {{"s5r", "1.0"}};
    if (!manifest.contains("extension_id")) manifest["extension_id"] = "fake";
    // Blocking here keeps `this` valid for the whole of setup and means that both public pointers
    // are set when the constructor returns.
    runtime_.block_on(setup(this, fds[0], fds[1], std::move(manifest), options, std::move(router)));
  }

  ~FakeExtension() {
    runtime_.block_on(teardown(session, extension));
  }

  /// The handler ids the extension was called with, in order.
  std::vector<std::string> calls() const {
    // Returns a copy made under the lock, so the caller can inspect it while further calls arrive.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  /// Cancels the extension received.
  std::vector<std::string> cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
  }

  std::shared_ptr<S5rSession> session;
  std::shared_ptr<extension_sdk::S5rPeer> extension;

 private:
  static support::Awaitable<void> setup(FakeExtension* self, int host_fd, int ext_fd, nlohmann::json manifest,
                                        SessionOptions options, std::shared_ptr<const HostRouter> router) {
    auto executor = co_await boost::asio::this_coro::executor;
    // The transport takes two descriptors. dup gives it a second one for the same socket end, so
    // each can be closed without closing the other.
    auto host_peer = extension_sdk::S5rPeer::create(
        std::make_shared<extension_sdk::S5rTransport>(executor, ::dup(host_fd), host_fd));
    // One slot is shared by the initialize handler, the invoke handler and the session, so all
    // three work on the same manifest.
    auto slot = std::make_shared<ManifestSlot>();
    auto context = std::make_shared<CallContextSlot>();
    host_peer->set_initialize_handler(make_initialize_handler(slot));
    InvokeHandlerState state;
    state.router = std::move(router);
    state.manifest = slot;
    state.call_context = context;
    host_peer->set_invoke_handler(make_invoke_handler(state));
    // Started only after both handlers are set; otherwise a message could be read before there is
    // anything to handle it.
    host_peer->spawn_read_loop();
    self->session = std::make_shared<S5rSession>(host_peer, slot, context, nullptr, options);

    self->extension = extension_sdk::S5rPeer::create(
        std::make_shared<extension_sdk::S5rTransport>(executor, ::dup(ext_fd), ext_fd));
    // Holds a raw `self`, so this object must outlive the peer's calls.
    self->extension->set_invoke_handler([self](extension_sdk::InvokeMsg message, extension_sdk::InvokeCancelState cancel) {
      return answer(self, std::move(message), std::move(cancel));
    });
    self->extension->spawn_read_loop();
    extension_sdk::InitializeMsg hello{"init-1", "1.0", {"fake", "extension", std::nullopt}, {}, {}, std::move(manifest)};
    auto sending = self->extension->send(extension_sdk::WireMessage(std::move(hello)));
    co_await std::move(sending);
    // Polls up to 500 times with 2 ms pauses, about one second. When that runs out, setup returns
    // without an error and the session may still be uninitialized.
    for (int i = 0; i < 500 && !host_peer->is_initialized(); ++i) {
      auto pausing = support::sleep_for(std::chrono::milliseconds(2));
      co_await std::move(pausing);
    }
  }

  static support::Awaitable<extension_sdk::InvokeResult> answer(FakeExtension* self, extension_sdk::InvokeMsg message,
                                                                extension_sdk::InvokeCancelState cancel) {
    // A message without a handler id is noted as an empty string.
    std::string id = message.input.value("handler_id", "");
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(id);
    }
    // Runs after the lock is released and the id is noted, so a script may call calls() and will
    // find its own call there. A missing event reaches it as null.
    nlohmann::json reply = self->script_(id, message.input.value("event", nlohmann::json()));
    // The string "never" is a signal from the script to leave the call unanswered. The type is
    // tested first because get<std::string> throws on other JSON types.
    if (reply.is_string() && reply.get<std::string>() == "never") {
      // Notes the host's cancel of the call...
      auto waiting = support::with_cancellation(cancel.token(), support::sleep_for(std::chrono::hours(1)));
      co_await std::move(waiting);
      {
        std::lock_guard lock(self->mutex_);
        self->cancels_.push_back(id);
      }
      // ... and then still does not answer.
      auto idle = support::sleep_for(std::chrono::hours(1));
      co_await std::move(idle);
    }
    co_return extension_sdk::InvokeOutput::value(std::move(reply));
  }

  // Takes its own shared pointers and accepts null ones, so a test may have reset either. The
  // session stops while the peer is still open and can still receive what the shutdown sends.
  static support::Awaitable<void> teardown(std::shared_ptr<S5rSession> session,
                                           std::shared_ptr<extension_sdk::S5rPeer> extension) {
    if (session) {
      auto stopping = session->shutdown();
      co_await std::move(stopping);
    }
    if (extension) extension->close();
  }

  support::Runtime& runtime_;
  Script script_;
  // Mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> cancels_;
};

}  // namespace quorvane::extensions::s5r::testing
