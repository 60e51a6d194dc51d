// The pure pieces of the session routes: display names, attachment limits, list items and
// the reply writers.
#include "http/routes/sessions_records.hpp"

#include <fmt/format.h>

#include <variant>

#include "base/utf8.hpp"
#include "core/extension/registry.hpp"
#include "server/api/operations.hpp"
#include "server/api/session_access.hpp"

namespace quorvane::http::routes::sessions {

// Converts stored summaries, actor outcomes and registry entries into the reply records of the
// session routes, and checks a prompt's attachments. The functions work on their arguments alone,
// without I/O or shared state, so a route can call them at any point. The list item takes its name
// from the first user message or, failing that, from the working directory; the writers leave the
// JSON layout to the record descriptions.
std::string display_name_for(std::string_view working_dir) {
  // Path components split at "/", empty ones (repeated or trailing separators) skipped; a
  // leading "/" is the root, which never counts as a name.
  std::string_view last;
  bool any = false;
  std::size_t i = 0;
  while (i < working_dir.size()) {
    std::size_t j = working_dir.find('/', i);
    if (j == std::string_view::npos) j = working_dir.size();
    // For "/srv/app//", i goes 0, 1, 5, 9, 10: the empty pieces at 0 and 9 are skipped, and "app"
    // is the last one kept.
    if (j > i) {
      last = working_dir.substr(i, j - i);
      any = true;
    }
    i = j + 1;
  }
  // "/" and "" have no component and "/srv/.." ends in "..", so each comes back whole, as does a
  // path whose last component is not valid UTF-8.
  if (!any || last == "." || last == ".." || !base::utf8_valid(last)) return std::string(working_dir);
  return std::string(last);
}

SessionListItem list_item_of(const storage::SessionSummary& summary) {
  SessionListItem item;
  item.session_id = summary.session_id;
  item.working_dir = summary.working_dir;
  item.display_name = summary.first_user_message ? *summary.first_user_message : display_name_for(summary.working_dir);
  // Copies the name just chosen, so it has to follow that assignment.
  item.title = item.display_name;
  item.created_at = summary.created_at;
  item.updated_at = summary.updated_at;
  item.parent_session_id = summary.parent_session_id;
  item.phase = summary.phase;
  item.first_user_message = summary.first_user_message;
  item.source_extension = summary.source_extension;
  // Left unset for a readable log; false is never stored.
  if (summary.damaged) item.damaged = true;
  return item;
}

std::optional<std::string> check_prompt_attachments(const std::vector<core::MessageAttachment>& attachments) {
  if (attachments.size() > kMaxPromptAttachments) {
    return fmt::format("at most {} attachments allowed", kMaxPromptAttachments);
  }
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    // Exactly 4194304 bytes still passes. The index in the text counts from 0, and the first
    // oversized attachment ends the check.
    if (attachments[i].content.size() > kMaxAttachmentBytes) {
      return fmt::format("attachment {} exceeds size limit of {} bytes", i, kMaxAttachmentBytes);
    }
  }
  return std::nullopt;
}

PromptSubmitReply prompt_reply_of(const std::string& session_id, const server::handler::SlashCommandOutcome& outcome) {
  PromptSubmitReply reply;
  reply.session_id = session_id;
  if (const auto* started = std::get_if<server::handler::SlashCommandOutcome::TurnStarted>(&outcome.value)) {
    reply.kind = "accepted";
    reply.turn_id = started->turn_id;
  } else {
    reply.kind = "handled";
    // std::get throws if the outcome holds neither alternative, so a new kind of outcome needs its
    // own branch before this one.
    reply.message = std::get<server::handler::SlashCommandOutcome::Message>(outcome.value).text;
  }
  return reply;
}

std::string write_prompt_reply(const PromptSubmitReply& reply) { return core::json::to_compact(reply); }

std::string write_session_id_reply(const std::string& session_id) {
  return core::json::to_compact(SessionIdReply{session_id});
}

SessionCommandList command_list_of(const std::vector<server::handler::SlashCommandEntry>& commands,
                                   const std::vector<core::extension::Keybinding>& keybindings,
                                   const std::vector<core::extension::StatusItemRegistration>& status_items) {
  SessionCommandList list;
  list.commands.reserve(commands.size());
  // The braces fill the view by position, so this order must match the members of
  // CommandEntryView; two swapped strings would still compile.
  for (const auto& c : commands) list.commands.push_back({c.name, c.description, c.needs_argument, c.source});
  list.keybindings.reserve(keybindings.size());
  for (const auto& k : keybindings) list.keybindings.push_back({k.key, k.command, k.arguments, k.description});
  list.status_items.reserve(status_items.size());
  for (const auto& s : status_items) list.status_items.push_back({s.id, s.text, s.priority});
  return list;
}

}  // namespace quorvane::http::routes::sessions
