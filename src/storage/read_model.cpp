// The fold of stored events into a session's read model, and the unresolved-call query.
#include "storage/read_model.hpp"

#include <iterator>
#include <type_traits>

#include "storage/layout.hpp"

namespace quorvane::storage {
namespace {

namespace pl = core::payload;
using core::llm::LlmContent;
using core::llm::LlmMessage;
using core::llm::LlmRole;

// Body only: turn_aborted_note() adds the surrounding tags, and apply_event stores the result as a
// user message, so this wording becomes part of the conversation.
constexpr std::string_view kAbortNote =
    "The user interrupted the previous turn on purpose. Any running tools/commands may still be running in the "
    "background. If any tools/commands were aborted, they may have partially executed.";

// Escapes only the ampersand and the double quote, the two characters that matter inside the
// double-quoted attributes user_message writes.
std::string escape_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each source character is looked at once, so the ampersand that an escape brings in is not
    // escaped again.
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out.push_back(c);
  }
  return out;
}

/// The cursor of a continuation: lenient, anything unreadable counts as 0.
std::uint64_t continuation_cursor(std::string_view text) { return parse_cursor(text).value_or(0); }

// Stamps every message with the one `seq` of the event that carried them, so a later continuation
// with a lower cursor keeps them all.
std::vector<SequencedLlmMessage> wrap(const std::vector<LlmMessage>& messages, std::uint64_t seq) {
  std::vector<SequencedLlmMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(SequencedLlmMessage{m, seq, std::nullopt});
  return out;
}

// Attachments come first, in their given order, and the typed text last.
SequencedLlmMessage user_message(const pl::UserMessage& p, std::uint64_t seq) {
  LlmMessage message;
  message.role = LlmRole::User;
  for (const auto& a : p.attachments) {
    if (a.media_type.size() >= 6 && a.media_type.starts_with("image/")) {
      message.content.push_back(LlmContent::image(a.content, a.media_type, a.filename));
    } else {
      message.content.push_back(LlmContent::text("<attachment filename=\"" + escape_attribute(a.filename) +
                                                 "\" media_type=\"" + escape_attribute(a.media_type) + "\">\n" +
                                                 a.content + "\n</attachment>"));
    }
  }
  if (!p.text.empty()) message.content.push_back(LlmContent::text(p.text));
  // A user message without attachments and text still gets one empty part, so its content is never
  // an empty list.
  if (message.content.empty()) message.content.push_back(LlmContent::text(""));
  return SequencedLlmMessage{std::move(message), seq, std::nullopt};
}

// Lets the fold of a tool result check that the reply it found is the one that made the call.
bool calls_tool(const LlmMessage& m, const std::string& call_id) {
  for (const auto& part : m.content) {
    const auto* call = part.get_if<LlmContent::ToolCall>();
    if (call && call->call_id == call_id) return true;
  }
  return false;
}

// Input that reaches a turn while the calls of a reply still run (an injected message, the
// notice of a background task) is stored before their results. In the conversation it
// belongs after them: a reply's calls and their results stay one exchange, which a request
// to the model can only carry whole. When user messages end the list and, before them, the
// reply and the results it has so far, and that reply made a call of `pending`, gives the
// positions of that reply and of the first of those user messages.
struct OpenReply {
  // Index in `messages` of the assistant message that made the calls.
  std::size_t reply;
  // Index of the first trailing user message, which is also where the next result is inserted.
  std::size_t input;
};
// Scans backwards over the user messages, then over the tool results before them. Example: User,
// Assistant(c1, c2), Tool(c1), User with c2 pending: `input` goes from 4 to 3, `reply` from 3 to 2
// and then to 1, which gives {1, 3}.
std::optional<OpenReply> reply_before_input(const std::vector<SequencedLlmMessage>& messages,
                                            const std::unordered_set<std::string>& pending) {
  std::size_t input = messages.size();
  while (input > 0 && messages[input - 1].message.role == LlmRole::User) --input;
  // Without trailing user messages a plain append already gives the right order, and without
  // pending calls no reply can be open.
  if (input == messages.size() || pending.empty()) return std::nullopt;
  std::size_t reply = input;
  while (reply > 0 && messages[reply - 1].message.role == LlmRole::Tool) --reply;
  // Here `reply` is still one past the candidate; 0 means that only tool messages stand before the
  // input.
  if (reply == 0 || messages[reply - 1].message.role != LlmRole::Assistant) return std::nullopt;
  --reply;
  // One pending call is enough to hold the reply open. When all its calls are answered, the user
  // messages after it belong to the next exchange.
  for (const auto& part : messages[reply].message.content) {
    const auto* call = part.get_if<LlmContent::ToolCall>();
    if (call && pending.contains(call->call_id)) return OpenReply{reply, input};
  }
  return std::nullopt;
}

}  // namespace

std::string store_time_text(const core::Timestamp& ts) {
  const auto time = StoreTime(std::chrono::seconds(ts.seconds)) + std::chrono::nanoseconds(ts.nanos);
  return format_store_time(time);
}

std::string turn_aborted_note() { return "<turn_aborted>\n" + std::string(kAbortNote) + "\n</turn_aborted>"; }

SessionReadModel SessionReadModel::create(std::string session_id) {
  SessionReadModel model;
  model.session_id = std::move(session_id);
  return model;
}

// The order of `events` matters: several folds look at the end of `messages` and at the calls
// pending at that moment.
SessionReadModel SessionReadModel::from_events(std::string session_id, const std::vector<core::Event>& events) {
  auto model = create(std::move(session_id));
  for (const auto& e : events) model.apply_event(e);
  return model;
}

// Sets the common fields first, then runs the one branch that matches the payload's type. Time and
// sequence come from the event and no clock is read, so folding the same events again gives the
// same model.
void SessionReadModel::apply_event(const core::Event& event) {
  // The cursor is a maximum and never moves back: at 7, an event with 5 leaves it at 7. An event
  // without a `seq` leaves it alone.
  if (event.seq) latest_seq = latest_seq ? std::max(*latest_seq, *event.seq) : *event.seq;
  updated_at = store_time_text(event.timestamp);
  // Messages from an event without a `seq` carry 0, which is above no cursor, so a continuation
  // drops them.
  const std::uint64_t s = event.seq.value_or(0);
  // While a call is still pending the phase stays CallingTool, whatever the finished step would
  // otherwise lead to.
  auto phase_after_pending = [&](SessionPhase otherwise) {
    phase = pending_tool_calls.empty() ? otherwise : SessionPhase::CallingTool;
  };

  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, pl::SessionStarted>) {
          working_dir = p.working_dir;
          model_id = p.model_id;
          parent_session_id = p.parent_session_id;
          tool_policy = p.tool_policy;
          source_extension = p.source_extension;
          phase = SessionPhase::Idle;
          // Only the first start sets the creation time; a repeated one replaces the settings
          // above but not this.
          if (created_at.empty()) created_at = updated_at;
        } else if constexpr (std::is_same_v<T, pl::ModelIdChanged>) {
          model_id = p.model_id;
        } else if constexpr (std::is_same_v<T, pl::SystemPromptConfigured>) {
          system_prompt = p.text;
          system_prompt_fingerprint = p.fingerprint;
          extra_system_prompt = p.extra_system_prompt;
        } else if constexpr (std::is_same_v<T, pl::SessionDeleted>) {
          // Empties the conversation, the open work, the links, the indexes and the prompts. The
          // session id, working directory, model id, time stamps and cursor stay.
          messages.clear();
          context_messages.clear();
          pending_tool_calls.clear();
          pending_tool_interactions.clear();
          pending_approvals.clear();
          agent_sessions.clear();
          compact_boundaries.clear();
          extension_events = ExtensionEventIndex{};
          system_prompt.reset();
          extra_system_prompt.reset();
          system_prompt_fingerprint.reset();
          phase = SessionPhase::Idle;
        } else if constexpr (std::is_same_v<T, pl::AgentSessionSpawned>) {
          AgentSessionLinkView link;
          link.child_session_id = p.child_session_id;
          link.tool_call_id = p.tool_call_id;
          link.agent_name = p.agent_name;
          link.task = p.task;
          // The link starts as Running through its member default; a later completion or failure
          // event finds it by the child's id.
          agent_sessions.push_back(std::move(link));
        } else if constexpr (std::is_same_v<T, pl::AgentSessionCompleted>) {
          for (auto& link : agent_sessions) {
            // Only the first link with this child id is updated, and an unknown id changes
            // nothing.
            if (link.child_session_id != p.child_session_id) continue;
            link.status = AgentSessionStatus::Completed;
            link.final_session_id = p.final_session_id;
            link.summary = p.summary;
            // A link holds the outcome of its latest event only, so an error from an earlier
            // failure goes when the child completes.
            link.error.reset();
            break;
          }
        } else if constexpr (std::is_same_v<T, pl::AgentSessionFailed>) {
          for (auto& link : agent_sessions) {
            if (link.child_session_id != p.child_session_id) continue;
            link.status = AgentSessionStatus::Failed;
            link.final_session_id = p.final_session_id;
            link.error = p.error;
            // The reverse of the completed case: an earlier summary goes when the child fails.
            link.summary.reset();
            break;
          }
        } else if constexpr (std::is_same_v<T, pl::AgentSessionRecycled>) {
          // Unlike the two outcomes above, this removes every link with the id.
          std::erase_if(agent_sessions, [&](const auto& l) { return l.child_session_id == p.child_session_id; });
        } else if constexpr (std::is_same_v<T, pl::TurnStarted>) {
          phase = SessionPhase::Thinking;
        } else if constexpr (std::is_same_v<T, pl::TurnCompleted>) {
          // Calls without a result stop being pending here, but they stay in `messages`, where the
          // second pass of unresolved_tool_calls can still find them.
          pending_tool_calls.clear();
          pending_tool_interactions.clear();
          pending_approvals.clear();
          phase = SessionPhase::Idle;
        } else if constexpr (std::is_same_v<T, pl::TurnAbortedContext>) {
          // The note has the User role, so reply_before_input counts it as input like any other
          // user message. The phase is left as it is.
          messages.push_back(
              SequencedLlmMessage{LlmMessage::text(LlmRole::User, turn_aborted_note()), s, std::string("turn_aborted")});
        } else if constexpr (std::is_same_v<T, pl::UserMessage>) {
          phase = SessionPhase::Thinking;
          // Appended at the end even while calls are pending; the fold of a tool result puts the
          // result in front of it later.
          messages.push_back(user_message(p, s));
        } else if constexpr (std::is_same_v<T, pl::AssistantMessageStarted>) {
          phase = SessionPhase::Streaming;
        } else if constexpr (std::is_same_v<T, pl::AssistantMessageCompleted>) {
          // Holds text and reasoning only. The reply's calls arrive as events of their own and are
          // added to this message then.
          LlmMessage m = LlmMessage::text(LlmRole::Assistant, p.text);
          m.reasoning_content = p.reasoning_content;
          messages.push_back(SequencedLlmMessage{std::move(m), s, std::nullopt});
          phase = SessionPhase::Thinking;
        } else if constexpr (std::is_same_v<T, pl::ToolCallRequested>) {
          // Looked up before the new id is added, so only calls that were already pending can hold
          // a reply open.
          auto open = reply_before_input(messages, pending_tool_calls);
          pending_tool_calls.insert(p.call_id);
          auto part = LlmContent::tool_call(p.call_id, p.tool_name, p.arguments);
          // The call joins the open reply in front of the input, else a reply that ends the list,
          // else a new message. Example: with Assistant(c1 pending), User, a call c2 is added to
          // the first message and not behind the user's.
          if (open) {
            messages[open->reply].message.content.push_back(std::move(part));
            // A continuation keeps messages by this number, so a reply that just grew has to count
            // as new.
            messages[open->reply].updated_seq = s;
          } else if (!messages.empty() && messages.back().message.role == LlmRole::Assistant) {
            messages.back().message.content.push_back(std::move(part));
            messages.back().updated_seq = s;
          } else {
            // No reply to join: the call gets an assistant message without text.
            LlmMessage m;
            m.role = LlmRole::Assistant;
            m.content.push_back(std::move(part));
            messages.push_back(SequencedLlmMessage{std::move(m), s, std::nullopt});
          }
          phase = SessionPhase::CallingTool;
        } else if constexpr (std::is_same_v<T, pl::ToolApprovalRequested>) {
          // A second question for the same call replaces the first.
          pending_approvals.insert_or_assign(p.call_id, PendingApprovalView{p.prompt, p.rule_key});
          phase = SessionPhase::CallingTool;
        } else if constexpr (std::is_same_v<T, pl::ToolApprovalResolved>) {
          // Only the question is closed; the call itself stays pending until its result is folded.
          pending_approvals.erase(p.call_id);
        } else if constexpr (std::is_same_v<T, pl::ToolCallInteractionPending>) {
          PendingToolInteractionView view;
          view.content = p.content;
          // Copied key by key into a value that starts as an empty object, so it stays an object
          // when there is no metadata.
          for (const auto& [k, v] : p.metadata) view.metadata.value[k] = v;
          pending_tool_interactions.insert_or_assign(p.call_id, std::move(view));
          phase = SessionPhase::CallingTool;
        } else if constexpr (std::is_same_v<T, pl::ToolCallCompleted>) {
          // Has to come before the erase below: the lookup needs this call among the pending ones,
          // and without it the result of the last open call would land behind the input.
          auto open = reply_before_input(messages, pending_tool_calls);
          // The result moves in front of the input only when its call is pending and was made by
          // that very reply. A repeated result, or one for another reply's call, is appended
          // instead.
          if (open && (!pending_tool_calls.contains(p.call_id) || !calls_tool(messages[open->reply].message, p.call_id)))
            open.reset();
          pending_tool_calls.erase(p.call_id);
          pending_tool_interactions.erase(p.call_id);
          pending_approvals.erase(p.call_id);
          LlmMessage m;
          m.role = LlmRole::Tool;
          m.name = p.tool_name;
          m.content.push_back(LlmContent::tool_result(p.call_id, p.result.content, p.result.is_error));
          // Example: Assistant(c1, c2), Tool(c1), User and the result of c2 give {0, 2}: the
          // result goes in at 2, the user message moves to 3 and takes this event's `seq`.
          if (open) {
            // The input moves behind the result; this event touched it, so it counts as the
            // event's too (the messages an event touches are the last ones of the list).
            auto at = messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(open->input),
                                      SequencedLlmMessage{std::move(m), s, std::nullopt});
            for (auto it = std::next(at); it != messages.end(); ++it) it->updated_seq = s;
          } else {
            messages.push_back(SequencedLlmMessage{std::move(m), s, std::nullopt});
          }
          // Runs after the erase above, so the last result gives Thinking and an earlier one
          // CallingTool.
          phase_after_pending(SessionPhase::Thinking);
        } else if constexpr (std::is_same_v<T, pl::CompactionStarted>) {
          phase = SessionPhase::Compacting;
        } else if constexpr (std::is_same_v<T, pl::CompactionCompleted> || std::is_same_v<T, pl::CompactionSkipped> ||
                             std::is_same_v<T, pl::CompactionFailed>) {
          phase_after_pending(SessionPhase::Idle);
        } else if constexpr (std::is_same_v<T, pl::CompactBoundaryCreated>) {
          // Only records the boundary. The messages are replaced by the continuation event, not
          // here.
          compact_boundaries.push_back(CompactBoundaryView{p.trigger, p.pre_tokens, p.post_tokens, p.summary,
                                                           p.transcript_path, s, p.base_event_seq, p.strategy});
          // With the automatic trigger the phase stays as it was.
          if (p.trigger != core::kTriggerAutoThreshold) phase = SessionPhase::Idle;
        } else if constexpr (std::is_same_v<T, pl::SessionContinuedFromCompaction>) {
          // Messages changed after the cursor are taken out before the list is replaced, then put
          // behind the retained ones. With cursor 40, messages at 38, 40 and 43 leave only the
          // last. An unreadable cursor counts as 0 and keeps every message that has a `seq` above
          // 0.
          const std::uint64_t cursor = continuation_cursor(p.parent_cursor);
          std::vector<SequencedLlmMessage> kept;
          for (auto& m : messages)
            if (m.updated_seq > cursor) kept.push_back(std::move(m));
          context_messages = wrap(p.context_messages, s);
          messages = wrap(p.retained_messages, s);
          // These keep their own numbers, which can be lower than `s`, so the list need not be in
          // `updated_seq` order.
          for (auto& m : kept) messages.push_back(std::move(m));
        } else if constexpr (std::is_same_v<T, pl::SessionForked>) {
          // Unlike a continuation, a fork keeps none of the messages folded before it.
          context_messages = wrap(p.context_messages, s);
          messages = wrap(p.retained_messages, s);
          phase = SessionPhase::Idle;
        } else if constexpr (std::is_same_v<T, pl::ErrorOccurred>) {
          phase = SessionPhase::Error;
        } else if constexpr (std::is_same_v<T, pl::ExtensionEvent>) {
          // Taken before the entry is added, so it is the index the entry will have.
          // `by_extension` refers to entries by position, so they must not be reordered or removed
          // singly.
          const auto position = static_cast<std::uint64_t>(extension_events.entries.size());
          extension_events.by_extension[p.extension_id].push_back(position);
          extension_events.entries.push_back(ExtensionEventEntry{s, p.extension_id, p.event_type, p.schema_version});
        }
        // Every other kind only updates the common fields above.
      },
      event.payload);
}

// Both passes share `listed`, so a call found by both is returned once. A pending id that no
// message calls is not returned.
std::vector<UnresolvedToolCall> SessionReadModel::unresolved_tool_calls() const {
  std::vector<UnresolvedToolCall> out;
  std::unordered_set<std::string> listed;
  for (const auto& m : messages) {
    if (m.message.role != LlmRole::Assistant) continue;
    for (const auto& part : m.message.content) {
      auto* call = part.get_if<LlmContent::ToolCall>();
      // The insert comes last in the condition, so an id is marked as listed only when it is
      // really returned.
      if (call && pending_tool_calls.contains(call->call_id) && listed.insert(call->call_id).second)
        out.emplace_back(call->call_id, call->name);
    }
  }
  // The last reply that called tools, when only tool messages follow it.
  std::size_t last = messages.size();
  // Runs from the end down to index 0; `last` keeps the list's size when no reply called a tool.
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto& m = messages[i].message;
    if (m.role != LlmRole::Assistant) continue;
    bool calls = false;
    for (const auto& part : m.content) calls = calls || part.is<LlmContent::ToolCall>();
    if (calls) {
      last = i;
      break;
    }
  }
  if (last == messages.size()) return out;
  std::unordered_set<std::string> answered;
  for (std::size_t i = last + 1; i < messages.size(); ++i) {
    // Another kind of message after the reply means the conversation went on, so only the pending
    // calls are returned.
    if (messages[i].message.role != LlmRole::Tool) return out;
    for (const auto& part : messages[i].message.content)
      if (auto* r = part.get_if<LlmContent::ToolResult>()) answered.insert(r->tool_call_id);
  }
  for (const auto& part : messages[last].message.content) {
    auto* call = part.get_if<LlmContent::ToolCall>();
    // Finds calls that are no longer pending: after a completed turn whose last reply called c1
    // and c2 and got only c1's result, this adds c2.
    if (call && !answered.contains(call->call_id) && listed.insert(call->call_id).second)
      out.emplace_back(call->call_id, call->name);
  }
  return out;
}

}  // namespace quorvane::storage
