// The error vocabulary of the core: the six error types that cross component borders, each a
// kind plus what that kind carries, with the display texts of all kinds in one table beside
// the type (error.cpp). Display texts are part of the interface: callers that add context wrap
// them and never change them.
//
//   auto e = StorageError::not_found("s1");      e.to_string() == "Session not found: s1"
//   auto t = ToolError::timeout(5000);           t.to_string() == "Timeout after 5000ms"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvane::core {

namespace json {
struct JsonError;
}

/// Kind of an operating-system input/output error carried by StorageError::Io.
enum class IoErrorKind {
  not_found,
  permission_denied,
  already_exists,
  invalid_input,
  invalid_data,
  unexpected_eof,
  interrupted,
  other,
};

/// The I/O error kind of an errno value (the one errno map).
IoErrorKind io_error_kind(int err);
/// The I/O error kind of an operating-system error code; `other` for any other category.
IoErrorKind io_error_kind(const std::error_code& code);

/// Errors of the session repository.
struct StorageError {
  /// Kinds in declaration order.
  enum class Kind { NotFound, Io, Serialization, InvalidId, LockError, Unsupported };

  Kind kind = Kind::Io;
  /// The carried text: session id, I/O error description, JSON error, id text, description
  /// or operation.
  std::string detail;
  /// For Io: the kind of the I/O error.
  IoErrorKind io_kind = IoErrorKind::other;

  /// "Session not found: {id}".
  static StorageError not_found(std::string id);
  /// "IO error: {message}" with the I/O error's kind.
  static StorageError io(IoErrorKind kind, std::string message);
  /// An Io error from an errno value, described as "No such file or directory (os error 2)".
  static StorageError io_from_errno(int err);
  /// An Io error from a std::error_code (same description form as io_from_errno).
  static StorageError io_from(const std::error_code& ec);
  /// "Serialization error: {json error}".
  static StorageError serialization(const json::JsonError& error);
  /// "Serialization error: {message}".
  static StorageError serialization(std::string message);
  /// "Invalid session ID: {text}".
  static StorageError invalid_id(std::string text);
  /// "Lock error: {description}".
  static StorageError lock_error(std::string description);
  /// "Unsupported storage operation: {operation}".
  static StorageError unsupported(std::string operation);

  /// The display text.
  std::string to_string() const;
  /// Structural form naming the kind and its payload, e.g. NotFound("s1").
  std::string debug_string() const;
  bool operator==(const StorageError&) const = default;
};

/// Errors of resolving the model profile and API key of a configuration (the one type for
/// resolution, key sources and key commands).
struct ProfileResolutionError {
  /// Kinds in declaration order. `UntrustedKeySource` guards endpoints a project overlay
  /// defines; `Internal` is a failure of the machinery itself (a blocking job that died),
  /// never the user's key command.
  enum class Kind {
    ProfileNotFound,
    ModelNotFound,
    MissingField,
    MissingEnvVar,
    ApiKeyCommandFailed,
    ApiKeyShellCommandDisabled,
    UntrustedKeySource,
    Internal,
  };

  Kind kind = Kind::ProfileNotFound;
  /// Profile name, field name, variable name or failure description.
  std::string detail;
  /// ModelNotFound only: the model id.
  std::string model;

  static ProfileResolutionError profile_not_found(std::string profile);
  static ProfileResolutionError model_not_found(std::string profile, std::string model);
  static ProfileResolutionError missing_field(std::string field);
  static ProfileResolutionError missing_env_var(std::string name);
  static ProfileResolutionError api_key_command_failed(std::string description);
  static ProfileResolutionError api_key_shell_command_disabled();
  static ProfileResolutionError untrusted_key_source(std::string profile);
  static ProfileResolutionError internal(std::string description);

  /// The one-line display text ("Profile not found: {}", …).
  std::string to_string() const;
  bool operator==(const ProfileResolutionError&) const = default;
};

/// Errors of the extension host and the external extension protocol.
struct ExtensionError {
  /// Kinds in declaration order.
  enum class Kind { NotFound, Timeout, Blocked, Internal };

  Kind kind = Kind::Internal;
  /// Extension id, block reason or description.
  std::string detail;
  /// Timeout only: the elapsed limit in milliseconds.
  std::uint64_t millis = 0;

  static ExtensionError not_found(std::string id);
  static ExtensionError timeout(std::uint64_t millis);
  static ExtensionError blocked(std::string reason);
  static ExtensionError internal(std::string description);

  /// The display text.
  std::string to_string() const;
  /// Structural form, e.g. Blocked { reason: "x" }.
  std::string debug_string() const;
  bool operator==(const ExtensionError&) const = default;
};

/// Errors of the session API offered to extensions, sub-agents, channels and routes.
struct SessionControlError {
  /// Kinds in declaration order.
  enum class Kind { SessionNotFound, PermissionDenied, SessionBusy, MaxDepthExceeded, Other };

  Kind kind = Kind::Other;
  /// Session id, description, or (Other) the wrapped error's own text.
  std::string detail;
  /// MaxDepthExceeded only.
  std::uint64_t current = 0;
  std::uint64_t max = 0;

  static SessionControlError session_not_found(std::string id);
  static SessionControlError permission_denied(std::string description);
  static SessionControlError session_busy(std::string description);
  static SessionControlError max_depth_exceeded(std::uint64_t current, std::uint64_t max);
  static SessionControlError other(std::string text);

  /// The display text.
  std::string to_string() const;
  bool operator==(const SessionControlError&) const = default;
};

/// Errors of tool handling in the turn engine.
struct ToolError {
  /// Kinds in declaration order.
  enum class Kind { NotFound, InvalidArguments, Execution, Blocked, Timeout };

  Kind kind = Kind::Execution;
  /// Tool name, description or block reason.
  std::string detail;
  /// Timeout only: the limit in milliseconds.
  std::uint64_t millis = 0;

  static ToolError not_found(std::string name);
  static ToolError invalid_arguments(std::string description);
  static ToolError execution(std::string description);
  static ToolError blocked(std::string reason);
  static ToolError timeout(std::uint64_t millis);

  /// The display text.
  std::string to_string() const;
  /// Structural form, e.g. Timeout(5000).
  std::string debug_string() const;
  bool operator==(const ToolError&) const = default;
};

/// Errors of model providers.
struct LlmError {
  /// Kinds in declaration order.
  enum class Kind { PromptTooLong, ClientError, ServerError, Transport, Interrupted, StreamParse };

  Kind kind = Kind::Transport;
  /// Provider message, description, or the message of ClientError/ServerError.
  std::string message;
  /// ClientError and ServerError: the HTTP status.
  std::uint16_t status = 0;

  static LlmError prompt_too_long(std::string message);
  static LlmError client_error(std::uint16_t status, std::string message);
  static LlmError server_error(std::uint16_t status, std::string message);
  static LlmError transport(std::string description);
  static LlmError interrupted();
  static LlmError stream_parse(std::string description);

  /// The display text.
  std::string to_string() const;
  /// Structural form, e.g. ClientError { status: 429, message: "slow down" }.
  std::string debug_string() const;
  bool operator==(const LlmError&) const = default;
};

}  // namespace quorvane::core
