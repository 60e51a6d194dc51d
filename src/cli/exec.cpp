// The exec run and its two output forms. Plain output goes through the C stream unflushed
// (standard output is line-buffered, so a delta without a line end waits for a later one);
// each JSON line is written whole while the stream is locked.
#include "cli/exec.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "base/terminal_text.hpp"
#include "client/client.hpp"
#include "core/server_message.hpp"
#include "support/async/cancel.hpp"

namespace quorvane::cli {

using support::Awaitable;

namespace {

// Beyond this the deadline is not representable on the clock in nanoseconds; such a limit
// is no limit.
constexpr std::uint64_t kLongestTimeoutSecs = 100ull * 365 * 24 * 3600;

std::unexpected<ExecError> write_failure(int err) {
  return std::unexpected(ExecError{ExecError::Kind::WriteStdout,
                                   "write stdout: " + std::string(std::strerror(err)) + " (os error " +
                                       std::to_string(err) + ")"});
}

// A buffered stream may take the text and fail only when it flushes: its error flag tells.
std::expected<void, ExecError> write_text(std::FILE* stream, std::string_view text) {
  if (text.empty()) return {};
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream) == text.size() && !std::ferror(stream)) return {};
  return write_failure(errno != 0 ? errno : EIO);
}

std::expected<void, ExecError> flush_stream(std::FILE* stream) {
  errno = 0;
  if (std::fflush(stream) == 0 && !std::ferror(stream)) return {};
  return write_failure(errno != 0 ? errno : EIO);
}

std::expected<void, ExecError> write_error_line(std::FILE* err, const std::string& message) {
  auto written = write_text(err, "Error: " + base::without_terminal_controls(message) + "\n");
  if (!written) return written;
  return flush_stream(err);
}

// The directory exec was started in, absolute and with its links resolved: the session
// keeps it, so that a server resuming the session later runs its tools here, and paths the
// model writes compare against it whatever their spelling.
std::expected<std::string, ExecError> session_working_dir() {
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  if (!ec) here = std::filesystem::canonical(here, ec);
  if (ec) return std::unexpected(ExecError{ExecError::Kind::WorkingDir, "current directory: " + ec.message()});
  return here.string();
}

}  // namespace

ExecError ExecError::client(const client::ClientCallError& error) { return {Kind::Client, error.to_string()}; }

ExecError ExecError::timeout(std::uint64_t seconds) {
  return {Kind::Timeout, "exec timed out after " + std::to_string(seconds) + "s"};
}

ExecPrinter::ExecPrinter(bool jsonl, std::string session_id, std::FILE* out, std::FILE* err)
    : jsonl_(jsonl), sessions_{std::move(session_id)}, out_(out), err_(err) {}

bool ExecPrinter::own(const core::Event& event) const { return sessions_.contains(event.session_id); }

std::optional<ExecEnd> ExecPrinter::ending(const core::ServerMessage& message) {
  if (std::holds_alternative<core::ServerErrorPayload>(message.value)) return ExecEnd::TurnFailed;
  // The interactive model selection's first question is all `/model` does here.
  if (std::holds_alternative<core::UiRequest>(message.value)) return ExecEnd::TurnCompleted;
  // An extension command that displays its result starts no turn: the result is its end.
  if (const auto* result = std::get_if<core::ExtensionCommandResultPayload>(&message.value)) {
    return result->is_error ? ExecEnd::TurnFailed : ExecEnd::TurnCompleted;
  }
  const auto* event = std::get_if<core::Event>(&message.value);
  if (!event || !own(*event)) return std::nullopt;
  // A compaction may move the conversation on into a new session; its turn is still ours.
  if (const auto* boundary = std::get_if<core::payload::CompactBoundaryCreated>(&event->payload)) {
    if (!boundary->continued_session_id.empty()) sessions_.insert(boundary->continued_session_id);
  }
  if (std::holds_alternative<core::payload::TurnCompleted>(event->payload)) return ExecEnd::TurnCompleted;
  if (const auto* failure = std::get_if<core::payload::ErrorOccurred>(&event->payload)) {
    // A recoverable error is followed by the turn's retry (a compaction of an overlong
    // prompt, say); the turn's end is still to come.
    if (failure->recoverable) return std::nullopt;
    return ExecEnd::TurnFailed;
  }
  // The end of a compaction outside any turn: what `/compact` asked for.
  if (!event->turn_id) {
    if (std::holds_alternative<core::payload::CompactionCompleted>(event->payload) ||
        std::holds_alternative<core::payload::CompactionSkipped>(event->payload)) {
      return ExecEnd::TurnCompleted;
    }
    if (std::holds_alternative<core::payload::CompactionFailed>(event->payload)) return ExecEnd::TurnFailed;
  }
  return std::nullopt;
}

std::expected<std::optional<ExecEnd>, ExecError> ExecPrinter::handle(const core::ServerMessage& message) {
  if (jsonl_) {
    flockfile(out_);
    auto written = core::write_jsonl_line(out_, message);
    funlockfile(out_);
    if (!written) {
      auto kind = written.error().starts_with("serialize jsonl: ") ? ExecError::Kind::SerializeJsonl
                                                                    : ExecError::Kind::WriteStdout;
      return std::unexpected(ExecError{kind, written.error()});
    }
    return ending(message);
  }
  if (const auto* error = std::get_if<core::ServerErrorPayload>(&message.value)) {
    auto written = write_error_line(err_, error->message);
    if (!written) return std::unexpected(written.error());
    return ExecEnd::TurnFailed;
  }
  if (std::holds_alternative<core::UiRequest>(message.value)) return ending(message);
  if (const auto* result = std::get_if<core::ExtensionCommandResultPayload>(&message.value)) {
    // What the command displays is its answer: on standard output, or as an error.
    auto written = result->is_error ? write_error_line(err_, result->content)
                                    : write_text(out_, base::without_terminal_controls(result->content) + "\n");
    if (!written) return std::unexpected(written.error());
    return ending(message);
  }
  const auto* event = std::get_if<core::Event>(&message.value);
  if (!event || !own(*event)) return std::nullopt;
  if (const auto* delta = std::get_if<core::payload::AssistantTextDelta>(&event->payload)) {
    // Plain output reaches a terminal, now or later (a file printed, a pipe into a pager):
    // the controls a terminal acts on (escape sequences, bells, OSC strings that set the
    // title or the clipboard) are left out of the answer, which may quote any page. Text
    // without them is written byte for byte; `--jsonl` keeps them, escaped.
    std::string input = std::exchange(held_, {}) + delta->delta;
    std::string text;
    std::size_t held = base::append_without_terminal_controls(text, input, true);
    held_.assign(input, input.size() - held, held);
    auto written = write_text(out_, text);
    if (!written) return std::unexpected(written.error());
    return std::nullopt;
  }
  if (std::holds_alternative<core::payload::TurnCompleted>(event->payload)) {
    auto written = write_text(out_, std::exchange(held_, {}) + "\n");
    if (!written) return std::unexpected(written.error());
    return ExecEnd::TurnCompleted;
  }
  if (const auto* failure = std::get_if<core::payload::ErrorOccurred>(&event->payload); failure && !failure->recoverable) {
    auto written = write_error_line(err_, failure->message);
    if (!written) return std::unexpected(written.error());
    return ExecEnd::TurnFailed;
  }
  if (const auto* failure = std::get_if<core::payload::CompactionFailed>(&event->payload); failure && !event->turn_id) {
    auto written = write_error_line(err_, failure->reason);
    if (!written) return std::unexpected(written.error());
    return ExecEnd::TurnFailed;
  }
  return ending(message);
}

namespace {

// Prints the turn's messages until one ends the run, then flushes the output.
Awaitable<std::expected<ExecEnd, ExecError>> receive_to_end(client::Subscription& subscription, ExecPrinter& printer,
                                                            std::FILE* out) {
  for (;;) {
    auto receiving = subscription.recv();
    std::optional<core::ServerMessage> next = co_await std::move(receiving);
    std::optional<ExecEnd> end = ExecEnd::StreamEnded;
    if (next) {
      auto handled = printer.handle(*next);
      if (!handled) co_return std::unexpected(handled.error());
      end = *handled;
    }
    if (!end) continue;
    // The output is complete only once it left the buffer: a full disk or a closed pipe
    // shows here at the latest.
    auto flushed = flush_stream(out);
    if (!flushed) co_return std::unexpected(flushed.error());
    co_return *end;
  }
}

}  // namespace

Awaitable<std::expected<ExecEnd, ExecError>> run_exec_with_client(client::Client client, ExecSettings settings) {
  auto working_dir = session_working_dir();
  if (!working_dir) co_return std::unexpected(std::move(working_dir.error()));
  auto creating = client.create_session(std::move(*working_dir));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(ExecError::client(created.error()));
  // Subscribed before the prompt goes out, so no event of the turn is missed.
  auto subscribing = client.subscribe();
  auto subscribed = co_await std::move(subscribing);
  if (!subscribed) co_return std::unexpected(ExecError::client(subscribed.error()));
  client::Subscription subscription = std::move(*subscribed);
  server::handler::Operation prompt{server::handler::op::Prompt{settings.prompt, {}}};
  auto submitting = client.request(prompt);
  auto submitted = co_await std::move(submitting);
  if (!submitted) co_return std::unexpected(ExecError::client(submitted.error()));

  ExecPrinter printer(settings.jsonl, std::move(*created), settings.out, settings.err);
  auto receiving = receive_to_end(subscription, printer, settings.out);
  if (settings.timeout_secs == 0 || settings.timeout_secs > kLongestTimeoutSecs) co_return co_await std::move(receiving);
  // One timer for the whole turn rather than one per message: the receive loop is stopped
  // only where it waits for the next message, so an expiry ends it between two messages.
  auto raced = co_await support::with_timeout(std::chrono::seconds(settings.timeout_secs), std::move(receiving));
  if (!raced) co_return std::unexpected(ExecError::timeout(settings.timeout_secs));
  co_return std::move(*raced);
}

}  // namespace quorvane::cli
