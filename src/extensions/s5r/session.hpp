// The host side of one running extension process: its peer over the process's standard
// streams, the manifest it announced in its handshake, the slots through which a call of the
// host into the extension hands its context to the extension's calls back into the host,
// and the process itself.
//
//   handshake      `initialize_handler`: checks protocol.s5r, reads and stores the manifest,
//                  answers with the host's identity and the capability descriptors of the
//                  declared kinds.
//   callbacks      `invoke_handler`: one host capability call of the extension, through the
//                  host router on the blocking pool; at most 8 in progress at once.
//   handler calls  `call_handler`: one named handler of the extension, serialised by the
//                  invoke lock and bounded by 120 s from the moment the lock is held (a hook
//                  call by the hook time limit, counted from when its first call holds the
//                  lock, continuations included); when the bound passes the process gets a
//                  cancel of the call and the lock is free for the next one;
//                  `call_handler_chain` follows the continuations depth-first (depth 16,
//                  at most 1024 of them waiting).
//   shutdown       cancels the call in flight ("session_shutdown"), closes the peer (the
//                  process sees its input end), gives the process a bounded grace to exit,
//                  then kills its whole process group and reaps it.
#pragma once

#include "extensions/host_router.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/json/nlohmann.hpp"
#include "extension_sdk/runtime/peer.hpp"
#include "extension_sdk/s5r/manifest.hpp"
#include "extensions/hooks.hpp"
#include "extensions/queued_hook.hpp"
#include "extensions/s5r/handler_result.hpp"
#include "extensions/s5r/session_options.hpp"
#include "support/async/sync.hpp"

namespace quorvane::tools::process {
class ChildProcess;
}

namespace quorvane::extensions::s5r {

using extension_sdk::HandshakeManifest;

/// The protocol version the host speaks.
inline constexpr std::string_view kS5rProtocolVersion = "1.0";
/// Host capability calls of one extension that may be in progress at once.
inline constexpr std::uint32_t kMaxReentrancy = 8;
/// Continuation depth a chain may reach (deeper entries end it).
inline constexpr std::uint32_t kMaxContinuationDepth = 16;
/// Continuations a chain holds waiting at once, and the JSON bytes of their inputs in all:
/// the depth alone bounds no breadth, and one answer may list continuations by the hundred
/// thousand, each level of them waiting while the one before runs (gigabytes of the host's
/// memory). Far more than a chain of "run this next" asks for; an answer that would pass
/// either ends the chain.
inline constexpr std::size_t kMaxWaitingContinuations = 1024;
inline constexpr std::size_t kMaxWaitingContinuationBytes = 8 * 1024 * 1024;

/// A value behind a readers-writer lock, held only to copy or replace it.
template <class T>
class SharedSlot {
 public:
  std::optional<T> get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(std::optional<T> value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<T> value_;
};

using ManifestSlot = SharedSlot<HandshakeManifest>;
using CallContextSlot = SharedSlot<HostInvocationContext>;

/// The manifest's event declarations in the host's form, in declared order.
std::vector<ManifestExtensionEvent> declared_events_of(const HandshakeManifest& manifest);

/// The host's answer to an extension's initialize for `manifest` (descriptors of the declared
/// kinds, in declared order).
extension_sdk::InitializeOutput host_initialize_output(const HandshakeManifest& manifest);

/// The handshake handler over `manifest` (stores each accepted manifest there).
extension_sdk::InitializeHandler make_initialize_handler(std::shared_ptr<ManifestSlot> manifest);

/// What the invoke handler of one process holds.
struct InvokeHandlerState {
  std::shared_ptr<const HostRouter> router;
  std::shared_ptr<ManifestSlot> manifest;
  std::shared_ptr<std::atomic<std::uint32_t>> reentrancy = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<CallContextSlot> call_context;
  std::optional<std::string> workspace_root;
};

/// The host capability handler (see the file comment).
extension_sdk::InvokeHandler make_invoke_handler(InvokeHandlerState state);

/// The standard-error drain reads at most this much per window: far more than any log an
/// extension writes (4 MiB a second), and little enough that one writing without end costs
/// the host next to nothing.
inline constexpr std::size_t kStderrBytesPerWindow = 400 * 1024;
inline constexpr std::chrono::milliseconds kStderrWindow{100};
/// One read of the drain.
inline constexpr std::size_t kStderrReadBytes = 64 * 1024;

/// Reads whatever the stream yields until it ends or fails, and drops it, at most
/// `kStderrBytesPerWindow` per `kStderrWindow`; owns `fd`.
support::Awaitable<void> drain_stderr(int fd);

/// The host side of one extension process.
class S5rSession : public std::enable_shared_from_this<S5rSession> {
 public:
  S5rSession(std::shared_ptr<extension_sdk::S5rPeer> peer, std::shared_ptr<ManifestSlot> manifest,
             std::shared_ptr<CallContextSlot> call_context, std::shared_ptr<tools::process::ChildProcess> child,
             SessionOptions options = {});
  ~S5rSession();

  const std::shared_ptr<extension_sdk::S5rPeer>& peer() const { return peer_; }

  /// A copy of the stored manifest (none before a handshake).
  std::optional<HandshakeManifest> manifest() const { return manifest_->get(); }
  /// The manifest's id, trimmed (empty before a handshake).
  std::string manifest_extension_id() const;
  std::vector<ExtensionCapability> manifest_capabilities() const;
  DeclaredEvents manifest_events() const;

  /// One handler call (see the file comment); failures are `Internal` with the peer's text.
  support::Awaitable<ExtResult<HandlerResult>> call_handler(std::string handler_id, nlohmann::json input,
                                                            HostInvocationContext context);
  /// The handler, then its continuations depth-first; the first handler's result.
  support::Awaitable<ExtResult<HandlerResult>> call_handler_chain(std::string handler_id, nlohmann::json input,
                                                                  HostInvocationContext context);

  /// Stops the process (see the file comment); idempotent, never fails.
  support::Awaitable<void> shutdown();

  /// Completes once the peer is closed: with why, unless `shutdown` closed it.
  support::Awaitable<std::optional<std::string>> ended();
  /// Whether the peer is closed without `shutdown` having closed it.
  bool has_ended() const;

  /// The bound of one hook call (`SessionOptions::hook_time_limit`).
  std::chrono::milliseconds hook_time_limit() const { return options_.hook_time_limit; }

  /// The process id while the session holds the process (tests).
  std::optional<int> child_pid() const;

 private:
  // Where a call with a time limit must end: set when its first call holds the lock.
  using ChainDeadline = std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>>;
  support::Awaitable<ExtResult<HandlerResult>> call_handler_until(std::string handler_id, nlohmann::json input,
                                                                  HostInvocationContext context, ChainDeadline deadline);

  std::shared_ptr<extension_sdk::S5rPeer> peer_;
  std::shared_ptr<ManifestSlot> manifest_;
  std::shared_ptr<CallContextSlot> call_context_;
  std::shared_ptr<extension_sdk::ActiveRequestSlot> active_request_;
  support::AsyncMutex invoke_lock_;
  mutable std::mutex child_mutex_;
  std::shared_ptr<tools::process::ChildProcess> child_;
  SessionOptions options_;
  std::atomic<bool> stopping_{false};  // set before `shutdown` closes the peer
};

}  // namespace quorvane::extensions::s5r
