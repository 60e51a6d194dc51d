// Shared fixture of the tool pipeline tests: a fake turn host (records published events,
// keeps the pending approval and question tables, answers hooks from a script), scripted
// tools, and a step environment over a fresh session store.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/resolve.hpp"
#include "core/payload.hpp"
#include "session/pipeline/approval_memory.hpp"
#include "session/pipeline/deduplicator.hpp"
#include "session/pipeline/tool_pipeline.hpp"
#include "session/pipeline/tool_registry.hpp"
#include "session/pipeline/turn_permissions.hpp"
#include "storage/session_repository.hpp"
#include "support/async.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::session::pipeline::testing {

using nlohmann::json;

/// The turn side, recorded.
class FakeHost final : public ToolStepHost {
 public:
  std::mutex mutex;
  std::vector<core::EventPayload> events;
  /// Publications that still succeed before every later one fails (none: never fail).
  std::optional<int> publishes_left;
  std::map<std::string, support::OneshotSender<core::ApprovalDecision>> approvals;
  std::map<std::string, support::OneshotSender<ToolUiAnswers>> questions;
  /// Hook answers, taken in order; Continue when exhausted.
  std::deque<std::expected<PreToolUseOutcome, core::ExtensionError>> pre_answers;
  std::deque<std::expected<PostToolUseOutcome, core::ExtensionError>> post_answers;
  std::vector<PreToolUseInput> pre_inputs;
  std::vector<PostToolUseInput> post_inputs;
  std::vector<PostToolUseFailureInput> failure_inputs;
  int flushes = 0;
  /// Runs when an approval or question entry is filed (e.g. to answer it).
  std::function<void(const std::string&)> on_pending;

  support::Awaitable<std::expected<void, SessionError>> publish_durable(core::EventPayload payload) override {
    std::lock_guard lock(mutex);
    if (publishes_left) {
      if (*publishes_left == 0) {
        co_return std::unexpected(SessionError::storage(core::StorageError::io(core::IoErrorKind::other, "disk full")));
      }
      --*publishes_left;
    }
    events.push_back(std::move(payload));
    co_return std::expected<void, SessionError>{};
  }
  support::Awaitable<void> flush_turn_events() override {
    ++flushes;
    co_return;
  }
  void add_pending_approval(std::string call_id, support::OneshotSender<core::ApprovalDecision> sender) override {
    {
      std::lock_guard lock(mutex);
      approvals.insert_or_assign(call_id, std::move(sender));
    }
    if (on_pending) on_pending(call_id);
  }
  void add_pending_tool_ui(std::string call_id, support::OneshotSender<ToolUiAnswers> sender) override {
    {
      std::lock_guard lock(mutex);
      questions.insert_or_assign(call_id, std::move(sender));
    }
    if (on_pending) on_pending(call_id);
  }
  support::Awaitable<std::expected<PreToolUseOutcome, core::ExtensionError>> pre_tool_use(
      PreToolUseInput input) override {
    pre_inputs.push_back(std::move(input));
    co_return next_answer(pre_answers);
  }
  support::Awaitable<std::expected<PostToolUseOutcome, core::ExtensionError>> post_tool_use(
      PostToolUseInput input) override {
    post_inputs.push_back(std::move(input));
    co_return next_answer(post_answers);
  }
  support::Awaitable<void> post_tool_use_failure(PostToolUseFailureInput input) override {
    failure_inputs.push_back(std::move(input));
    co_return;
  }

  /// The next scripted hook answer, or Continue once the script is exhausted.
  template <class Outcome>
  static std::expected<Outcome, core::ExtensionError> next_answer(
      std::deque<std::expected<Outcome, core::ExtensionError>>& answers) {
    if (answers.empty()) return Outcome{};
    auto answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }

  /// Answers the approval of `call_id`; false when no one waits.
  bool answer(const std::string& call_id, core::ApprovalDecision decision) {
    std::lock_guard lock(mutex);
    auto it = approvals.find(call_id);
    if (it == approvals.end()) return false;
    auto sender = std::move(it->second);
    approvals.erase(it);
    return sender.send(decision).has_value();
  }
  /// Answers the question of `call_id`; false when no one waits.
  bool answer_ui(const std::string& call_id, ToolUiAnswers answers) {
    std::lock_guard lock(mutex);
    auto it = questions.find(call_id);
    if (it == questions.end()) return false;
    auto sender = std::move(it->second);
    questions.erase(it);
    return sender.send(std::move(answers)).has_value();
  }

  /// The stored payloads of one kind.
  template <class P>
  std::vector<P> of() {
    std::lock_guard lock(mutex);
    std::vector<P> out;
    for (const auto& e : events) {
      if (const auto* p = std::get_if<P>(&e)) out.push_back(*p);
    }
    return out;
  }
  /// The tags of every stored payload, in order.
  std::vector<std::string> tags() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(core::payload_tag(e));
    return out;
  }
};

/// A tool whose calls run a scripted body and are counted.
class ScriptTool final : public tools::Tool {
 public:
  using Body = std::function<support::Awaitable<tools::ToolOutcome>(json, tools::ToolContext)>;

  ScriptTool(std::string name, bool read_only, Body body)
      : definition_{std::move(name), "test tool", json::object(), read_only}, body_(std::move(body)) {}

  const core::ToolDefinition& definition() const override { return definition_; }
  bool is_read_only() const override { return definition_.read_only; }
  std::expected<std::vector<tools::ResourceAccess>, core::ToolError> resource_accesses(
      const json& args, const tools::ToolContext& context) const override {
    if (accesses) return accesses(args, context.working_dir);
    return std::vector<tools::ResourceAccess>{};
  }
  std::optional<tools::ToolCapabilities> capabilities() const override { return std::nullopt; }
  support::Awaitable<tools::ToolOutcome> execute(json args, tools::ToolContext context) const override {
    calls.fetch_add(1);
    auto outcome = co_await body_(std::move(args), std::move(context));
    co_return outcome;
  }

  std::function<std::expected<std::vector<tools::ResourceAccess>, core::ToolError>(const json&,
                                                                                   const std::string&)>
      accesses;
  mutable std::atomic<int> calls{0};

 private:
  core::ToolDefinition definition_;
  Body body_;
};

/// A body answering `content` at once.
inline ScriptTool::Body answer(std::string content) {
  return [content](json, tools::ToolContext) -> support::Awaitable<tools::ToolOutcome> {
    co_return core::ToolResult::create(content, false);
  };
}

/// A step over a fresh store with session "s1" and the given tools.
struct Step {
  quorvane::testing::TempDir dir;
  support::Runtime runtime{4};
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<storage::SessionRepository> repo = storage::make_file_session_repository(dir / "store");
  ToolRegistry registry;
  ToolDeduplicator dedup;
  std::vector<core::ToolResult> results;
  core::config::RuntimeConfig config;
  std::shared_ptr<ApprovalMemory> memory = std::make_shared<ApprovalMemory>();
  std::shared_ptr<ToolStepEnv> env = std::make_shared<ToolStepEnv>();
  std::filesystem::path work = dir / "work";

  Step() {
    std::filesystem::create_directories(work);
    auto created = runtime.block_on(repo->create_session("s1", work.string(), "m", std::nullopt, std::nullopt,
                                                         std::nullopt));
    if (!created) throw std::runtime_error(created.error().to_string());
    env->session_id = "s1";
    env->working_dir = work.string();
    env->model_id = "m";
    env->repository = repo;
  }

  std::shared_ptr<ScriptTool> add(std::string name, bool read_only, ScriptTool::Body body) {
    auto tool = std::make_shared<ScriptTool>(std::move(name), read_only, std::move(body));
    registry.register_tool(tool);
    return tool;
  }

  /// Fills the tools and the permission context from the current registry and config.
  void seal(std::optional<std::filesystem::path> history = std::nullopt) {
    env->tools = std::make_shared<const ToolRegistry>(registry);
    auto perms = std::make_shared<TurnPermissionContext>();
    perms->policies = build_permission_policies(config.permissions, memory);
    perms->memory = memory;
    perms->history_base = history;
    perms->approval_mode = config.approval_mode;
    env->permissions = perms;
    env->storage_dir = history;
  }

  ToolStepState state() { return {&dedup, &results}; }

  std::shared_ptr<const std::vector<core::ToolDefinition>> exposed() const {
    return std::make_shared<const std::vector<core::ToolDefinition>>(
        env->tools ? env->tools->definitions() : std::vector<core::ToolDefinition>{});
  }

  std::expected<std::vector<ToolCallPlan>, PipelineError> prepare(std::vector<ToolCallEntry> calls) {
    return runtime.block_on(prepare_tool_calls(host, env, state(), std::move(calls), exposed()));
  }

  /// Prepares and runs one step's calls; the first error of either.
  std::expected<std::vector<std::string>, PipelineError> run(std::vector<ToolCallEntry> calls) {
    auto plans = prepare(std::move(calls));
    if (!plans) return std::unexpected(plans.error());
    return runtime.block_on(run_tool_calls(host, env, state(), std::move(*plans), exposed()));
  }
};

}  // namespace quorvane::session::pipeline::testing
