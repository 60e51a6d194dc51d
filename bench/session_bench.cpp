// Per-step overhead of the turn engine: everything a step costs besides the model's own time
// (mid-turn sync of the read model, step hooks, the step request with its compaction check
// and normalisation, streaming the answer into events, the tool pipeline with its durable
// events), for conversations of 10, 1,000 and 10,000 messages whose tool results are large,
// next to the time to serialise the provider request body of the same conversation alone.
//
// The model answers at once (an in-process provider): a step is the time between two
// consecutive model requests of one turn (three tool-call steps, then a final answer). Each
// iteration runs on a fresh copy of the stored session, so the conversation does not grow
// from one iteration to the next.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai/live_config/live_config.hpp"
#include "ai/openai.hpp"
#include "ai/provider.hpp"
#include "session/live_session.hpp"
#include "session/pipeline/step_pipeline.hpp"
#include "session/session_setup.hpp"
#include "session/turn_runner.hpp"
#include "storage/session_repository.hpp"
#include "support/async.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kToolResultBytes = 8 * 1024;
constexpr int kToolSteps = 3;

/// Answers every request at once: tool calls of an unknown tool for the first steps, then
/// text; remembers when each request came.
class InstantProvider final : public ai::LlmProvider {
 public:
  std::expected<ai::LlmEventReceiver, ai::LlmError> stream(std::vector<core::llm::LlmMessage> messages,
                                                           std::vector<core::ToolDefinition>) override {
    std::lock_guard lock(mutex_);
    request_times.push_back(Clock::now());
    last_message_count = messages.size();
    auto [tx, rx] = ai::make_event_queue();
    const auto step = request_times.size();
    if (step <= kToolSteps) {
      (void)tx.send(ai::LlmEvent{ai::LlmEvent::ToolCallStart{"c" + std::to_string(step), "nope", "{}"}});
      (void)tx.send(ai::LlmEvent{ai::LlmEvent::Stop{"tool_calls"}});
    } else {
      (void)tx.send(ai::LlmEvent{ai::LlmEvent::TextDelta{"done"}});
      (void)tx.send(ai::LlmEvent{ai::LlmEvent::Stop{"stop"}});
    }
    return std::move(rx);
  }
  ai::ModelLimits model() const override { return {1'000'000'000, 8000}; }

  void reset() {
    std::lock_guard lock(mutex_);
    request_times.clear();
  }
  std::vector<Clock::time_point> request_times;
  std::size_t last_message_count = 0;

 private:
  std::mutex mutex_;
};

/// A stored session of about `messages` messages, kept as a template directory.
struct Conversation {
  testing::TempDir dir;
  support::Runtime runtime{2};
  std::shared_ptr<InstantProvider> provider = std::make_shared<InstantProvider>();
  std::shared_ptr<ai::RuntimeHandle> live_config;
  std::filesystem::path work = dir / "work";
  std::filesystem::path pristine = dir / "pristine";
  int copies = 0;

  explicit Conversation(std::size_t messages) {
    std::filesystem::create_directories(work);
    core::config::RuntimeConfig config;
    config.compact_auto_enabled = false;
    config.approval_mode = core::config::ApprovalMode::yolo;
    live_config = std::make_shared<ai::RuntimeHandle>(provider, provider, std::make_shared<ai::ExtensionSettingsMap>(),
                                                      std::make_shared<const core::config::RuntimeConfig>(config));
    auto repository = storage::make_file_session_repository(pristine);
    auto session = open(repository, true);
    const std::string big(kToolResultBytes, 'r');
    // Four messages per exchange: the user's, the assistant's call, the tool's result and
    // the assistant's answer.
    for (std::size_t i = 0; i * 4 < messages; ++i) {
      const std::string turn = "t" + std::to_string(i);
      const std::string call = "k" + std::to_string(i);
      append(session, core::payload::TurnStarted{}, turn);
      append(session, core::payload::UserMessage{"u" + turn, "question " + std::to_string(i), {}}, turn);
      append(session, core::payload::AssistantMessageCompleted{"a" + turn, "", std::nullopt}, turn);
      append(session, core::payload::ToolCallRequested{call, "read", nlohmann::json{{"path", "f.txt"}}}, turn);
      auto result = core::ToolResult::create(big, false);
      result.call_id = call;
      append(session, core::payload::ToolCallCompleted{call, "read", result, R"({"path":"f.txt"})", std::nullopt}, turn);
      append(session, core::payload::AssistantMessageCompleted{"b" + turn, "answer " + std::to_string(i), std::nullopt},
             turn);
      append(session, core::payload::TurnCompleted{"stop"}, turn);
    }
    (void)runtime.block_on(repository->sync_events("s1"));
  }

  void append(const std::shared_ptr<session::Session>& s, core::EventPayload payload, const std::string& turn) {
    auto stored = runtime.block_on(s->append_payload(std::move(payload), turn));
    if (!stored) throw std::runtime_error(stored.error().to_string());
  }

  std::shared_ptr<session::Session> open(std::shared_ptr<storage::SessionRepository> repository, bool create) {
    session::SessionParts parts;
    parts.id = "s1";
    parts.working_dir = work.string();
    parts.repository = std::move(repository);
    parts.live = session::new_live_state(provider, provider, "m");
    parts.runtime = live_config;
    parts.hooks = std::make_shared<session::ExtensionHooks>();
    auto made = create ? runtime.block_on(session::Session::create(std::move(parts), "m", std::nullopt, std::nullopt,
                                                                   std::nullopt))
                       : runtime.block_on(session::Session::load(std::move(parts)));
    if (!made) throw std::runtime_error(made.error().to_string());
    auto prepared = runtime.block_on(session::prepare_session(*made, work.string()));
    if (!prepared) throw std::runtime_error(prepared.error().to_string());
    return *made;
  }

  /// A fresh live session over a fresh copy of the stored conversation.
  std::shared_ptr<session::Session> fresh() {
    auto root = dir / ("copy-" + std::to_string(++copies));
    std::filesystem::copy(pristine, root, std::filesystem::copy_options::recursive);
    return open(storage::make_file_session_repository(root), false);
  }

  /// Runs one turn; the mean time between consecutive model requests.
  double mean_step_seconds(const std::shared_ptr<session::Session>& session) {
    provider->reset();
    session::TurnSubmission submission;
    submission.storage_dir = runtime.block_on(session->locate_storage());
    auto context = runtime.block_on(session::build_turn_context(session, std::move(submission)));
    (void)runtime.block_on(session->append_payload(core::payload::TurnStarted{}, std::string("tb")));
    (void)runtime.block_on(session->append_payload(core::payload::UserMessage{"ub", "go", {}}, std::string("tb")));
    auto handle = session::spawn_turn(std::move(context), "go", "tb");
    auto done = runtime.block_on(session::TurnHandle::wait(std::move(handle)));
    if (!done || !done->result) throw std::runtime_error("turn failed");
    const auto& times = provider->request_times;
    return std::chrono::duration<double>(times.back() - times.front()).count() / static_cast<double>(times.size() - 1);
  }
};

// Built once per size; emptied at the end of main, before the process's runtime registry goes.
std::map<std::size_t, std::unique_ptr<Conversation>>& conversations() {
  static std::map<std::size_t, std::unique_ptr<Conversation>> cache;
  return cache;
}

Conversation& conversation(std::size_t messages) {
  auto& slot = conversations()[messages];
  if (!slot) slot = std::make_unique<Conversation>(messages);
  return *slot;
}

void BM_EngineStep(benchmark::State& state) {
  auto& c = conversation(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto session = c.fresh();
    state.SetIterationTime(c.mean_step_seconds(session));
  }
  state.counters["request_messages"] = static_cast<double>(c.provider->last_message_count);
}

void BM_SerializeRequestBody(benchmark::State& state) {
  auto& c = conversation(static_cast<std::size_t>(state.range(0)));
  auto session = c.fresh();
  auto model = c.runtime.block_on(session->read_model());
  if (!model) throw std::runtime_error(model.error().to_string());
  std::vector<core::llm::LlmMessage> messages;
  messages.push_back(core::llm::LlmMessage::text(core::llm::LlmRole::System, model->system_prompt.value_or("")));
  for (const auto& m : model->messages) messages.push_back(m.message);
  auto tools = session->tools()->definitions();
  ai::ProviderSettings settings;
  settings.provider_kind = "openai";
  settings.model_id = "m";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = ai::openai_request_body(settings, messages, tools).dump();
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["request_messages"] = static_cast<double>(messages.size());
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_EngineStep)->Arg(10)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);
BENCHMARK(BM_SerializeRequestBody)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  conversations().clear();
  return 0;
}
