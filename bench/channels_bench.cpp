// The Telegram channel's own cost: from an update appearing at a loopback Bot API to its
// sendMessage arriving there, over the real HTTP client, with a session API that answers
// every turn at once (so the model's time is left out).
#include <benchmark/benchmark.h>

#include <thread>

#include "ext/channels/internal.hpp"
#include "support/async/cancel.hpp"
#include "support/async/task.hpp"
#include "testing/scripted_model_server.hpp"
#include "tools/session_control.hpp"

namespace {

using namespace quorvane;
using quorvane::testing::ScriptedModelServer;
using quorvane::testing::ScriptedReply;

// Answers every turn at once.
class InstantSessions final : public tools::SessionControl {
 public:
  support::Awaitable<std::expected<void, core::SessionControlError>> deliver_input(std::string, std::string,
                                                                                   std::string) override {
    co_return std::expected<void, core::SessionControlError>{};
  }
  support::Awaitable<std::expected<std::string, core::SessionControlError>> create_session(
      tools::CreateSessionRequest) override {
    co_return std::string("s1");
  }
  support::Awaitable<std::expected<std::string, core::SessionControlError>> session_status(std::string,
                                                                                           std::string) override {
    co_return std::string("idle");
  }
  support::Awaitable<std::expected<tools::SubmitTurnOutcome, core::SessionControlError>> submit_turn(
      tools::SubmitTurnRequest request) override {
    co_return tools::SubmitTurnOutcome{tools::SubmitTurnOutcome::Completed{"answer to " + request.user_prompt}};
  }
};

void BM_UpdateToSendMessage(benchmark::State& state) {
  ScriptedModelServer bot;
  bot.set_fallback(ScriptedReply::status_reply(200, R"({"ok":true,"result":[]})"));
  support::Runtime runtime{2};
  auto rt = std::make_shared<ext::channels::TelegramRuntime>();
  rt->session_control = std::make_shared<InstantSessions>();
  rt->bot_api = *ext::channels::make_http_bot_api(bot.base_url());
  rt->config.enabled = true;
  rt->config.bot_token = "1:bench";
  rt->config.allowed_chat_ids = {"42"};
  support::CancellationToken shutdown;
  auto task = runtime.block_on([](std::shared_ptr<ext::channels::TelegramRuntime> rt,
                                  support::CancellationToken token) -> support::Awaitable<support::TaskHandle<void>> {
    co_return support::spawn_named("telegram-channel-poll", ext::channels::telegram_poll_loop(rt, token));
  }(rt, shutdown));

  std::int64_t id = 1;
  std::size_t sends_seen = 0;
  for (auto _ : state) {
    const std::size_t before = bot.request_count();
    bot.enqueue(ScriptedReply::status_reply(200, R"({"ok":true,"result":[{"update_id":)" + std::to_string(id++) +
                                                     R"(,"message":{"chat":{"id":42},"text":"ping"}}]})"));
    bot.enqueue(ScriptedReply::status_reply(200, R"({"ok":true,"result":{"message_id":1}})"));
    // The poll that takes the update and the sendMessage come first; only then is the
    // (copying) list of requests read.
    while (bot.request_count() < before + 2) std::this_thread::yield();
    for (;;) {
      std::size_t sends = 0;
      for (const auto& r : bot.requests()) sends += r.path().ends_with("/sendMessage");
      if (sends > sends_seen) {
        sends_seen = sends;
        break;
      }
      std::this_thread::yield();
    }
  }
  shutdown.cancel();
  while (!task.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
BENCHMARK(BM_UpdateToSendMessage)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
