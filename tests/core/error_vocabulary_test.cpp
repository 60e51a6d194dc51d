// The fixed display texts of the core error types.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/json/json.hpp"

namespace core = quorvane::core;

// Builds core errors through their factory functions and compares the text each one renders with a
// literal, so a change of wording, letter case or punctuation fails here. The last two rows call
// debug_string instead of to_string; that form shows the variant name and its quoted fields rather
// than a sentence.
TEST(ErrorVocabulary, DisplayTexts) {
  // Factories that share a name still render differently by type: timeout(5000) gives "Hook timed
  // out after 5000ms" for an extension and "Timeout after 5000ms" for a tool, so one row cannot
  // stand in for the other. In max_depth_exceeded(3, 2) the current depth comes first and the
  // limit second. The "raw {} text" row shows that braces in a message come through unchanged
  // instead of being taken as a format placeholder. The ENOENT row expects both the number 2 and
  // the system's wording, so it holds where errno has that value and message.
  const std::pair<std::string, std::string> cases[] = {
      {core::StorageError::not_found("s1").to_string(), "Session not found: s1"},
      {core::StorageError::io(core::IoErrorKind::other, "disk full").to_string(), "IO error: disk full"},
      {core::StorageError::io_from_errno(ENOENT).to_string(), "IO error: No such file or directory (os error 2)"},
      {core::StorageError::serialization(core::json::JsonError{"trailing characters", 1, 4}).to_string(),
       "Serialization error: trailing characters at line 1 column 4"},
      {core::StorageError::invalid_id("a..b").to_string(), "Invalid session ID: a..b"},
      {core::StorageError::lock_error("poisoned").to_string(), "Lock error: poisoned"},
      {core::StorageError::unsupported("fork").to_string(), "Unsupported storage operation: fork"},
      {core::ProfileResolutionError::profile_not_found("p").to_string(), "Profile not found: p"},
      {core::ProfileResolutionError::model_not_found("p", "m").to_string(), "Model not found in profile 'p': m"},
      {core::ProfileResolutionError::missing_field("api_key").to_string(), "Missing field: api_key"},
      {core::ProfileResolutionError::missing_env_var("KEY").to_string(), "Missing environment variable: KEY"},
      {core::ProfileResolutionError::api_key_command_failed("exit 1").to_string(), "API key command failed: exit 1"},
      {core::ProfileResolutionError::api_key_shell_command_disabled().to_string(),
       "API key shell command is disabled by runtime config"},
      {core::ProfileResolutionError::untrusted_key_source("o").to_string(),
       "API key source not allowed for profile 'o': a profile defined by a project overlay may only use a key "
       "written literally in the overlay"},
      {core::ProfileResolutionError::internal("job lost").to_string(), "Internal error: job lost"},
      {core::ExtensionError::not_found("x").to_string(), "Extension not found: x"},
      {core::ExtensionError::timeout(5000).to_string(), "Hook timed out after 5000ms"},
      {core::ExtensionError::blocked("no").to_string(), "blocked by hook: no"},
      {core::ExtensionError::internal("bad").to_string(), "extension error: bad"},
      {core::SessionControlError::session_not_found("s").to_string(), "session not found: s"},
      {core::SessionControlError::permission_denied("d").to_string(), "permission denied: d"},
      {core::SessionControlError::session_busy("b").to_string(), "session busy: b"},
      {core::SessionControlError::max_depth_exceeded(3, 2).to_string(), "max depth exceeded: current=3, max=2"},
      {core::SessionControlError::other("raw {} text").to_string(), "raw {} text"},
      {core::ToolError::not_found("t").to_string(), "Tool not found: t"},
      {core::ToolError::invalid_arguments("a").to_string(), "Invalid arguments: a"},
      {core::ToolError::execution("e").to_string(), "Execution error: e"},
      {core::ToolError::blocked("r").to_string(), "Tool execution blocked by hook: r"},
      {core::ToolError::timeout(5000).to_string(), "Timeout after 5000ms"},
      {core::LlmError::prompt_too_long("p").to_string(), "Prompt too long: p"},
      {core::LlmError::client_error(429, "slow down").to_string(), "Client error (429): slow down"},
      {core::LlmError::server_error(503, "busy").to_string(), "Server error (503): busy"},
      {core::LlmError::transport("reset").to_string(), "Transport error: reset"},
      {core::LlmError::interrupted().to_string(), "Request interrupted"},
      {core::LlmError::stream_parse("bad").to_string(), "Stream parse error: bad"},
      {core::LlmError::client_error(429, "x").debug_string(), "ClientError { status: 429, message: \"x\" }"},
      {core::ToolError::blocked("r").debug_string(), "Blocked { reason: \"r\" }"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every changed text. No row
  // number is printed; the two strings have to identify the row.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}
