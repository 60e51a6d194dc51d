// `exec`: one prompt without interaction. It starts the server core behind the in-process
// transport, creates a session in the current directory (absolute, links resolved),
// subscribes, submits the prompt and prints what comes back until its own session's turn
// ends: the assistant's text as it streams, or every client message as one JSON line
// (`--jsonl`). The `--timeout` deadline starts once the prompt is submitted; 0 means no limit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <set>
#include <string>

#include "support/async/awaitable.hpp"

namespace quorvane::core {
struct Event;
struct ServerMessage;
}  // namespace quorvane::core
namespace quorvane::client {
class Client;
struct ClientCallError;
}  // namespace quorvane::client

namespace quorvane::cli {

/// Why `exec` failed; its text is what follows "Exec error: ".
struct ExecError {
  enum class Kind { Client, Timeout, WriteStdout, SerializeJsonl, WorkingDir };
  Kind kind = Kind::Client;
  std::string text;

  static ExecError client(const client::ClientCallError& error);
  /// "exec timed out after {}s".
  static ExecError timeout(std::uint64_t seconds);
  const std::string& to_string() const { return text; }
};

/// How the wait for the turn ended.
enum class ExecEnd {
  /// The session's `turn_completed` arrived.
  TurnCompleted,
  /// An `error_occurred` of the session or an `error` message ended it; already printed.
  TurnFailed,
  /// The subscription ended (the server is gone).
  StreamEnded,
};

/// Writes server messages as `exec` shows them and says when the wait is over. Messages of
/// other sessions (sub-agents) are printed in JSON-lines mode but neither end the wait nor
/// add to the plain answer.
class ExecPrinter {
 public:
  ExecPrinter(bool jsonl, std::string session_id, std::FILE* out, std::FILE* err);

  /// Prints `message`; the end when it ends the wait, nullopt to wait on.
  std::expected<std::optional<ExecEnd>, ExecError> handle(const core::ServerMessage& message);

 private:
  bool own(const core::Event& event) const;
  std::optional<ExecEnd> ending(const core::ServerMessage& message);

  bool jsonl_;
  /// The created session and the sessions that continue it after a compaction.
  std::set<std::string> sessions_;
  std::FILE* out_;
  std::FILE* err_;
  /// The start of a control character that the next text delta may complete.
  std::string held_;
};

/// What `exec` runs with.
struct ExecSettings {
  std::string prompt;
  bool jsonl = false;
  std::uint64_t timeout_secs = 600;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

/// The whole run over an existing client: create, subscribe, submit, wait.
support::Awaitable<std::expected<ExecEnd, ExecError>> run_exec_with_client(client::Client client,
                                                                          ExecSettings settings);

}  // namespace quorvane::cli
