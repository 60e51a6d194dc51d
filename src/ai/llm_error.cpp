// Display texts of the model-call error, kept in one place.
#include "ai/llm_error.hpp"

#include <fmt/format.h>

namespace quorvane::ai {

namespace {
// Renders a model-call error as text in two forms, one for display and one for debugging, and
// sorts HTTP statuses into error kinds. `Overload` merges a set of lambdas into one visitor, and
// `std::visit` picks the lambda for the alternative held. A new alternative needs a lambda in both
// functions, or they no longer compile.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
// Lets the lambda types be deduced from the braced list.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;
}  // namespace

std::string LlmError::to_string() const {
  return std::visit(
      Overload{
          [](const PromptTooLong& e) { return fmt::format("Prompt too long: {}", e.message); },
          [](const ClientError& e) { return fmt::format("Client error ({}): {}", e.status, e.message); },
          [](const ServerError& e) { return fmt::format("Server error ({}): {}", e.status, e.message); },
          [](const Transport& e) { return fmt::format("Transport error: {}", e.message); },
          [](const Interrupted&) { return std::string("Request interrupted"); },
          [](const StreamParse& e) { return fmt::format("Stream parse error: {}", e.message); },
      },
      value);
}

std::string LlmError::debug_string() const {
  return std::visit(
      Overload{
          [](const PromptTooLong& e) { return fmt::format("PromptTooLong({:?})", e.message); },
          [](const ClientError& e) {
            // Doubled braces print as single ones, and `{:?}` quotes and escapes the message:
            // status 404 with a"b gives ClientError { status: 404, message: "a\"b" }.
            return fmt::format("ClientError {{ status: {}, message: {:?} }}", e.status, e.message);
          },
          [](const ServerError& e) {
            return fmt::format("ServerError {{ status: {}, message: {:?} }}", e.status, e.message);
          },
          [](const Transport& e) { return fmt::format("Transport({:?})", e.message); },
          [](const Interrupted&) { return std::string("Interrupted"); },
          [](const StreamParse& e) { return fmt::format("StreamParse({:?})", e.message); },
      },
      value);
}

LlmError LlmError::http_status(std::uint16_t status, std::string message) {
  // 499 is still a client error and 500 the first server error; anything lower, such as 302, also
  // counts as a client error.
  if (status < 500) return {ClientError{status, std::move(message)}};
  return {ServerError{status, std::move(message)}};
}

}  // namespace quorvane::ai
