// Event-to-delta tables of the conversation view.
#include "http/conversation/deltas.hpp"

#include <type_traits>

#include "core/keys.hpp"
#include "core/payload.hpp"
#include "http/conversation/summary.hpp"

namespace quorvane::http::conversation {

namespace p = core::payload;

namespace {

// Translates one stored session event into what the conversation view shows: the deltas to send,
// the finished block, and the control state with its phase and permissions. deltas_for_event calls
// control_state_for_event and block_for_event for the kinds that need them. track_agent_session
// separately updates the maps its caller owns, and nothing else is kept between calls. The
// dispatch is a chain of compile-time type tests, so a new payload kind compiles without a branch
// of its own and is handled as an unnamed kind.
template <class P, class... Ps>
constexpr bool is_one_of = (std::is_same_v<P, Ps> || ...);

std::string stream_name(core::ToolOutputStream stream) {
  return stream == core::ToolOutputStream::stderr_stream ? "stderr" : "stdout";
}

nlohmann::json metadata_object(const std::map<std::string, nlohmann::json>& members) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : members) object[key] = value;
  return object;
}

std::optional<nlohmann::json> non_empty_members(const std::map<std::string, nlohmann::json>& members) {
  if (members.empty()) return std::nullopt;
  return metadata_object(members);
}

// The id is the same constant for each summary, not one taken from the event, which is what lets a
// client replace the earlier summary with this one.
block::CompactSummary compact_block(const p::CompactBoundaryCreated& boundary) {
  return block::CompactSummary{std::string(kCompactSummaryBlockId), boundary.summary, boundary.trigger,
                               boundary.pre_tokens, boundary.post_tokens, boundary.transcript_path};
}

}  // namespace

std::string cursor_text(std::uint64_t seq) { return std::to_string(seq); }

const std::string& block_id(const ConversationBlock& block) {
  // The explicit return type keeps this a reference into the block; without it the lambda would
  // return a copy and the caller would get a dangling reference. The result is good only while the
  // block lives.
  return std::visit([](const auto& b) -> const std::string& { return b.id; }, block);
}

nlohmann::json pending_approval_metadata(const std::string& prompt, const std::optional<std::string>& rule_key) {
  nlohmann::json gate = nlohmann::json::object();
  gate["pending"] = true;
  gate["prompt"] = prompt;
  gate["ruleKey"] = rule_key ? nlohmann::json(*rule_key) : nlohmann::json(nullptr);
  nlohmann::json metadata = nlohmann::json::object();
  metadata["toolGateApproval"] = std::move(gate);
  return metadata;
}

std::optional<nlohmann::json> non_empty_object(const nlohmann::json& metadata) {
  if (metadata.is_object() && !metadata.empty()) return metadata;
  return std::nullopt;
}

block::User user_block(std::string id, std::string text, std::vector<core::MessageAttachment> attachments,
                       std::optional<std::string> source) {
  block::User user{std::move(id), std::move(text), std::nullopt, std::move(source)};
  if (!attachments.empty()) user.attachments = std::move(attachments);
  return user;
}

block::ToolCall requested_tool_block(std::string call_id, std::string tool_name, const nlohmann::json& arguments) {
  block::ToolCall tool;
  // The summary needs tool_name, so it has to be taken before the name is moved from below.
  tool.arguments = tool_call_summary(tool_name, arguments);
  tool.id = std::move(call_id);
  tool.name = std::move(tool_name);
  tool.status = BlockStatus::Streaming;
  tool.arguments_json = arguments;
  return tool;
}

std::optional<ConversationBlock> block_for_event(const core::Event& event) {
  return std::visit(
      [&](const auto& payload) -> std::optional<ConversationBlock> {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, p::UserMessage>) {
          return user_block(payload.message_id, payload.text, payload.attachments, std::nullopt);
        } else if constexpr (std::is_same_v<P, p::RecapGenerated>) {
          // The block takes the event's own id, as the error block below does, while messages and
          // tool calls use the ids their payloads carry.
          return block::SystemNote{event.id, payload.text};
        } else if constexpr (std::is_same_v<P, p::AssistantMessageCompleted>) {
          return block::Assistant{payload.message_id, payload.text.to_string(), payload.reasoning_content, BlockStatus::Complete};
        } else if constexpr (std::is_same_v<P, p::ToolCallCompleted>) {
          // Members are filled by position, so this list has to follow the declaration order of
          // block::ToolCall.
          block::ToolCall tool{payload.call_id,
                               payload.tool_name,
                               payload.arguments,
                               payload.result.content,
                               payload.result.is_error ? BlockStatus::Error : BlockStatus::Complete,
                               non_empty_members(payload.result.metadata),
                               payload.arguments_json};
          return tool;
        } else if constexpr (std::is_same_v<P, p::CompactBoundaryCreated>) {
          return compact_block(payload);
        } else if constexpr (std::is_same_v<P, p::ErrorOccurred>) {
          return block::Error{event.id, payload.message};
        } else {
          return std::nullopt;
        }
      },
      event.payload);
}

// Sorts the event into busy, which blocks prompts and compaction, or settled, which allows prompts
// and allows compaction only for a conversation with content. For example, a completed compaction
// with a turn id gives Thinking and no prompt; without one it gives Idle and a prompt.
ControlState control_state_for_event(const core::Event& event, bool conversation_has_content) {
  ControlState state;
  // Starts from the event's turn, which stays set in busy states and on errors; only the
  // completion of a run or turn clears it.
  state.active_turn_id = event.turn_id;
  auto busy = [&](SessionPhase phase) {
    state.phase = phase;
    state.can_submit_prompt = false;
    state.can_request_compact = false;
  };
  auto settled = [&](SessionPhase phase) {
    state.phase = phase;
    state.can_submit_prompt = true;
    state.can_request_compact = conversation_has_content;
  };
  std::visit(
      [&](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (is_one_of<P, p::ToolCallStarted, p::ToolCallArgumentsDelta, p::ToolCallRequested,
                                p::ToolOutputDelta, p::ToolCallInteractionPending, p::ToolCallCompleted>) {
          busy(SessionPhase::CallingTool);
        } else if constexpr (is_one_of<P, p::AssistantMessageStarted, p::AssistantTextDelta, p::ThinkingDelta>) {
          busy(SessionPhase::Streaming);
        } else if constexpr (std::is_same_v<P, p::CompactionStarted>) {
          busy(SessionPhase::Compacting);
          state.compacting = true;
        } else if constexpr (is_one_of<P, p::CompactionCompleted, p::CompactionSkipped, p::CompactionFailed>) {
          // Inside a turn the turn goes on after the compaction; outside one the session rests.
          if (event.turn_id) busy(SessionPhase::Thinking);
          else settled(SessionPhase::Idle);
        } else if constexpr (is_one_of<P, p::AgentRunStarted, p::TurnStarted, p::UserMessage>) {
          busy(SessionPhase::Thinking);
        } else if constexpr (std::is_same_v<P, p::ErrorOccurred>) {
          settled(SessionPhase::Error);
        } else {
          // Kinds not named above land here as Idle, some of them from the middle of a turn, such
          // as a completed assistant message. Apart from run and turn completion, deltas_for_event
          // sends no control state for them, so a new control() call there may need a branch here
          // first.
          settled(SessionPhase::Idle);
          if constexpr (is_one_of<P, p::AgentRunCompleted, p::TurnCompleted>) state.active_turn_id.reset();
        }
      },
      event.payload);
  return state;
}

// Runs the event through one type chain in which the first match wins, and appends the deltas in
// sending order: a newly opened block goes out before the control state that follows from it. The
// result can be empty even for a named kind, as for a compaction boundary that continues in the
// same session.
std::vector<ConversationDelta> deltas_for_event(const core::Event& event, bool conversation_has_content) {
  std::vector<ConversationDelta> out;
  auto control = [&] { out.push_back(delta::UpdateControlState{control_state_for_event(event, conversation_has_content)}); };
  // Finalize is for blocks that a started event opens under the same id; append is for blocks that
  // arrive whole, such as a user message or an error.
  auto finished_block = [&](bool finalize) {
    auto block = block_for_event(event);
    if (!block) return;
    if (finalize) out.push_back(delta::FinalizeBlock{std::move(*block)});
    else out.push_back(delta::AppendBlock{std::move(*block)});
  };
  std::visit(
      [&](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, p::AgentSessionSpawned>) {
          ConversationAgentSession view;
          view.child_session_id = payload.child_session_id;
          view.tool_call_id = payload.tool_call_id;
          view.agent_name = payload.agent_name;
          view.task = payload.task;
          view.status = AgentSessionStatus::Running;
          view.phase = SessionPhase::Thinking;
          out.push_back(delta::AgentSessionUpdated{std::move(view)});
        } else if constexpr (std::is_same_v<P, p::AgentSessionCompleted>) {
          ConversationAgentSession view;
          // Only the child id ties this update to the one sent at the spawn; agent name, task and
          // tool call are not repeated, so a receiver has to keep them from there.
          view.child_session_id = payload.child_session_id;
          view.status = AgentSessionStatus::Completed;
          view.final_session_id = payload.final_session_id;
          view.summary = payload.summary;
          out.push_back(delta::AgentSessionUpdated{std::move(view)});
        } else if constexpr (std::is_same_v<P, p::AgentSessionFailed>) {
          ConversationAgentSession view;
          view.child_session_id = payload.child_session_id;
          view.status = AgentSessionStatus::Failed;
          view.final_session_id = payload.final_session_id;
          view.error = payload.error;
          out.push_back(delta::AgentSessionUpdated{std::move(view)});
        } else if constexpr (std::is_same_v<P, p::AgentSessionRecycled>) {
          out.push_back(delta::AgentSessionRemoved{payload.child_session_id});
        } else if constexpr (is_one_of<P, p::AgentRunStarted, p::AgentRunCompleted, p::TurnStarted, p::TurnCompleted,
                                       p::CompactionStarted, p::CompactionCompleted, p::CompactionSkipped,
                                       p::CompactionFailed>) {
          control();
        } else if constexpr (is_one_of<P, p::UserMessage, p::RecapGenerated, p::ErrorOccurred>) {
          finished_block(false);
        } else if constexpr (std::is_same_v<P, p::AssistantMessageStarted>) {
          // Opens an empty block under the message id. The text deltas that follow carry just that
          // id and the next piece, and the completed event finalizes the block with the whole
          // text.
          out.push_back(delta::AppendBlock{block::Assistant{payload.message_id, "", std::nullopt, BlockStatus::Streaming}});
          control();
        } else if constexpr (std::is_same_v<P, p::AssistantTextDelta>) {
          out.push_back(delta::PatchBlock{payload.message_id, payload.delta.to_string()});
        } else if constexpr (is_one_of<P, p::AssistantMessageCompleted, p::ToolCallCompleted>) {
          finished_block(true);
        } else if constexpr (std::is_same_v<P, p::ThinkingDelta>) {
          out.push_back(delta::ThinkingDelta{payload.message_id, payload.delta});
        } else if constexpr (std::is_same_v<P, p::ToolCallStarted>) {
          // The arguments are left unset here; they arrive with ToolCallRequested, which patches
          // the same call id. The fragments of ToolCallArgumentsDelta are not forwarded.
          block::ToolCall tool;
          tool.id = payload.call_id;
          tool.name = payload.tool_name;
          tool.status = BlockStatus::Streaming;
          out.push_back(delta::AppendBlock{std::move(tool)});
          control();
        } else if constexpr (std::is_same_v<P, p::ToolCallRequested>) {
          out.push_back(delta::PatchArguments{payload.call_id, tool_call_summary(payload.tool_name, payload.arguments),
                                              payload.arguments});
        } else if constexpr (std::is_same_v<P, p::ToolOutputDelta>) {
          out.push_back(delta::ToolOutput{payload.call_id, stream_name(payload.stream), payload.delta});
        } else if constexpr (std::is_same_v<P, p::ToolApprovalRequested>) {
          out.push_back(
              delta::PatchToolMetadata{payload.call_id, pending_approval_metadata(payload.prompt, payload.rule_key)});
        } else if constexpr (std::is_same_v<P, p::ToolApprovalResolved>) {
          nlohmann::json metadata = nlohmann::json::object();
          // The nested braces make an object, {"pending": false}, because nlohmann reads a list of
          // string-first pairs as members. The prompt and rule key are left out of this patch.
          metadata["toolGateApproval"] = nlohmann::json{{"pending", false}};
          out.push_back(delta::PatchToolMetadata{payload.call_id, std::move(metadata)});
        } else if constexpr (std::is_same_v<P, p::ToolCallInteractionPending>) {
          out.push_back(delta::PatchToolCall{payload.call_id, payload.content, non_empty_members(payload.metadata)});
        } else if constexpr (std::is_same_v<P, p::CompactBoundaryCreated>) {
          // A boundary that continues in the same session sends nothing. Otherwise the summary
          // block goes out ahead of the link to the new session, and the cursor is made from this
          // event's own sequence number.
          if (payload.continued_session_id != event.session_id) {
            out.push_back(delta::AppendBlock{compact_block(payload)});
            out.push_back(delta::SessionContinued{event.session_id, payload.continued_session_id,
                                                  Cursor{core::cursor_to_string(event.seq)}});
          }
        } else if constexpr (std::is_same_v<P, p::SessionContinuedFromCompaction>) {
          if (payload.parent_session_id == event.session_id) {
            out.push_back(delta::SessionContinued{payload.parent_session_id, event.session_id,
                                                  Cursor{payload.parent_cursor}});
          }
        } else if constexpr (std::is_same_v<P, p::TurnAbortedContext>) {
          // An interrupted turn leaves its answer unfinished: the partial text is not kept,
          // so the client reloads the snapshot, which shows the turn as stored.
          out.push_back(delta::RehydrateRequired{});
        }
        // Every other kind (session set-up, argument text, forks, custom and extension
        // events) changes nothing in the view.
      },
      event.payload);
  return out;
}

void track_agent_session(AgentTracking& tracking, const core::Event& event) {
  auto forget = [&](const std::string& child) {
    auto found = tracking.current.find(child);
    if (found != tracking.current.end()) {
      // The entry in current gives the id under which owner holds the child, so it is read before
      // it is erased. If child a runs in session b, current[a] is b and owner[b] is a; owner[b]
      // goes first, then current[a].
      tracking.owner.erase(found->second);
      tracking.current.erase(found);
    }
    // Done outside the test, since a phase can be held without a current entry: apply_stream_seed
    // stores one for a child that no longer runs.
    tracking.phase.erase(child);
  };
  std::visit(
      [&](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, p::AgentSessionSpawned>) {
          // A fresh child runs in its own session, so both maps point the id at itself, which lets
          // forget find the owner entry later.
          tracking.current[payload.child_session_id] = payload.child_session_id;
          tracking.owner[payload.child_session_id] = payload.child_session_id;
          tracking.phase[payload.child_session_id] = SessionPhase::Thinking;
        } else if constexpr (is_one_of<P, p::AgentSessionCompleted, p::AgentSessionFailed, p::AgentSessionRecycled>) {
          forget(payload.child_session_id);
        }
      },
      event.payload);
}

}  // namespace quorvane::http::conversation
