// Call keys, the argument limit and the same-step duplicate table with its result cells.
#include "session/pipeline/deduplicator.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"
#include "core/tool_result.hpp"
#include "log/log.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/runtime.hpp"

namespace quorvane::session::pipeline {

namespace {
// Builds a text key from a tool name and its arguments and lets calls with equal keys share one
// result. The first registration of a key creates a result cell; later ones subscribe to it, and
// publishing under the first call's id stores the result and wakes them. A call must therefore be
// registered before it can subscribe or publish. Senders and subscriptions share the cell under
// its mutex, while the deduplicator's own maps have no lock and belong to one task.
constexpr std::string_view kTarget = "quorvane_session::tool_deduplicator";
}

namespace detail {

/// A cell holding at most one result; waiters are woken through one-shot slots.
struct ResultCellState {
  std::mutex mutex;
  std::optional<core::ToolResult> value;
  // Goes false once and never back; a wait that starts later returns none instead of queueing a
  // slot that nobody would wake.
  bool sender_open = true;
  // Lets store refuse a result that nobody could read. Moving a subscription leaves the count
  // alone, because the duty to lower it travels with the pointer.
  std::size_t subscriptions = 0;
  std::vector<support::OneshotSender<bool>> waiters;
};

}  // namespace detail

std::expected<void, core::LlmError> check_argument_size(std::size_t length) {
  // The limit is inclusive: 4194304 bytes pass, 4194305 fail.
  if (length <= kToolArgumentLimitBytes) return {};
  return std::unexpected(
      core::LlmError::stream_parse(fmt::format("tool call arguments exceed limit ({} bytes)", kToolArgumentLimitBytes)));
}

nlohmann::json canonicalize_arguments(const nlohmann::json& arguments) {
  if (arguments.is_object()) {
    // The object type keeps its members ordered by std::less<std::string>, which compares
    // the keys' bytes as unsigned values: rebuilding it member by member is the byte order.
    nlohmann::json out = nlohmann::json::object();
    for (auto it = arguments.begin(); it != arguments.end(); ++it) out[it.key()] = canonicalize_arguments(it.value());
    return out;
  }
  if (arguments.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    // Array order carries meaning and is kept, so [1,2] and [2,1] give different keys.
    for (const auto& element : arguments) out.push_back(canonicalize_arguments(element));
    return out;
  }
  return arguments;
}

std::string call_key(std::string_view tool_name, const nlohmann::json& arguments) {
  std::string key(tool_name);
  // Tool read with {"b":1,"a":2} gives read:{"a":2,"b":1}.
  key += ':';
  core::json::write_value_compact(key, canonicalize_arguments(arguments));
  return key;
}

ResultSender& ResultSender::operator=(ResultSender&& other) noexcept {
  if (this != &other) {
    // The old cell must be closed before its pointer is replaced, or its waiters would stay
    // suspended.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ResultSender::~ResultSender() { close(); }

void ResultSender::close() {
  if (!state_) return;
  auto state = std::move(state_);
  state_.reset();
  std::vector<support::OneshotSender<bool>> waiters;
  {
    std::lock_guard lock(state->mutex);
    state->sender_open = false;
    waiters.swap(state->waiters);
  }
  // Dropping the slots wakes every waiter with a closed channel.
}

bool ResultSender::store(const core::ToolResult& result) {
  if (!state_) return false;
  std::vector<support::OneshotSender<bool>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->subscriptions == 0) return false;
    // Setting the value and taking the waiters under one lock means a concurrent wait either sees
    // the value or has its slot in this list, so no wake-up is lost.
    state_->value = result;
    waiters.swap(state_->waiters);
  }
  for (auto& waiter : waiters) (void)waiter.send(true);
  return true;
}

ResultSubscription::ResultSubscription(std::shared_ptr<detail::ResultCellState> state) : state_(std::move(state)) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->subscriptions;
}

ResultSubscription& ResultSubscription::operator=(ResultSubscription&& other) noexcept {
  if (this != &other) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      --state_->subscriptions;
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

ResultSubscription::~ResultSubscription() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  --state_->subscriptions;
}

support::Awaitable<std::optional<core::ToolResult>> ResultSubscription::wait() {
  // This copy keeps the cell alive while the coroutine is suspended, even if the subscription is
  // moved from or destroyed meanwhile.
  auto state = state_;
  if (!state) co_return std::nullopt;
  for (;;) {
    auto [tx, rx] = support::oneshot<bool>();
    {
      std::lock_guard lock(state->mutex);
      // The value is checked before the sender's state, so a result stored before the sender
      // closed can still be read.
      if (state->value) co_return *state->value;
      if (!state->sender_open) co_return std::nullopt;
      state->waiters.push_back(std::move(tx));
    }
    auto woken = co_await rx.recv();
    (void)woken;
  }
}

std::pair<ResultSender, ResultSubscription> result_cell() {
  auto state = std::make_shared<detail::ResultCellState>();
  // Must come before the return, which moves the state pointer away.
  ResultSubscription subscription(state);
  return {ResultSender(std::move(state)), std::move(subscription)};
}

void ToolDeduplicator::clear() {
  step_call_signatures.clear();
  // Destroying the entries closes their senders, so a duplicate still waiting for an unpublished
  // result receives none.
  in_flight_.clear();
  call_keys_.clear();
}

bool ToolDeduplicator::register_call(const std::string& call_id, std::string_view tool_name,
                                     const nlohmann::json& arguments) {
  std::string key = call_key(tool_name, arguments);
  // Recorded for duplicates too, since subscribe finds the shared cell through this mapping.
  call_keys_.insert_or_assign(call_id, key);
  // Entries stay after publishing, so a call registered once the first has finished is still a
  // duplicate and reads the stored value at once.
  if (in_flight_.contains(key)) {
    log::debug(kTarget, "same-step tool call deduplicated", {{"call_id", call_id}, {"tool_name", tool_name}});
    return true;
  }
  auto [sender, subscription] = result_cell();
  in_flight_.emplace(std::move(key), InFlight{call_id, std::move(sender), std::move(subscription)});
  return false;
}

std::expected<ResultSubscription, std::string> ToolDeduplicator::subscribe(const std::string& call_id) {
  auto key = call_keys_.find(call_id);
  if (key == call_keys_.end()) return std::unexpected(std::string("duplicate call must have registered call key"));
  auto entry = in_flight_.find(key->second);
  if (entry == in_flight_.end()) return std::unexpected(std::string("duplicate call must have in-flight entry"));
  return entry->second.keep_alive.clone();
}

void ToolDeduplicator::publish_result(const std::string& call_id, const core::ToolResult& result) {
  auto key = call_keys_.find(call_id);
  if (key == call_keys_.end()) return;
  auto entry = in_flight_.find(key->second);
  // Only the call that created the entry may fill its cell.
  if (entry != in_flight_.end() && entry->second.owner_call_id == call_id) {
    if (!entry->second.sender.store(result)) {
      log::warn(kTarget, "tool deduplication result send failed: no receivers", {{"call_id", call_id}});
    }
  }
  step_call_signatures.push_back(key->second);
}

}  // namespace quorvane::session::pipeline
