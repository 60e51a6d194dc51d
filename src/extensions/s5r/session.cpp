// The extension session: handshake, host capability calls, handler calls with their
// continuations, the standard-error drain and shutdown.
#include "extensions/s5r/session.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/blocking.hpp"
#include "support/async/cancel.hpp"
#include "support/text.hpp"
#include "tools/process/child_process.hpp"

namespace quorvane::extensions::s5r {

namespace {

namespace asio = boost::asio;
using extension_sdk::ErrorPayload;
using extension_sdk::InitializeMsg;
using extension_sdk::InitializeOutput;
using extension_sdk::InitializeResult;
using extension_sdk::InvokeCancelState;
using extension_sdk::InvokeMsg;
using extension_sdk::InvokeOutput;
using extension_sdk::InvokeResult;

// Each level's type is tested before it is read, so metadata of any shape gives false instead of
// an exception. Keys beside `s5r` are ignored, but its value must match exactly.
bool protocol_accepted(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return false;
  auto protocol = metadata.find("protocol");
  if (protocol == metadata.end() || !protocol->is_object() || protocol->empty()) return false;
  auto s5r = protocol->find("s5r");
  return s5r != protocol->end() && s5r->is_string() && s5r->get_ref<const std::string&>() == kS5rProtocolVersion;
}

// The invoke handler's body; `state` and the message are owned by the coroutine.
support::Awaitable<InvokeResult> serve_host_call(InvokeHandlerState state, InvokeMsg message, InvokeCancelState cancel) {
  if (cancel.cancelled()) co_return std::unexpected(host_error("cancelled", cancel.reason().value_or("cancelled")));
  if (message.capability.size() < 9 || !message.capability.starts_with("quorvane.")) {
    co_return std::unexpected(
        host_error("unknown_capability", fmt::format("host does not provide capability {}", message.capability)));
  }
  // A call counts towards the depth until its answer has been written to the extension, not
  // only while it runs: answers that the extension leaves unread then hold at most
  // `kMaxReentrancy` results of the host's memory beside the peer's share.
  std::uint32_t before = state.reentrancy->fetch_add(1);
  // A shared_ptr runs its deleter even for a null pointer, so this serves as a scope guard: every
  // early return gives the count back. It has to exist before the limit check, because a refused
  // call has been counted too. On success it moves into the output, which then holds the count.
  auto release = std::shared_ptr<void>(nullptr, [counter = state.reentrancy](void*) { counter->fetch_sub(1); });
  // fetch_add returns the count before this call, so with a limit of N the values 0 to N-1 are
  // admitted and N is refused.
  if (before >= kMaxReentrancy) co_return std::unexpected(host_error("reentrancy_exceeded", "reentrancy depth exceeded"));
  std::optional<HandshakeManifest> manifest = state.manifest->get();
  if (!manifest) co_return std::unexpected(host_error("not_initialized", "extension not initialized"));

  // The slot holds the context of the handler call in progress. Between handler calls it is empty,
  // and the host call runs with a default context whose working directory is the workspace root.
  HostInvocationContext context = state.call_context->get().value_or(HostInvocationContext{});
  if (!context.working_dir) context.working_dir = state.workspace_root;
  // Identity, capabilities and events are overwritten from the stored manifest, so neither the
  // handler's context nor the message decides what the caller may claim.
  context.caller_extension_id = manifest->extension_id;
  context.declared_capabilities = manifest->capabilities;
  context.declared_events = declared_events_map(declared_events_of(*manifest));
  context.peer_synchronous = true;
  // The peer's token fires when the extension cancels this invocation; the router looks at it.
  context.cancel = cancel.token();

  std::string input = message.input.dump();
  std::shared_ptr<const HostRouter> router = state.router;
  std::string capability = message.capability;
  if (message.stream) {
    std::string id = message.id;
    auto streaming = support::run_blocking([router, capability, input, id, context] {
      return invoke_capability_stream(*router, capability, input, id, context);
    });
    auto streamed = co_await std::move(streaming);
    // Two layers can fail: the outer one is the blocking run itself and becomes "internal", the
    // inner one is the router's own error and is passed on unchanged. The plain call below follows
    // the same pattern.
    if (!streamed) co_return std::unexpected(host_error("internal", streamed.error().message()));
    if (!*streamed) co_return std::unexpected(std::move(streamed->error()));
    auto output = InvokeOutput::events(std::move(**streamed));
    output.held_until_written = std::move(release);
    co_return output;
  }
  auto calling = support::run_blocking(
      [router, capability, input, context] { return invoke_capability(*router, capability, input, context); });
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(host_error("internal", called.error().message()));
  if (!*called) co_return std::unexpected(std::move(called->error()));
  auto output = InvokeOutput::value(std::move(**called));
  output.held_until_written = std::move(release);
  co_return output;
}

// The slot is filled only after both checks pass. A refused handshake stores nothing, so with no
// earlier manifest in the slot host calls keep getting "not_initialized".
support::Awaitable<InitializeResult> answer_initialize(std::shared_ptr<ManifestSlot> manifest, InitializeMsg message) {
  if (!protocol_accepted(message.metadata)) {
    co_return std::unexpected(host_error(
        "invalid_manifest", fmt::format("initialize metadata protocol.s5r must be \"{}\"", kS5rProtocolVersion)));
  }
  auto read = extension_sdk::read_handshake_manifest(message.metadata);
  if (!read) co_return std::unexpected(host_error("invalid_manifest", read.error()));
  // Must come before the manifest is moved into the slot on the next line.
  InitializeOutput out = host_initialize_output(*read);
  manifest->set(std::move(*read));
  co_return out;
}

}  // namespace

std::vector<ManifestExtensionEvent> declared_events_of(const HandshakeManifest& manifest) {
  std::vector<ManifestExtensionEvent> out;
  for (const auto& event : manifest.extension_events) {
    out.push_back(ManifestExtensionEvent{event.event_type, event.max_payload_bytes, event.schema_version, event.durable});
  }
  return out;
}

// The capability descriptors are derived from what this manifest declares, so the answer differs
// from one extension to the next.
InitializeOutput host_initialize_output(const HandshakeManifest& manifest) {
  InitializeOutput out;
  out.peer = extension_sdk::PeerInfo{"quorvane-host", "core", std::string("quorvane")};
  out.protocol_version = std::string(kS5rProtocolVersion);
  out.capabilities = capability_descriptors(manifest.capabilities);
  out.metadata = nlohmann::json{{"wire_codec", "json"}};
  return out;
}

extension_sdk::InitializeHandler make_initialize_handler(std::shared_ptr<ManifestSlot> manifest) {
  return [manifest](InitializeMsg message) { return answer_initialize(manifest, std::move(message)); };
}

// The coroutine gets its own copy of the state, because it can outlive this call of the lambda.
// The copies still point to the same counter and slots, which is what makes the depth limit apply
// across calls.
extension_sdk::InvokeHandler make_invoke_handler(InvokeHandlerState state) {
  return [state](InvokeMsg message, InvokeCancelState cancel) {
    return serve_host_call(state, std::move(message), std::move(cancel));
  };
}

// Reads and discards, so that the extension does not block on a full pipe. The stream descriptor
// takes ownership of `fd` and closes it when the coroutine ends, so the caller must not close it
// as well.
support::Awaitable<void> drain_stderr(int fd) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor stream(executor, fd);
  std::vector<char> buffer(kStderrReadBytes);
  auto window_start = std::chrono::steady_clock::now();
  std::size_t window_bytes = 0;
  for (;;) {
    // as_tuple delivers the error as a value, so the end of input is an ordinary result and not an
    // exception.
    auto reading = stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto [error, got] = co_await std::move(reading);
    if (error || got == 0) co_return;  // end of input or a read error: nothing more to read
    window_bytes += got;
    // The window does not restart by time alone: a slow writer's bytes add up until the share is
    // reached, however long that takes.
    if (window_bytes < kStderrBytesPerWindow) continue;
    // Past the window's share the rest of the window is slept away: an extension that
    // writes without end then waits on its own full pipe instead of keeping a core busy here.
    auto window_end = window_start + kStderrWindow;
    auto now = std::chrono::steady_clock::now();
    // If the share was used up in a quarter of the window, the remaining three quarters are slept;
    // if it took longer than the window, there is no pause.
    if (now < window_end) {
      auto pausing = support::sleep_for(window_end - now);
      co_await std::move(pausing);
    }
    window_start = std::chrono::steady_clock::now();
    window_bytes = 0;
  }
}

// The manifest and call-context slots must be the same objects that the peer's handlers were made
// with. Otherwise the manifest getters stay empty and host calls do not see the running handler's
// context.
S5rSession::S5rSession(std::shared_ptr<extension_sdk::S5rPeer> peer, std::shared_ptr<ManifestSlot> manifest,
                       std::shared_ptr<CallContextSlot> call_context,
                       std::shared_ptr<tools::process::ChildProcess> child, SessionOptions options)
    : peer_(std::move(peer)),
      manifest_(std::move(manifest)),
      call_context_(std::move(call_context)),
      active_request_(std::make_shared<extension_sdk::ActiveRequestSlot>()),
      child_(std::move(child)),
      options_(options) {}

// A session dropped without shutdown still takes its process along: the process layer kills
// the group of a released child and reaps it on its reaper thread.
S5rSession::~S5rSession() = default;

// Empty until the handshake has stored a manifest.
std::string S5rSession::manifest_extension_id() const {
  auto manifest = manifest_->get();
  if (!manifest) return {};
  return std::string(support::trim_unicode_whitespace(manifest->extension_id));
}

std::vector<ExtensionCapability> S5rSession::manifest_capabilities() const {
  auto manifest = manifest_->get();
  if (!manifest) return {};
  return manifest->capabilities;
}

DeclaredEvents S5rSession::manifest_events() const {
  auto manifest = manifest_->get();
  if (!manifest) return {};
  return declared_events_map(declared_events_of(*manifest));
}

// None once shutdown has taken the child. The lock is needed because shutdown moves `child_` away
// under the same mutex.
std::optional<int> S5rSession::child_pid() const {
  std::lock_guard lock(child_mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

// The fresh, empty deadline means that the context's time limit covers this one call and starts
// when its turn comes.
support::Awaitable<ExtResult<HandlerResult>> S5rSession::call_handler(std::string handler_id, nlohmann::json input,
                                                                      HostInvocationContext context) {
  return call_handler_until(std::move(handler_id), std::move(input), std::move(context),
                            std::make_shared<std::optional<std::chrono::steady_clock::time_point>>());
}

support::Awaitable<ExtResult<HandlerResult>> S5rSession::call_handler_until(std::string handler_id, nlohmann::json input,
                                                                            HostInvocationContext context,
                                                                            ChainDeadline deadline) {
  // One handler call at a time: the call context and the active request are single slots, and
  // overlapping calls would overwrite each other's. The clock is read after the lock is taken, so
  // the first call's wait for its turn does not use up the time limit.
  support::AsyncMutexGuard guard = co_await invoke_lock_.lock();
  const auto taken = std::chrono::steady_clock::now();
  std::chrono::milliseconds limit = options_.call_timeout;
  const std::optional<std::chrono::milliseconds> time_limit = context.time_limit;
  if (time_limit) {
    // The deadline is shared by a whole chain and set by the first call only. With a limit of 5000
    // ms and a first call that ends after 3000 ms, a second call that follows at once gets about
    // 2000 ms.
    if (!*deadline) *deadline = taken + *time_limit;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(**deadline - taken);
    // A deadline already passed, say by 20 ms, gives 1 ms and not a negative limit. The upper
    // bound lets a context shorten the session's time-out but not extend it. std::clamp needs
    // ordered bounds, so `call_timeout` must be at least 1 ms here.
    limit = std::clamp(left, std::chrono::milliseconds(1), limit);
  }
  // Copied out, like the time limit above, before the context is moved into the slot.
  std::optional<support::CancellationToken> token = context.cancel;
  call_context_->set(std::move(context));
  // Empties the slot on every way out, exceptions included. It is declared after the lock guard
  // and so destroyed before it; the other way round it could wipe the context that the next call
  // has just set.
  struct ClearContext {
    std::shared_ptr<CallContextSlot> slot;
    ~ClearContext() { slot->set(std::nullopt); }
  } clear{call_context_};

  std::string extension_id = manifest_extension_id();
  nlohmann::json envelope{{"handler_id", std::move(handler_id)}, {"event", std::move(input)},
                          {"caller_extension_id", extension_id}};
  // The peer's own deadline comes first: it tells the process with a cancel that nobody waits
  // any more. The session's, later by the frame write's own bound, only catches a call whose
  // frame never got out.
  auto invoking =
      peer_->invoke("handler.invoke", std::move(envelope), extension_id, limit, std::move(token), active_request_);
  auto raced = co_await support::with_timeout(limit + extension_sdk::kFrameWriteDeadline, std::move(invoking));
  // Either deadline may fire: no `raced` value is the session's own, a TimedOut error is the
  // peer's. Both become a timeout error only when the context carried a limit; without one they
  // are reported as internal errors.
  const bool timed_out = !raced || (!*raced && (*raced).error().kind == extension_sdk::PeerError::Kind::TimedOut);
  if (timed_out && time_limit)
    co_return std::unexpected(ExtensionError::timeout(static_cast<std::uint64_t>(time_limit->count())));
  if (!raced) co_return std::unexpected(ExtensionError::internal("s5r handler invoke timed out"));
  if (!*raced) co_return std::unexpected(ExtensionError::internal(raced->error().to_string()));
  auto result = read_handler_result(**raced);
  if (!result) co_return std::unexpected(ExtensionError::internal("parse HandlerResult: " + result.error()));
  co_return std::move(*result);
}

// Runs the handler and then its continuations depth first, using an explicit stack. The caller
// gets the first call's result; later results count only for the continuations they bring. Any
// failure ends the chain with that error, and the first result is dropped.
support::Awaitable<ExtResult<HandlerResult>> S5rSession::call_handler_chain(std::string handler_id,
                                                                            nlohmann::json input,
                                                                            HostInvocationContext context) {
  struct Entry {
    std::string handler_id;
    nlohmann::json input;
    std::uint32_t depth = 0;
    std::size_t bytes = 0;  // counted against the waiting share while the entry waits
  };
  std::vector<Entry> work;
  std::size_t waiting_bytes = 0;
  work.push_back({std::move(handler_id), std::move(input), 0, 0});
  auto deadline = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  std::optional<HandlerResult> first;
  while (!work.empty()) {
    Entry entry = std::move(work.back());
    work.pop_back();
    // The entry no longer waits, so its share is given back. The first entry was never counted and
    // carries 0, which keeps this subtraction from going below zero.
    waiting_bytes -= entry.bytes;
    // The first call has depth 0, so with a maximum of N a continuation at depth N still runs and
    // one at N+1 fails the chain before it is sent.
    if (entry.depth > kMaxContinuationDepth) {
      co_return std::unexpected(ExtensionError::internal(
          fmt::format("continuation depth exceeded (max {})", kMaxContinuationDepth)));
    }
    // The context is copied for each link, while the deadline is shared. The invoke lock is taken
    // per link, so another caller's handler can run between two links.
    auto calling = call_handler_until(entry.handler_id, std::move(entry.input), context, deadline);
    ExtResult<HandlerResult> result = co_await std::move(calling);
    if (!result) co_return std::unexpected(std::move(result.error()));
    std::vector<CallContinuation> continuations = std::move(result->continuations);
    // The returned result carries no continuations, because the chain runs them itself.
    result->continuations.clear();
    if (!first) first = std::move(*result);
    std::string extension_id = manifest_extension_id();
    // Pushed in reverse, so the first one ends up on top of the stack: for [A, B], A runs first,
    // then whatever A itself continues with, and B after that.
    for (auto it = continuations.rbegin(); it != continuations.rend(); ++it) {
      auto [next_id, next_input] = it->to_invocation(extension_id);
      const std::size_t bytes = next_id.size() + next_input.dump().size();
      // Every push has passed this check, so `waiting_bytes` never exceeds the maximum and the
      // subtraction cannot wrap, while a sum could overflow. With 100 bytes left, an entry of 100
      // fits and one of 101 ends the chain.
      if (work.size() >= kMaxWaitingContinuations || bytes > kMaxWaitingContinuationBytes - waiting_bytes) {
        co_return std::unexpected(ExtensionError::internal(
            fmt::format("too many continuations waiting (max {} calls, {} bytes of input)", kMaxWaitingContinuations,
                        kMaxWaitingContinuationBytes)));
      }
      waiting_bytes += bytes;
      work.push_back({std::move(next_id), std::move(next_input), entry.depth + 1, bytes});
    }
  }
  // Always set here: the loop runs at least once, and a pass that does not return early leaves
  // `first` filled.
  co_return std::move(*first);
}

// Completes when the peer closes: no value means that the host asked for the end, a text says why
// it ended otherwise. The local pointer keeps the peer alive during the wait, but `stopping_` is
// read through the session, which must therefore outlive it.
support::Awaitable<std::optional<std::string>> S5rSession::ended() {
  std::shared_ptr<extension_sdk::S5rPeer> peer = peer_;
  auto closing = peer->closed();
  co_await std::move(closing);
  if (stopping_.load()) co_return std::nullopt;
  std::string reason = peer->closed_reason();
  // Depends on the peer's exact wording; any other reason is passed on as it is.
  if (reason == "unexpected end of file") reason = "the extension process ended (its output closed)";
  co_return reason;
}

// True only for an end nobody asked for; after shutdown it stays false although the peer is
// closed.
bool S5rSession::has_ended() const { return peer_->is_closed() && !stopping_.load(); }

support::Awaitable<void> S5rSession::shutdown() {
  // Set before the peer is closed, so that `ended` and `has_ended` do not take this shutdown for a
  // failure of the extension.
  stopping_.store(true);
  std::optional<std::string> in_flight = active_request_->get();
  // A running handler is told to cancel and given a moment to finish while the peer is still open.
  // With no call in flight this wait is skipped.
  if (in_flight) {
    auto cancelling = peer_->cancel(*in_flight, "session_shutdown");
    co_await std::move(cancelling);
    auto pausing = support::sleep_for(options_.shutdown_cancel_wait);
    co_await std::move(pausing);
  }
  peer_->close();
  std::shared_ptr<tools::process::ChildProcess> child;
  {
    // The child is moved out under the lock, and the lock is released before anything is awaited,
    // since a std::mutex must be unlocked by the thread that locked it. A second shutdown finds no
    // child and returns.
    std::lock_guard lock(child_mutex_);
    child = std::move(child_);
  }
  if (!child) co_return;
  // The peer is closed; the process gets SIGTERM and a bounded grace, then its whole group is
  // killed, and it is reaped together with whatever it left running.
  auto stopping = tools::process::async_terminate(child, options_.shutdown_grace);
  co_await std::move(stopping);
}

}  // namespace quorvane::extensions::s5r
