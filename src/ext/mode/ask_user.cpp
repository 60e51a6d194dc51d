// `askUser`: checks the questions and returns at once the awaiting-input result that the
// tool pipeline holds open until the user answers.
#include <fmt/format.h>

#include <set>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "ext/mode/internal.hpp"
#include "ext/mode/mode.hpp"
#include "extensions/tool_arguments.hpp"

namespace quorvane::ext::mode {
namespace {

// The limits the tool's schema states to the model.
constexpr std::size_t kMaxQuestions = 4;
constexpr std::size_t kMinOptions = 2;
constexpr std::size_t kMaxOptions = 4;
// Measured in Unicode characters, not bytes; see `check`.
constexpr std::size_t kMaxHeaderChars = 12;

struct AskUserOption {
  std::string label;
  std::string description;
  // Allowed only for single-choice questions, which `check` enforces because the record
  // description cannot express it.
  std::optional<std::string> preview;
};
struct AskUserQuestion {
  std::string question;
  std::string header;
  std::vector<AskUserOption> options;
  bool multi_select = false;
};
struct AskUserMetadata {
  std::optional<std::string> source;
};
struct AskUserInput {
  std::vector<AskUserQuestion> questions;
  std::optional<AskUserMetadata> metadata;
};

}  // namespace
}  // namespace quorvane::ext::mode

namespace quorvane::core::json {

template <>
struct Record<ext::mode::AskUserOption> {
  using O = ext::mode::AskUserOption;
  static constexpr std::string_view name = "AskUserOption";
  // Unlike the memory tools' records, these four are closed: a key that is not listed is not
  // quietly skipped.
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(field("label", &O::label), field("description", &O::description),
                                                 field("preview", &O::preview));
};
template <>
struct Record<ext::mode::AskUserQuestion> {
  using Q = ext::mode::AskUserQuestion;
  static constexpr std::string_view name = "AskUserQuestion";
  static constexpr bool deny_unknown_fields = true;
  // The JSON key is `multiSelect` although the member is `multi_select`. It may be left out and is
  // then false; the other three keys are required.
  static constexpr auto fields = std::make_tuple(field("question", &Q::question), field("header", &Q::header),
                                                 field("options", &Q::options),
                                                 field("multiSelect", &Q::multi_select, defaulted));
};
template <>
struct Record<ext::mode::AskUserMetadata> {
  static constexpr std::string_view name = "AskUserMetadata";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(field("source", &ext::mode::AskUserMetadata::source));
};
template <>
struct Record<ext::mode::AskUserInput> {
  using I = ext::mode::AskUserInput;
  static constexpr std::string_view name = "AskUserInput";
  static constexpr bool deny_unknown_fields = true;
  // `questions` must be present, but an empty array still gets through the reader; `check` is what
  // refuses it.
  static constexpr auto fields = std::make_tuple(field("questions", &I::questions), field("metadata", &I::metadata));
};

}  // namespace quorvane::core::json

namespace quorvane::ext::mode {
namespace {

// Covers the rules that the typed read does not: counts, lengths and uniqueness. It stops at the
// first failure and returns its message; `nullopt` means the input may be shown to the user.
std::optional<std::string> check(const AskUserInput& input) {
  if (input.questions.empty()) return std::string("questions must contain at least one item");
  if (input.questions.size() > kMaxQuestions) return fmt::format("at most {} questions allowed", kMaxQuestions);
  std::set<std::string> texts;
  for (const AskUserQuestion& q : input.questions) {
    // "Auth methods" has exactly 12 characters and passes, while "Auth methods?" has 13 and fails.
    // Accented letters count once each, however many bytes they take.
    if (base::utf8_count(q.header) > kMaxHeaderChars) {
      return fmt::format("header '{}' exceeds {} characters", q.header, kMaxHeaderChars);
    }
    // `insert` reports false when the text is already in the set. The comparison is exact, so
    // questions that differ only in case count as different.
    if (!texts.insert(q.question).second) return std::string("question texts must be unique");
    if (q.options.size() < kMinOptions || q.options.size() > kMaxOptions) {
      return fmt::format("question '{}' must have {}-{} options", q.question, kMinOptions, kMaxOptions);
    }
    // A fresh set for each question: "Yes" may appear under two questions, but not twice under
    // one.
    std::set<std::string> labels;
    for (const AskUserOption& o : q.options) {
      if (!labels.insert(o.label).second) return fmt::format("option labels must be unique within question '{}'", q.question);
      // Presence is what counts, so even an empty preview text is refused here.
      if (q.multi_select && o.preview) return std::string("preview is not supported for multiSelect questions");
    }
  }
  return std::nullopt;
}

// Rebuilds the questions from the checked structs instead of passing the arguments through, so
// `multiSelect` is written even when the call left it out. Questions and options keep their given
// order.
nlohmann::json questions_value(const AskUserInput& input) {
  nlohmann::json questions = nlohmann::json::array();
  for (const AskUserQuestion& q : input.questions) {
    nlohmann::json options = nlohmann::json::array();
    for (const AskUserOption& o : q.options) {
      // Each inner pair starts with a string, which makes the JSON library build an object from
      // the braces and not an array.
      nlohmann::json option = {{"description", o.description}, {"label", o.label}};
      // The key is left out when there is no preview; it is never written as null.
      if (o.preview) option["preview"] = *o.preview;
      options.push_back(std::move(option));
    }
    questions.push_back(
        {{"header", q.header}, {"multiSelect", q.multi_select}, {"options", std::move(options)}, {"question", q.question}});
  }
  return questions;
}

}  // namespace

// Does not wait for the answer: success means only that the questions are well formed and ready to
// be shown. A failure is returned as plain text, either from the reader or from `check`.
std::expected<core::ToolResult, std::string> handle_ask_user(const nlohmann::json& arguments, std::string call_id,
                                                             const std::optional<std::string>& arguments_text) {
  auto input = extensions::read_tool_arguments<AskUserInput>(arguments, arguments_text);
  if (!input) return std::unexpected(fmt::format("invalid args for {}: {}", "askUser", input.error().to_string()));
  // Must come before the result is built, since `questions_value` applies no limits of its own.
  if (auto failure = check(*input)) return std::unexpected(std::move(*failure));
  nlohmann::json content = {{"questions", questions_value(*input)}, {"status", "awaiting_user_input"}};
  core::ToolResult result;
  result.call_id = std::move(call_id);
  // The result's content is text, so the JSON is serialised here; the metadata below stays
  // structured.
  result.content = core::json::value_to_compact(content);
  result.metadata = {{"extensionId", std::string(kExtensionId)},
                     {"toolUi", {{"kind", "builtin"}, {"variant", "questionnaire"}}},
                     {"toolUiPhase", "approval"}};
  return result;
}

}  // namespace quorvane::ext::mode
