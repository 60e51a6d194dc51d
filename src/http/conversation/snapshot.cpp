// Building the conversation snapshot from a read model.
#include "http/conversation/snapshot.hpp"

#include <map>

#include "base/utf8.hpp"
#include "core/keys.hpp"
#include "http/conversation/deltas.hpp"
#include "http/conversation/summary.hpp"
#include "server/api/snapshot_view.hpp"
#include "server/api/session_access.hpp"

namespace quorvane::http::conversation {

namespace llm = core::llm;

namespace {

// The last component of a path when it is an ordinary name: separators and "." components
// do not count, ".." and the root are not names.
std::optional<std::string> last_normal_component(std::string_view path) {
  std::string_view last;
  std::size_t pos = 0;
  // The bound is inclusive so that an empty path or a trailing slash gives one last empty part,
  // which is skipped. "/home/me/./" yields the parts "", "home", "me", "." and "", and leaves
  // "me".
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") last = part;
    pos = slash + 1;
  }
  // Only the final part decides: "/a/.." gives none rather than "a". A name that is not valid
  // UTF-8 gives none as well, and session_title then falls back to the whole directory.
  if (last.empty() || last == ".." || !base::utf8_valid(last)) return std::nullopt;
  return std::string(last);
}

// The display text of a message: its text and tool-result parts, joined without separator.
std::string message_text(const llm::LlmMessage& message) {
  std::string text;
  for (const auto& part : message.content) {
    if (part.is<llm::LlmContent::Text>() || part.is<llm::LlmContent::ToolResult>()) {
      text += llm::content_block_text(part);
    }
  }
  return text;
}

std::vector<core::MessageAttachment> image_attachments(const llm::LlmMessage& message) {
  std::vector<core::MessageAttachment> out;
  // Carries the place reached from one call to the next, so it has to outlive each pass of the
  // loop.
  llm::ImageWalk walk;
  for (;;) {
    auto image = llm::next_image_attachment(message, walk);
    if (!image) break;
    out.push_back(core::MessageAttachment{std::move(image->filename), std::move(image->base64),
                                          std::move(image->media_type)});
  }
  return out;
}

// Appends the blocks of the messages in order. One message can give no block, one or several, and
// a tool result normally changes the block of its call instead of adding another, so a block's
// index is not its message's position.
void add_message_blocks(const storage::SessionReadModel& model, std::vector<ConversationBlock>& blocks) {
  // Where the tool block of each call id stands, so that its result can fill it in.
  std::map<std::string, std::size_t> tool_blocks;
  for (std::size_t position = 0; position < model.messages.size(); ++position) {
    const auto& sequenced = model.messages[position];
    if (sequenced.source && *sequenced.source == "turn_aborted") continue;
    const llm::LlmMessage& message = sequenced.message;
    // The position counts skipped messages too: with an aborted-turn entry at 1, the messages
    // around it get the ids ending in 0 and 2.
    std::string id = std::string(kSnapshotMessageIdPrefix) + std::to_string(position);
    std::string text = message_text(message);
    switch (message.role) {
      case llm::LlmRole::User:
        blocks.push_back(user_block(std::move(id), std::move(text), image_attachments(message), sequenced.source));
        break;
      case llm::LlmRole::Assistant: {
        // A message that only calls tools gets no empty assistant block. Reasoning that is present
        // keeps the block even when the text is blank.
        if (!base::is_blank(text) || message.reasoning_content) {
          blocks.push_back(block::Assistant{id, text, message.reasoning_content, BlockStatus::Complete});
        }
        for (const auto& part : message.content) {
          const auto* call = part.get_if<llm::LlmContent::ToolCall>();
          if (!call) continue;
          // Taken before the push, so it is the index the new block will have. An index stays good
          // while the vector grows, where a pointer would not. If a call id comes twice, later
          // results go to the newer block.
          tool_blocks[call->call_id] = blocks.size();
          blocks.push_back(requested_tool_block(call->call_id, call->name, call->arguments));
        }
        break;
      }
      case llm::LlmRole::Tool: {
        std::string tool_name = message.name.value_or("tool");
        bool any_result = false;
        for (const auto& part : message.content) {
          const auto* result = part.get_if<llm::LlmContent::ToolResult>();
          if (!result) continue;
          any_result = true;
          BlockStatus status = result->is_error ? BlockStatus::Error : BlockStatus::Complete;
          auto found = tool_blocks.find(result->tool_call_id);
          if (found != tool_blocks.end()) {
            // Fills in the block made for the call, keeping its name and place. A second result
            // for the same call replaces the text and status of the first.
            if (auto* tool = std::get_if<block::ToolCall>(&blocks[found->second])) {
              tool->text = result->content;
              tool->status = status;
              continue;
            }
          }
          // No call with this id came earlier in the model, so the result stands as a block of its
          // own, named after the message, or "tool" when that has no name.
          block::ToolCall tool;
          tool.id = result->tool_call_id;
          tool.name = tool_name;
          tool.text = result->content;
          tool.status = status;
          blocks.push_back(std::move(tool));
        }
        // A tool message without result parts still shows: its text becomes a completed block
        // under the snapshot id, as there is no call id to use.
        if (!any_result) {
          block::ToolCall tool;
          tool.id = std::move(id);
          tool.name = std::move(tool_name);
          tool.text = std::move(text);
          tool.status = BlockStatus::Complete;
          blocks.push_back(std::move(tool));
        }
        break;
      }
      case llm::LlmRole::System:
        blocks.push_back(block::SystemNote{std::move(id), std::move(text)});
        break;
    }
  }
}

}  // namespace

std::string session_title(const storage::SessionReadModel& model) {
  for (const auto& sequenced : model.messages) {
    // A message with a source was not typed as a prompt of its own, so it cannot give the title.
    if (sequenced.message.role != llm::LlmRole::User || sequenced.source) continue;
    for (const auto& part : sequenced.message.content) {
      if (const auto* text = part.get_if<llm::LlmContent::Text>()) return text->text.to_string();
    }
    // Only the first such prompt is considered. If it holds no text, for instance just an image,
    // the title comes from the directory and not from a later prompt.
    break;
  }
  auto last = last_normal_component(model.working_dir);
  if (last) return std::move(*last);
  return model.working_dir;
}

ControlState snapshot_control(const storage::SessionReadModel& model) {
  ControlState control;
  control.phase = model.phase;
  control.can_submit_prompt = model.phase == SessionPhase::Idle || model.phase == SessionPhase::Error;
  // An idle session without messages accepts a prompt but has nothing to compact; in Thinking both
  // flags are false.
  control.can_request_compact = control.can_submit_prompt && !model.messages.empty();
  control.compacting = model.phase == SessionPhase::Compacting;
  return control;
}

// Puts the blocks together in display order: the latest compaction summary, the messages, then the
// live message. The tool blocks are patched in between, once add_message_blocks has created them
// all.
ConversationSnapshot build_conversation_snapshot(const storage::SessionReadModel& model,
                                                 const std::optional<server::LiveMessageView>& live) {
  ConversationSnapshot snapshot;
  snapshot.session_id = model.session_id;
  snapshot.session_title = session_title(model);
  snapshot.cursor = Cursor{core::cursor_to_string(model.latest_seq)};
  snapshot.phase = model.phase;
  snapshot.control = snapshot_control(model);

  if (!model.compact_boundaries.empty()) {
    const storage::CompactBoundaryView* latest = &model.compact_boundaries.front();
    for (const auto& boundary : model.compact_boundaries) {
      // Compares by seq, so the list need not be sorted. On a tie the later entry wins: 5, 9, 9
      // picks the third.
      if (boundary.seq >= latest->seq) latest = &boundary;
    }
    snapshot.blocks.push_back(block::CompactSummary{std::string(kCompactSummaryBlockId), latest->summary,
                                                    latest->trigger, latest->pre_tokens, latest->post_tokens,
                                                    latest->transcript_path});
  }
  add_message_blocks(model, snapshot.blocks);

  for (auto& entry : snapshot.blocks) {
    auto* tool = std::get_if<block::ToolCall>(&entry);
    if (!tool) continue;
    auto pending = model.pending_tool_interactions.find(tool->id);
    if (pending == model.pending_tool_interactions.end()) continue;
    // Overrides what the message pass wrote: while an interaction is pending, the block shows its
    // content and counts as unfinished. A pending entry without a matching block is not shown.
    tool->text = pending->second.content;
    tool->status = BlockStatus::Streaming;
    tool->metadata = non_empty_object(pending->second.metadata.value);
  }
  // An approval still waiting shows on its block as the stream patched it in.
  for (auto& entry : snapshot.blocks) {
    auto* tool = std::get_if<block::ToolCall>(&entry);
    if (!tool) continue;
    auto approval = model.pending_approvals.find(tool->id);
    if (approval == model.pending_approvals.end()) continue;
    nlohmann::json metadata = tool->metadata ? *tool->metadata : nlohmann::json::object();
    // Merged into the metadata and not put in its place, so what the pending interaction set above
    // survives, except for keys both use, where the approval wins. This needs the interaction pass
    // to come first. Text and status stay as they were.
    metadata.update(pending_approval_metadata(approval->second.prompt, approval->second.rule_key));
    tool->metadata = std::move(metadata);
  }

  if (live) {
    snapshot.blocks.push_back(block::Assistant{live->message_id, live->text, live->thinking, BlockStatus::Streaming});
  }
  snapshot.agent_sessions = server::handler::agent_session_views(model.agent_sessions);
  return snapshot;
}

std::string conversation_snapshot_json(const ConversationSnapshot& snapshot) {
  return core::json::to_compact(snapshot);
}

bool needs_stale_turn_repair(const storage::SessionReadModel& model) {
  const auto phase = model.phase;
  if (phase == SessionPhase::Thinking || phase == SessionPhase::Streaming || phase == SessionPhase::CallingTool ||
      phase == SessionPhase::Compacting)
    return true;
  // The phase alone does not settle it: an idle session can still have a child marked running or a
  // call without a result.
  for (const auto& link : model.agent_sessions)
    if (link.status == storage::AgentSessionStatus::Running) return true;
  return !model.unresolved_tool_calls().empty();
}

// Both parameters are taken by value, so the coroutine's frame keeps them alive across the read.
// After that read nothing suspends: the live message is peeked and the JSON built in one go. On a
// failed read the live message is not looked at.
support::Awaitable<std::expected<std::string, server::SessionManagerError>> load_conversation_snapshot(
    std::shared_ptr<const server::SessionAccess> sessions, std::string session_id) {
  auto model = co_await sessions->read_model(session_id);
  if (!model) co_return std::unexpected(std::move(model.error()));
  std::optional<server::LiveMessageView> live = sessions->peek_live_message(session_id);
  co_return conversation_snapshot_json(build_conversation_snapshot(*model, live));
}

}  // namespace quorvane::http::conversation
