// Readers of command results, message lists and contributions sent by extension processes.
#include "extensions/s5r/replies.hpp"

#include <fmt/format.h>

#include "core/json/nlohmann.hpp"
#include "core/llm/message.hpp"
#include "extension_sdk/s5r/replies.hpp"
#include "extensions/extension.hpp"
#include "extensions/hooks.hpp"
#include "extensions/s5r/handler_result.hpp"

namespace quorvane::extensions::s5r {

namespace {

// Reads the lists of a contributions record: by name from an object, by position from an
// array of at most `names.size()` elements.
std::expected<std::vector<std::vector<std::string>>, std::string> read_lists(const nlohmann::json& value,
                                                                            const std::vector<std::string>& names,
                                                                            std::string_view record) {
  // One list per name is made up front, so callers may index every position even when the input
  // left some out. The order follows `names`, not the order of the JSON keys, and unknown keys are
  // ignored.
  std::vector<std::vector<std::string>> lists(names.size());
  if (value.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto found = value.find(names[i]);
      if (found == value.end()) continue;
      auto list = read_string_list(*found);
      if (!list) return std::unexpected(list.error());
      lists[i] = std::move(*list);
    }
    return lists;
  }
  if (value.is_array()) {
    // Too many elements are refused, fewer are accepted: with four names, an array of two lists
    // fills the first two and leaves the others empty.
    if (value.size() > names.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", value.size(), record,
                                         names.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto list = read_string_list(value[i]);
      if (!list) return std::unexpected(list.error());
      lists[i] = std::move(*list);
    }
    return lists;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected {}", unexpected_value(value), record));
}

}  // namespace

std::expected<std::vector<core::llm::LlmMessage>, std::string> read_messages(const nlohmann::json& value) {
  return extension_sdk::read_message_list(value);
}

std::expected<PromptContributions, std::string> read_prompt_contributions(const nlohmann::json& value) {
  // The order of these names is both the positional form on the wire and the meaning of the
  // indexes 0 to 3 below, so the two must change together.
  auto lists = read_lists(value, {"system_prompts", "additional_instructions", "skills", "agents"},
                          "struct PromptContributions");
  if (!lists) return std::unexpected(lists.error());
  PromptContributions out;
  out.system_prompts = std::move((*lists)[0]);
  out.additional_instructions = std::move((*lists)[1]);
  out.skills = std::move((*lists)[2]);
  out.agents = std::move((*lists)[3]);
  return out;
}

std::expected<std::vector<std::string>, std::string> read_compact_contributions(const nlohmann::json& value) {
  // {"instructions": ["a"]} and [["a"]] give the same result. In a bare ["a"] the text itself is
  // handed to the list reader as if it were the list.
  auto lists = read_lists(value, {"instructions"}, "struct CompactContributions");
  if (!lists) return std::unexpected(lists.error());
  return std::move((*lists)[0]);
}

// Turns the SDK's variant into the host's flat record. `content` holds the display text, the
// handled message or the turn's instructions, so its meaning depends on `kind`.
std::expected<ExtensionCommandResult, std::string> read_command_result(const nlohmann::json& value) {
  auto read = extension_sdk::read_command_result(value);
  if (!read) return std::unexpected(read.error());
  ExtensionCommandResult out;
  if (auto* display = std::get_if<extension_sdk::command_reply::Display>(&*read)) {
    out.kind = ExtensionCommandResult::Kind::Display;
    out.content = std::move(display->content);
    out.is_error = display->is_error;
    // Only a display reply can set the status update; the other two kinds leave the field as
    // constructed.
    if (display->status_update) {
      out.status_update = CommandStatusUpdate{display->status_update->id, display->status_update->text};
    }
  } else if (auto* handled = std::get_if<extension_sdk::command_reply::Handled>(&*read)) {
    out.kind = ExtensionCommandResult::Kind::Handled;
    out.content = std::move(handled->message);
  } else {
    out.kind = ExtensionCommandResult::Kind::StartTurn;
    // std::get throws for any alternative other than StartTurn, so a new kind of reply needs its
    // own branch ahead of this one.
    out.content = std::move(std::get<extension_sdk::command_reply::StartTurn>(*read).instructions);
  }
  return out;
}

}  // namespace quorvane::extensions::s5r
