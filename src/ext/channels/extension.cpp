// The channel's extension object: it contributes nothing to the registry; `start` builds the
// runtime (session API, Bot API client, live configuration) and spawns the poll task,
// `configure` swaps the live configuration, `shutdown` lets the runtime go.
#include "extensions/builtin.hpp"
#include "extensions/extension.hpp"

#include "ext/channels/channels.hpp"
#include "ext/channels/internal.hpp"
#include "log/log.hpp"

namespace quorvane::ext::channels {

namespace {

using extensions::ExtensionCapability;

// Ties the Telegram poll task to the extension's lifecycle. start validates the configuration,
// fills a TelegramRuntime, hands it to the task and then keeps it in runtime_, where configure
// reaches it until shutdown drops it. The task shares ownership of the runtime, so dropping it
// here does not end the polling; the task's cancellation token does that. mutex_ guards the
// pointer, and the runtime's own config_mutex guards the settings inside it.
class ChannelsExtension final : public extensions::Extension {
 public:
  std::string id() const override { return std::string(descriptor().id); }
  std::vector<extensions::ExtensionCapability> required_capabilities() const override {
    return descriptor().capabilities;
  }
  void register_into(extensions::ExtensionRegistry&) override {}

  support::Awaitable<extensions::ExtResult<void>> start(extensions::ExtensionContext context) override {
    auto config = load_channels_config(context.config);
    if (!config) co_return std::unexpected(std::move(config.error()));
    std::shared_ptr<tools::SessionControl> control;
    if (context.host) control = context.host->session_control;
    // Covers both a missing host and a host without the service; the start fails before a client
    // or task exists.
    if (!control) {
      co_return std::unexpected(
          core::ExtensionError::internal("telegram channel extension requires session_control host service"));
    }
    auto api = make_http_bot_api(telegram_api_base());
    if (!api) co_return std::unexpected(std::move(api.error()));
    if (config->telegram.allow_all_chats) {
      log::warn(kLogTarget, "telegram allowAllChats is on: messages from every chat run as turns",
                {{"extension_id", kExtensionId}});
    }

    auto runtime = std::make_shared<TelegramRuntime>();
    runtime->working_dir = context.context_dir ? *context.context_dir : std::string(".");
    runtime->session_control = std::move(control);
    runtime->bot_api = std::move(*api);
    // The runtime is filled completely before the spawn below, so the task never sees a half-built
    // one and no lock is needed yet.
    runtime->config = std::move(config->telegram);
    if (context.tasks) {
      // A refused spawn is only logged, and the start still succeeds; without a task set, nothing
      // polls at all.
      if (!context.tasks->spawn("telegram-channel-poll", telegram_poll_loop(runtime, context.tasks->cancellation()))) {
        log::debug("quorvane_core::extension", "skip spawning extension task after shutdown",
                   {{"extension_id", kExtensionId}});
      }
    }
    {
      std::lock_guard lock(mutex_);
      runtime_ = runtime;
    }
    log::info(kLogTarget, "telegram channel runtime started", {{"extension_id", kExtensionId}});
    co_return extensions::ExtResult<void>{};
  }

  support::Awaitable<extensions::ExtResult<void>> shutdown(extensions::ExtensionStopReason) override {
    std::shared_ptr<TelegramRuntime> released;
    {
      std::lock_guard lock(mutex_);
      // Moved out under the lock but released after it, so if this is the last reference the
      // runtime is destroyed without mutex_ held.
      released = std::move(runtime_);
    }
    co_return extensions::ExtResult<void>{};
  }

  support::Awaitable<extensions::ExtResult<void>> configure(nlohmann::json value) override {
    // Parsed before any lock is taken; a bad value returns an error and leaves the live
    // configuration as it was.
    auto config = load_channels_config(value);
    if (!config) co_return std::unexpected(std::move(config.error()));
    std::lock_guard lock(mutex_);
    // Before start or after shutdown the value is only validated, not stored.
    if (runtime_) {
      std::lock_guard config_lock(runtime_->config_mutex);
      // Replaces the whole section instead of merging. The locks are taken in the order mutex_,
      // then config_mutex; code needing both must keep that order to avoid a deadlock.
      runtime_->config = std::move(config->telegram);
    }
    co_return extensions::ExtResult<void>{};
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<TelegramRuntime> runtime_;
};

}  // namespace

std::shared_ptr<extensions::Extension> create_channels_extension() { return std::make_shared<ChannelsExtension>(); }

const extensions::BuiltinDescriptor& descriptor() {
  using C = extensions::ExtensionCapability;
  // Built once on first use and alive until the program ends, so the returned reference stays
  // valid. The lambda creates an extension only when called.
  static const extensions::BuiltinDescriptor kDescriptor{
      kExtensionId, false, {C::SessionControl, C::NetworkClient}, {}, [] {
        return create_channels_extension();
      }};
  return kDescriptor;
}

}  // namespace quorvane::ext::channels
