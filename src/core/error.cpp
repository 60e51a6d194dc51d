// Display texts of the core error types, one table per type, in the kinds' declaration order,
// and the factories and structural (debug) forms.
#include "core/error.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "core/json/json.hpp"

namespace quorvane::core {
namespace {

constexpr std::array<std::string_view, 6> kStorageTexts{
    "Session not found: {}", "IO error: {}",     "Serialization error: {}", "Invalid session ID: {}",
    "Lock error: {}",        "Unsupported storage operation: {}",
};
constexpr std::array<std::string_view, 6> kStorageNames{"NotFound",  "Io",        "Serialization",
                                                        "InvalidId", "LockError", "Unsupported"};

constexpr std::array<std::string_view, 8> kProfileTexts{
    "Profile not found: {}",
    "Model not found in profile '{}': {}",
    "Missing field: {}",
    "Missing environment variable: {}",
    "API key command failed: {}",
    "API key shell command is disabled by runtime config",
    "API key source not allowed for profile '{}': a profile defined by a project overlay may only use a key "
    "written literally in the overlay",
    "Internal error: {}",
};

constexpr std::array<std::string_view, 4> kExtensionTexts{
    "Extension not found: {}", "Hook timed out after {}ms", "blocked by hook: {}", "extension error: {}"};
constexpr std::array<std::string_view, 4> kExtensionNames{"NotFound", "Timeout", "Blocked", "Internal"};

constexpr std::array<std::string_view, 5> kSessionControlTexts{
    "session not found: {}", "permission denied: {}", "session busy: {}", "max depth exceeded: current={}, max={}",
    "{}"};

constexpr std::array<std::string_view, 5> kToolTexts{"Tool not found: {}", "Invalid arguments: {}",
                                                     "Execution error: {}", "Tool execution blocked by hook: {}",
                                                     "Timeout after {}ms"};
constexpr std::array<std::string_view, 5> kToolNames{"NotFound", "InvalidArguments", "Execution", "Blocked",
                                                     "Timeout"};

constexpr std::array<std::string_view, 6> kLlmTexts{"Prompt too long: {}", "Client error ({}): {}",
                                                    "Server error ({}): {}", "Transport error: {}",
                                                    "Request interrupted", "Stream parse error: {}"};
constexpr std::array<std::string_view, 6> kLlmNames{"PromptTooLong", "ClientError", "ServerError",
                                                    "Transport",     "Interrupted", "StreamParse"};

template <class E, std::size_t N>
std::string_view text_of(const std::array<std::string_view, N>& table, E kind) {
  return table[static_cast<std::size_t>(kind)];
}

template <class... Args>
std::string fill(std::string_view pattern, Args&&... args) {
  return fmt::format(fmt::runtime(pattern), std::forward<Args>(args)...);
}

// Debug form of a text, quoted with backslash escapes.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// ---- errno map ----

IoErrorKind io_error_kind(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::not_found;
    case EACCES:
    case EPERM: return IoErrorKind::permission_denied;
    case EEXIST: return IoErrorKind::already_exists;
    case EINVAL: return IoErrorKind::invalid_input;
    case EILSEQ: return IoErrorKind::invalid_data;
    case EINTR: return IoErrorKind::interrupted;
    default: return IoErrorKind::other;
  }
}

IoErrorKind io_error_kind(const std::error_code& code) {
  if (code.category() != std::generic_category() && code.category() != std::system_category())
    return IoErrorKind::other;
  return io_error_kind(code.value());
}

// ---- StorageError ----

StorageError StorageError::not_found(std::string id) { return {Kind::NotFound, std::move(id)}; }
StorageError StorageError::io(IoErrorKind kind, std::string message) { return {Kind::Io, std::move(message), kind}; }
StorageError StorageError::io_from_errno(int err) {
  return {Kind::Io, base::os_error_text(err), io_error_kind(err)};
}
StorageError StorageError::io_from(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return io_from_errno(ec.value());
  return {Kind::Io, ec.message(), IoErrorKind::other};
}
StorageError StorageError::serialization(const json::JsonError& error) {
  return {Kind::Serialization, error.to_string()};
}
StorageError StorageError::serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }
StorageError StorageError::invalid_id(std::string text) { return {Kind::InvalidId, std::move(text)}; }
StorageError StorageError::lock_error(std::string description) { return {Kind::LockError, std::move(description)}; }
StorageError StorageError::unsupported(std::string operation) { return {Kind::Unsupported, std::move(operation)}; }

std::string StorageError::to_string() const { return fill(text_of(kStorageTexts, kind), detail); }
std::string StorageError::debug_string() const {
  return fmt::format("{}({})", text_of(kStorageNames, kind), debug_quote(detail));
}

// ---- ProfileResolutionError ----

ProfileResolutionError ProfileResolutionError::profile_not_found(std::string profile) {
  return {Kind::ProfileNotFound, std::move(profile)};
}
ProfileResolutionError ProfileResolutionError::model_not_found(std::string profile, std::string model) {
  return {Kind::ModelNotFound, std::move(profile), std::move(model)};
}
ProfileResolutionError ProfileResolutionError::missing_field(std::string field) {
  return {Kind::MissingField, std::move(field)};
}
ProfileResolutionError ProfileResolutionError::missing_env_var(std::string name) {
  return {Kind::MissingEnvVar, std::move(name)};
}
ProfileResolutionError ProfileResolutionError::api_key_command_failed(std::string description) {
  return {Kind::ApiKeyCommandFailed, std::move(description)};
}
ProfileResolutionError ProfileResolutionError::api_key_shell_command_disabled() {
  return {Kind::ApiKeyShellCommandDisabled, {}};
}
ProfileResolutionError ProfileResolutionError::untrusted_key_source(std::string profile) {
  return {Kind::UntrustedKeySource, std::move(profile)};
}
ProfileResolutionError ProfileResolutionError::internal(std::string description) {
  return {Kind::Internal, std::move(description)};
}

std::string ProfileResolutionError::to_string() const {
  std::string_view pattern = text_of(kProfileTexts, kind);
  switch (kind) {
    case Kind::ModelNotFound: return fill(pattern, detail, model);
    case Kind::ApiKeyShellCommandDisabled: return std::string(pattern);
    default: return fill(pattern, detail);
  }
}

// ---- ExtensionError ----

ExtensionError ExtensionError::not_found(std::string id) { return {Kind::NotFound, std::move(id)}; }
ExtensionError ExtensionError::timeout(std::uint64_t millis) { return {Kind::Timeout, {}, millis}; }
ExtensionError ExtensionError::blocked(std::string reason) { return {Kind::Blocked, std::move(reason)}; }
ExtensionError ExtensionError::internal(std::string description) { return {Kind::Internal, std::move(description)}; }

std::string ExtensionError::to_string() const {
  std::string_view pattern = text_of(kExtensionTexts, kind);
  if (kind == Kind::Timeout) return fill(pattern, millis);
  return fill(pattern, detail);
}
std::string ExtensionError::debug_string() const {
  std::string_view name = text_of(kExtensionNames, kind);
  switch (kind) {
    case Kind::Timeout: return fmt::format("{}({})", name, millis);
    case Kind::Blocked: return fmt::format("{} {{ reason: {} }}", name, debug_quote(detail));
    default: return fmt::format("{}({})", name, debug_quote(detail));
  }
}

// ---- SessionControlError ----

SessionControlError SessionControlError::session_not_found(std::string id) {
  return {Kind::SessionNotFound, std::move(id)};
}
SessionControlError SessionControlError::permission_denied(std::string description) {
  return {Kind::PermissionDenied, std::move(description)};
}
SessionControlError SessionControlError::session_busy(std::string description) {
  return {Kind::SessionBusy, std::move(description)};
}
SessionControlError SessionControlError::max_depth_exceeded(std::uint64_t current, std::uint64_t max) {
  return {Kind::MaxDepthExceeded, {}, current, max};
}
SessionControlError SessionControlError::other(std::string text) { return {Kind::Other, std::move(text)}; }

std::string SessionControlError::to_string() const {
  std::string_view pattern = text_of(kSessionControlTexts, kind);
  if (kind == Kind::MaxDepthExceeded) return fill(pattern, current, max);
  return fill(pattern, detail);
}

// ---- ToolError ----

ToolError ToolError::not_found(std::string name) { return {Kind::NotFound, std::move(name)}; }
ToolError ToolError::invalid_arguments(std::string description) {
  return {Kind::InvalidArguments, std::move(description)};
}
ToolError ToolError::execution(std::string description) { return {Kind::Execution, std::move(description)}; }
ToolError ToolError::blocked(std::string reason) { return {Kind::Blocked, std::move(reason)}; }
ToolError ToolError::timeout(std::uint64_t millis) { return {Kind::Timeout, {}, millis}; }

std::string ToolError::to_string() const {
  std::string_view pattern = text_of(kToolTexts, kind);
  if (kind == Kind::Timeout) return fill(pattern, millis);
  return fill(pattern, detail);
}
std::string ToolError::debug_string() const {
  std::string_view name = text_of(kToolNames, kind);
  switch (kind) {
    case Kind::Timeout: return fmt::format("{}({})", name, millis);
    case Kind::Blocked: return fmt::format("{} {{ reason: {} }}", name, debug_quote(detail));
    default: return fmt::format("{}({})", name, debug_quote(detail));
  }
}

// ---- LlmError ----

LlmError LlmError::prompt_too_long(std::string message) { return {Kind::PromptTooLong, std::move(message)}; }
LlmError LlmError::client_error(std::uint16_t status, std::string message) {
  return {Kind::ClientError, std::move(message), status};
}
LlmError LlmError::server_error(std::uint16_t status, std::string message) {
  return {Kind::ServerError, std::move(message), status};
}
LlmError LlmError::transport(std::string description) { return {Kind::Transport, std::move(description)}; }
LlmError LlmError::interrupted() { return {Kind::Interrupted, {}}; }
LlmError LlmError::stream_parse(std::string description) { return {Kind::StreamParse, std::move(description)}; }

std::string LlmError::to_string() const {
  std::string_view pattern = text_of(kLlmTexts, kind);
  switch (kind) {
    case Kind::ClientError:
    case Kind::ServerError: return fill(pattern, status, message);
    case Kind::Interrupted: return std::string(pattern);
    default: return fill(pattern, message);
  }
}
std::string LlmError::debug_string() const {
  std::string_view name = text_of(kLlmNames, kind);
  switch (kind) {
    case Kind::ClientError:
    case Kind::ServerError:
      return fmt::format("{} {{ status: {}, message: {} }}", name, status, debug_quote(message));
    case Kind::Interrupted: return std::string(name);
    default: return fmt::format("{}({})", name, debug_quote(message));
  }
}

}  // namespace quorvane::core
