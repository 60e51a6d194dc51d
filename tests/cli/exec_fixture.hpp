// The end-to-end fixture of `quorvane exec`: a temporary home whose configuration points
// at a scripted model server in one wire format, a project directory to run in, the built
// executable, and readers of what a run left behind (the session logs).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/child_program.hpp"
#include "core/json/nlohmann.hpp"
#include "testing/scripted_model_server.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::testing {

/// The four wire formats the providers speak.
inline const std::vector<std::string> kWireFormats = {"openai_chat", "openai_responses", "anthropic", "google"};

class ExecFixture {
 public:
  ExecFixture();

  /// Writes `<home>/.quorvane/config.json` with one profile speaking `format` to the model
  /// server, no retries and no `approvalMode` (so exec's yolo fallback applies).
  void configure(const std::string& format);
  /// Queues one scripted model turn in the configured format.
  void enqueue(const scripted::Turn& turn);

  /// The options of a run in the project directory with this home.
  ProgramOptions options(std::vector<std::string> args) const;
  /// Runs `quorvane <args>` to its end.
  ProgramResult run(std::vector<std::string> args) const;

  /// Every stored event of every session log under the home, in file order per log.
  std::vector<nlohmann::json> stored_events() const;
  /// The session log files.
  std::vector<std::filesystem::path> session_logs() const;

  TempDir home;
  std::filesystem::path project;
  ScriptedModelServer model;
  std::string format;
};

/// The JSON lines of `text`; a line that is not JSON becomes a discarded value.
std::vector<nlohmann::json> json_lines(const std::string& text);

/// The payload type of a JSON line printed by `exec --jsonl` ("" for non-event messages).
std::string event_type(const nlohmann::json& line);

/// The result of the `tool_call_completed` event of `call_id` among stored `events` (null
/// when there is none).
nlohmann::json completed_result(const std::vector<nlohmann::json>& events, const std::string& call_id);

/// Whether `item` is one of `list`.
bool contains(const std::vector<std::string>& list, const std::string& item);

/// The text of a Chat Completions message: its string content, or its parts' texts joined.
std::string message_text(const nlohmann::json& message);

/// The texts of the system messages of a Chat Completions request, joined.
std::string system_text(const RecordedRequest& request);

}  // namespace quorvane::testing
