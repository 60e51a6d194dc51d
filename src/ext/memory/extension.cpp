// The memory extension object: its settings, registration and lifecycle.

#include "core/json/json.hpp"
#include "ext/memory/memory.hpp"
#include "ext/memory/shared.hpp"
#include "extensions/builtin.hpp"
#include "extensions/extension.hpp"
#include "extensions/read_config.hpp"

// The settings record: every key optional, other keys ignored.
namespace quorvane::core::json {

template <>
struct Record<ext::memory::MemoryConfig> {
  using C = ext::memory::MemoryConfig;
  static constexpr std::string_view name = "MemoryConfig";
  // Each member is bound to the key it is read from, and unknown keys are ignored, so renaming a
  // key here silently drops that setting from existing configurations instead of failing.
  static constexpr auto fields = std::make_tuple(
      field("maxContexts", &C::max_contexts, defaulted), field("autoExtract", &C::auto_extract, defaulted),
      field("autoExtractAfterSave", &C::auto_extract_after_save, defaulted),
      field("maxChangedSessions", &C::max_changed_sessions, defaulted),
      field("minConversationChars", &C::min_conversation_chars, defaulted),
      field("maxContextAgeDays", &C::max_context_age_days, defaulted),
      field("injectProjectMemoriesPerTurn", &C::inject_project_memories_per_turn, defaulted),
      field("maxInjectedProjectMemories", &C::max_injected_project_memories, defaulted),
      field("minProjectMemoryScore", &C::min_project_memory_score, defaulted),
      field("maxInjectedMemoryChars", &C::max_injected_memory_chars, defaulted),
      field("minRecallQueryChars", &C::min_recall_query_chars, defaulted));
};

}  // namespace quorvane::core::json

namespace quorvane::ext::memory {

using extensions::ExtResult;
using nlohmann::json;

namespace {

core::ExtensionError internal(std::string text) { return core::ExtensionError::internal(std::move(text)); }

// Sets the fields that the three tools share, so tool_definitions spells out only the name, the
// description and the parameter schema.
core::ToolDefinition tool(std::string_view name, const char* description, json parameters) {
  core::ToolDefinition d;
  d.name = std::string(name);
  d.description = description;
  d.parameters = std::move(parameters);
  d.read_only = false;
  d.origin = core::ToolOrigin::Bundled;
  return d;
}

// The order of the result is fixed: register_into takes save, delete and list by position 0, 1 and
// 2. Moving an entry here without changing the indexes there would join a schema to the wrong
// handler.
std::vector<core::ToolDefinition> tool_definitions() {
  return {
      tool(kSaveTool,
           "Save a durable fact for future sessions. Not for secrets or repo-obvious info.\n\nTips:\n- Call "
           "`memory_list` first; if similar exists, retry with `replace_match` (substring) to update in place\n- "
           "`category`: `user_pref` | `project_ctx` | `decision` | `general` (default `general`)",
           {{"type", "object"},
            {"properties",
             {{"content", {{"type", "string"}, {"description", "Fact to store"}}},
              {"category",
               {{"type", "string"},
                {"enum", {"user_pref", "project_ctx", "decision", "general"}},
                {"description", "Category. Default: general"}}},
              {"replace_match", {{"type", "string"}, {"description", "Substring of existing entry to update in place"}}}}},
            {"required", {"content"}}}),
      tool(kDeleteTool,
           "Delete memories matching a substring (case-insensitive). Irreversible.\n\nTips:\n- Use `memory_list` "
           "with the same pattern first to preview matches",
           {{"type", "object"},
            {"properties", {{"match", {{"type", "string"}, {"description", "Substring to match (case-insensitive)"}}}}},
            {"required", {"match"}}}),
      tool(kListTool,
           "List or search stored memories. Omit `query` for recent entries (newest first).\n\nTips:\n- `query` is a "
           "case-insensitive substring; `limit` defaults to 20, max 50",
           {{"type", "object"},
            {"properties",
             {{"query", {{"type", "string"}, {"description", "Search query; omit for recent entries"}}},
              {"limit",
               {{"type", "integer"},
                {"description", "Max entries (default 20, max 50)"},
                {"minimum", 1},
                {"maximum", 50}}}}}}),
  };
}

// One MemoryShared ties the extension together. The constructor creates it, register_into gives it
// to every handler and hook, start fills in the services, the started context and the settings,
// configure replaces the settings, and shutdown clears the running state but keeps services and
// settings.
class MemoryExtension final : public extensions::Extension {
 public:
  // The shared state exists from construction on, so register_into can pass the pointer out before
  // start has put anything into it.
  MemoryExtension() : shared_(std::make_shared<MemoryShared>()) {}

  std::string id() const override { return std::string(descriptor().id); }
  std::vector<extensions::ExtensionCapability> required_capabilities() const override {
    return descriptor().capabilities;
  }

  // Handlers and hooks receive the shared pointer itself and not a copy of the state, so what
  // start and configure store later reaches them without registering again.
  void register_into(extensions::ExtensionRegistry& registry) override {
    registry.extension_events.push_back({"memory.created", 65536, 1, true});
    registry.extension_events.push_back({"memory.deleted", 65536, 1, true});
    auto definitions = tool_definitions();
    registry.tools.push_back({definitions[0], make_save_handler(shared_)});
    registry.tools.push_back({definitions[1], make_delete_handler(shared_)});
    registry.tools.push_back({definitions[2], make_list_handler(shared_)});
    // The three hooks from here to the turn recall form the read path: the prompt hook adds the
    // user preferences, the TurnEnd hook stores recalled project memories, and the provider hook
    // takes them at a later request. The provider hook is blocking because the messages it returns
    // must become part of that request.
    registry.prompt_build_hooks.push_back({0, make_prompt_hook(shared_)});
    registry.provider_hooks.push_back({40, extensions::ProviderHookPhase::BeforeRequest,
                                       extensions::HookMode::Blocking, make_project_memory_hook(shared_)});
    registry.lifecycle_hooks.push_back(
        {0, extensions::HookEvent::TurnEnd, extensions::HookMode::NonBlocking, make_turn_recall_hook(shared_)});
    registry.lifecycle_hooks.push_back({0, extensions::HookEvent::SessionStart, extensions::HookMode::NonBlocking,
                                        make_session_start_hook(shared_)});
    registry.memory_extension_flag = true;
  }

  // The three checks come before anything is stored. A start refused for a missing host, small
  // model or session history therefore leaves the once flag unused, and a later start with
  // complete services can still succeed.
  support::Awaitable<ExtResult<void>> start(extensions::ExtensionContext context) override {
    if (!context.host) co_return std::unexpected(internal("memory extension requires host services"));
    if (!context.host->small_model)
      co_return std::unexpected(internal("memory extension requires a configured small model provider"));
    if (!context.host->session_history)
      co_return std::unexpected(internal("memory extension requires session history access"));
    // Tells whether this very call ran the lambda below. The once flag belongs to the shared state
    // and shutdown does not renew it, so a second start finds `stored` false and returns an error,
    // even after a shutdown.
    bool stored = false;
    std::call_once(shared_->services_once, [&] {
      shared_->services = *context.host;
      stored = true;
    });
    if (!stored) co_return std::unexpected(internal("memory extension services already initialized"));
    {
      // The braces release this mutex before the settings lock is taken further down. A context
      // without an extension id falls back to the built-in one.
      std::lock_guard lock(shared_->started_mutex);
      shared_->started = StartedContext{context.extension_id ? *context.extension_id : std::string(kExtensionId),
                                        context.tasks};
    }
    // Parsing happens before the lock is taken, so readers of the settings wait for no more than
    // an assignment.
    MemoryConfig config = memory_config_from_json(context.config);
    std::unique_lock lock(shared_->config_mutex);
    shared_->config = config;
    co_return ExtResult<void>{};
  }

  // Each part is cleared under its own mutex in its own scope, so no two of these locks are held
  // together and no lock order arises. With the prompt cache gone, the next prompt build looks the
  // preferences up again.
  support::Awaitable<ExtResult<void>> shutdown(extensions::ExtensionStopReason) override {
    {
      std::lock_guard lock(shared_->started_mutex);
      shared_->started.reset();
    }
    {
      std::lock_guard lock(shared_->pipeline_mutex);
      // Assigning a fresh queue drops whatever entries were still held in the old one.
      shared_->pipeline_queue = PipelineQueue{};
    }
    {
      std::lock_guard lock(shared_->prompt_mutex);
      shared_->prompt_cache.reset();
    }
    {
      std::lock_guard lock(shared_->recall_mutex);
      shared_->recall_cache.clear();
    }
    co_return ExtResult<void>{};
  }

  // The settings are replaced as a whole and not merged. If an earlier configuration set
  // maxContexts and the new object has just autoExtract, maxContexts goes back to its default.
  support::Awaitable<ExtResult<void>> configure(json config) override {
    MemoryConfig settings = memory_config_from_json(config);
    std::unique_lock lock(shared_->config_mutex);
    shared_->config = settings;
    co_return ExtResult<void>{};
  }

 private:
  std::shared_ptr<MemoryShared> shared_;
};

}  // namespace

// There is no error path, so neither start nor configure can fail because of bad settings, and
// their callers are not told that defaults were used.
MemoryConfig memory_config_from_json(const json& value) {
  // Only an object is read; any fault in it gives the complete defaults, never a part.
  if (!value.is_object()) return MemoryConfig{};
  auto read = extensions::read_config<MemoryConfig>(value);
  return read ? std::move(*read) : MemoryConfig{};
}

std::shared_ptr<extensions::Extension> create_memory_extension() { return std::make_shared<MemoryExtension>(); }

// The static is built on the first call and lives until the program ends, so callers may keep the
// reference. SmallModel and SessionHistory correspond to the two services start insists on. The
// tool names are literals here, apart from the constants used in tool_definitions, so a rename has
// to be made in both places.
const extensions::BuiltinDescriptor& descriptor() {
  using C = extensions::ExtensionCapability;
  static const extensions::BuiltinDescriptor kDescriptor{
      kExtensionId,
      false,
      {C::SmallModel, C::SessionHistory, C::EmitEvents},
      {"memory_save", "memory_delete", "memory_list"},
      [] { return create_memory_extension(); }};
  return kDescriptor;
}

}  // namespace quorvane::ext::memory
