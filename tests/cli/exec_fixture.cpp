// The end-to-end fixture: configuration per wire format and session-log readers.
#include "cli/exec_fixture.hpp"

#include <algorithm>
#include <sstream>

namespace quorvane::testing {

// Prepares a temporary home with a project directory, points the program's configuration at the
// scripted model, runs the executable there and reads the session logs back as JSON. `configure`
// stores the wire format that `enqueue` later uses to encode replies, so it has to be called
// first. `options` carries the same home to the child process that `configure` writes to and
// `session_logs` searches. The free functions below pick values out of events and recorded
// requests.
ExecFixture::ExecFixture() : project(home / "project") { std::filesystem::create_directories(project); }

void ExecFixture::configure(const std::string& wire) {
  format = wire;
  // The nested braces make `models` an array holding one object, not an object.
  nlohmann::json profile = {{"name", "scripted"}, {"apiKey", "test-key"}, {"models", {{{"id", "scripted-model"}}}}};
  if (wire == "openai_chat" || wire == "openai_responses") {
    profile["providerKind"] = "openai";
    profile["baseUrl"] = model.base_url() + "/v1";
    profile["apiMode"] = wire == "openai_chat" ? "chat_completions" : "responses";
  } else if (wire == "anthropic") {
    profile["providerKind"] = "anthropic";
    profile["baseUrl"] = model.base_url();
  } else {
    // Any name not matched above ends up here, so a misspelt format is configured as gemini
    // instead of being refused.
    profile["providerKind"] = "gemini";
    profile["baseUrl"] = model.base_url() + "/v1beta";
  }
  // With retries at 0, a failing reply ends the turn at once and request counts stay exact.
  nlohmann::json config = {{"activeProfile", "scripted"},
                           {"activeModel", "scripted-model"},
                           {"runtime", {{"llmMaxRetries", 0}}},
                           {"profiles", {profile}}};
  write_file(home / ".quorvane/config.json", config.dump(2));
}

void ExecFixture::enqueue(const scripted::Turn& turn) { model.enqueue(scripted::for_format(format, turn)); }

ProgramOptions ExecFixture::options(std::vector<std::string> args) const {
  ProgramOptions options;
  options.args = std::move(args);
  options.env = {{"QUORVANE_TEST_HOME", home.path().string()},
                 {"QUORVANE_LOG", "off"},
                 {"QUORVANE_SHELL", "/bin/sh"},
                 {"NO_COLOR", "1"}};
  options.cwd = project;
  return options;
}

ProgramResult ExecFixture::run(std::vector<std::string> args) const { return run_quorvane(options(std::move(args))); }

std::vector<std::filesystem::path> ExecFixture::session_logs() const {
  std::vector<std::filesystem::path> logs;
  std::error_code ec;
  // The error code turns a missing directory into an empty range, so a home without sessions gives
  // an empty list.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home / ".quorvane/projects", ec)) {
    auto name = entry.path().filename().string();
    if (name.starts_with("session-") && name.ends_with(".jsonl")) logs.push_back(entry.path());
  }
  // Directory order is unspecified; sorting by path makes the sequence from `stored_events`
  // repeatable.
  std::sort(logs.begin(), logs.end());
  return logs;
}

std::vector<nlohmann::json> ExecFixture::stored_events() const {
  std::vector<nlohmann::json> events;
  for (const auto& log : session_logs())
    for (auto& line : json_lines(read_file(log))) events.push_back(std::move(line));
  return events;
}

std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  std::string line;
  // Parsing with exceptions off turns a bad line into a discarded value that stays in the list.
  // Callers reading output that may be cut short must check `is_object` first.
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  return lines;
}

std::string event_type(const nlohmann::json& line) {
  if (!line.is_object() || line.value("event", "") != "event") return "";
  // Indexing a constant object does not create missing keys, so a wrapped line must really have
  // `data` and `payload`.
  return line["data"]["payload"].value("type", "");
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

nlohmann::json completed_result(const std::vector<nlohmann::json>& events, const std::string& call_id) {
  for (const auto& e : events) {
    const nlohmann::json& p = e["payload"];
    if (p.value("type", "") == "tool_call_completed" && p.value("call_id", "") == call_id) return p["result"];
  }
  // Null stands for "no such completed call"; with repeated call ids, the first match wins.
  return nlohmann::json();
}

std::string message_text(const nlohmann::json& message) {
  if (message["content"].is_string()) return message["content"].get<std::string>();
  std::string text;
  // Content is either one string or an array of parts. Parts are joined without a separator, and a
  // part without `text` adds nothing, so "a", an image and "b" give "ab".
  if (message["content"].is_array())
    for (const auto& part : message["content"]) text += part.value("text", "");
  return text;
}

std::string system_text(const RecordedRequest& request) {
  const nlohmann::json body = request.json();
  std::string text;
  // Looks only at `messages` entries with the role `system`, so the request must have that array;
  // instructions placed elsewhere in the body are not found.
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "system") text += message_text(m);
  return text;
}

}  // namespace quorvane::testing
