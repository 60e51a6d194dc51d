// Building a turn's permission context at submission.
#include "session/pipeline/turn_permissions.hpp"

namespace quorvane::session {

// Assembles a turn's permission context in a fixed order. A missing approval memory is created,
// then reloaded from storage, before the policies are built on it; only afterwards are the memory
// pointer and the storage directory moved into the context. Policies and context thus hold the
// same memory object. `config` must not be null.
support::Awaitable<std::shared_ptr<TurnPermissionContext>> build_turn_permissions(
    std::shared_ptr<const core::config::RuntimeConfig> config, std::shared_ptr<pipeline::ApprovalMemory> memory,
    std::optional<std::filesystem::path> storage_dir, std::optional<core::ChildToolPolicy> tool_policy,
    bool child_session) {
  if (!memory) memory = std::make_shared<pipeline::ApprovalMemory>();
  co_await pipeline::reload_approval_memory(memory, storage_dir);
  auto context = std::make_shared<TurnPermissionContext>();
  context->tool_policy = std::move(tool_policy);
  context->policies = pipeline::build_permission_policies(config->permissions, memory);
  context->memory = std::move(memory);
  context->history_base = std::move(storage_dir);
  context->approval_mode = config->approval_mode;
  context->child_session = child_session;
  co_return context;
}

}  // namespace quorvane::session
