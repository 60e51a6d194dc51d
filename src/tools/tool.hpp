// The interface every built-in tool implements (file tools, shell, terminal) and the records
// that travel with a call: the per-call `ToolContext`, the resources a call declares for the
// pipeline's scheduling and permission checks, the session's read-state store that guards
// `edit`, and the reader through which `read` pages persisted tool-result artifacts of its
// own session.
//
// A tool object holds no session state: the working directory, the call id, the session's
// stores and the cancellation token all come with the call's `ToolContext`, so the resource
// keys the pipeline locks and the paths the tool opens are resolved against the same
// directory. The pipeline calls, per call:
//
//   auto keys = tool.resource_accesses(args, ctx);     // error: lock everything
//   auto outcome = co_await tool.execute(args, ctx);   // ToolResult or ToolError
//
// and cancels `ctx.cancel` (a child of the turn's token) to stop a call; every tool looks at
// the token at its safe points and then ends with ToolError::execution("cancelled") (or,
// for work that already changed something, a result that says how far it got).
#pragma once

#include "core/payload.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/json/nlohmann.hpp"
#include "core/tool_records.hpp"
#include "core/tool_result.hpp"
#include "support/async/cancel.hpp"
#include "support/async/queue.hpp"

namespace quorvane::tools {

class SessionControl;  // src/tools/session_control.hpp

using core::ToolCapabilities;
using core::ToolResultPage;

/// What kind of resource a `ResourceAccess` names (one-byte code).
enum class ResourceKind : std::uint8_t { File = 0, Directory = 1 };

/// How a call touches a resource (one-byte code).
enum class AccessMode : std::uint8_t { Read = 0, Search = 1, Write = 2, Modify = 3 };

/// One resource a tool call touches; `exclusive` marks the value that claims everything.
struct ResourceAccess {
  /// The resource key (file tools: the resolved path after `core::normalize_tool_path`).
  std::string key;
  /// Resource kind code.
  ResourceKind kind = ResourceKind::File;
  /// Access code.
  AccessMode access = AccessMode::Read;
  /// True for the distinguished value that claims exclusive access to everything.
  bool exclusive = false;

  /// The value that claims exclusive access to everything (key empty, codes zero).
  static ResourceAccess exclusive_all() { return ResourceAccess{{}, ResourceKind::File, AccessMode::Read, true}; }

  bool operator==(const ResourceAccess&) const = default;
};

/// The read state of one file as a tool last saw it.
struct FileSnapshot {
  /// The resolved path as text (invalid UTF-8 replaced by U+FFFD); also the store key.
  std::string path;
  /// Size in bytes from the file's metadata.
  std::uint64_t size = 0;
  /// Modification time in ns since the Unix epoch (saturating); absent when unknown or
  /// before the epoch.
  std::optional<std::uint64_t> modified_ns;
  /// SHA-256 of the content as 64 lowercase hexadecimal digits.
  std::string sha256;

  bool operator==(const FileSnapshot&) const = default;
};

/// A session's in-memory store of file snapshots, one per path text; thread-safe.
class FileReadState {
 public:
  /// Stores `snapshot` under its `path`, replacing an earlier one.
  void record(FileSnapshot snapshot) {
    std::lock_guard lock(mutex_);
    std::string key = snapshot.path;
    snapshots_.insert_or_assign(std::move(key), std::move(snapshot));
  }

  /// A copy of the snapshot stored under `path`, or none.
  std::optional<FileSnapshot> get(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = snapshots_.find(path);
    if (it == snapshots_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, FileSnapshot> snapshots_;
};

/// Reads pages of the calling session's persisted tool results (implemented by the live
/// session over the session repository).
class ToolResultReader {
 public:
  virtual ~ToolResultReader() = default;

  /// The page of `path` starting at character `char_offset`, at most `max_chars` long; a
  /// path outside the session's artifact directory is `StorageError` `InvalidId`, a
  /// missing one `NotFound`.
  virtual boost::asio::awaitable<std::expected<ToolResultPage, core::StorageError>> read_tool_result(
      std::string path, std::uint64_t char_offset, std::uint64_t max_chars) = 0;
};

/// Which files a search (`grep`, `glob`) leaves out of its results: the pipeline gives one
/// that names the files the sensitive-file rules cover and whose key the user has not
/// approved, so a search never shows what a `read` of the same file would have to ask for.
class SearchExclusion {
 public:
  virtual ~SearchExclusion() = default;

  /// Whether the entry at `path` (absolute, as the search reached it, links not resolved)
  /// is left out. Called from the search's blocking work, possibly from several threads.
  virtual bool excludes(const std::string& path) const = 0;
};

/// The per-call context the tool pipeline passes to `Tool::resource_accesses` and
/// `Tool::execute`.
struct ToolContext {
  /// The id of the session whose turn made the call.
  std::string session_id;
  /// The session's working directory: every relative path of the call (resource keys and
  /// the files the tool opens alike) is resolved against it. Tools hold no directory.
  std::string working_dir;
  /// The id of the tool call; copied into the result's `call_id` (empty when absent).
  std::optional<std::string> tool_call_id;
  /// The call's argument text as the model sent it, present while the arguments are exactly
  /// what it reads as; a reader that must refuse a key given twice reads this text.
  std::optional<std::string> arguments_text;
  /// The directory of the session's own files.
  std::optional<std::string> session_dir;
  /// Control of sessions (input delivery), for background work that reports back.
  std::shared_ptr<SessionControl> session_control;
  /// Reader of persisted tool results; `read` uses it for "tool-results" paths.
  std::shared_ptr<ToolResultReader> tool_result_reader;
  /// The session's read-state store; absent means nothing is recorded or checked.
  std::shared_ptr<FileReadState> file_read_state;
  /// The session's event channel (extension tools emit their declared events into it).
  std::optional<support::UnboundedSender<core::EventPayload>> event_sender;
  /// The session's display text.
  std::optional<std::string> session_label;
  /// The main and the small model: profile name and model id of each. The small pair is
  /// present only when the configuration selects a small model of its own.
  std::optional<std::string> main_model_profile;
  std::optional<std::string> main_model_id;
  std::optional<std::string> small_model_profile;
  std::optional<std::string> small_model_id;
  /// The entries a search leaves out of its results; absent: nothing is left out.
  std::shared_ptr<const SearchExclusion> search_exclusion;
  /// The tool definitions exposed in the step (shared by every call of the step); none when
  /// the pipeline does not list them.
  std::shared_ptr<const std::vector<core::ToolDefinition>> available_tools;
  /// The call's cancellation token (the pipeline makes it a child of the turn's); a fresh,
  /// never-cancelled token by default.
  support::CancellationToken cancel;
};

/// Outcome of one tool call.
using ToolOutcome = std::expected<core::ToolResult, core::ToolError>;

/// The error a tool ends with when its call's token fired before the work was done.
inline core::ToolError cancelled_error() { return core::ToolError::execution("cancelled"); }

/// The approval question of a call that reaches something other than local files (an
/// address on the network, say): the text put to the user and the rule key under which an
/// "always" answer is remembered.
struct AccessQuestion {
  std::string prompt;
  std::string rule_key;
  bool operator==(const AccessQuestion&) const = default;
};

/// A tool the model can call.
class Tool {
 public:
  virtual ~Tool() = default;

  /// The model-facing definition (built once and kept; valid as long as the tool).
  virtual const core::ToolDefinition& definition() const = 0;

  /// Whether the tool never changes anything.
  virtual bool is_read_only() const = 0;

  /// The resources a call with `args` touches, paths resolved against
  /// `context.working_dir`; an error means the arguments could not be read (the caller then
  /// locks everything).
  virtual std::expected<std::vector<ResourceAccess>, core::ToolError> resource_accesses(
      const nlohmann::json& args, const ToolContext& context) const = 0;

  /// The tool's guidance record, if it has one.
  virtual std::optional<ToolCapabilities> capabilities() const = 0;

  /// For a tool that cannot name its resources as paths, the question that says what a
  /// call with `args` reaches, when the tool can tell; none keeps the generic question.
  virtual std::optional<AccessQuestion> access_question(const nlohmann::json& args) const {
    (void)args;
    return std::nullopt;
  }

  /// Runs one call; the object must outlive the returned coroutine.
  virtual boost::asio::awaitable<ToolOutcome> execute(nlohmann::json args, ToolContext context) const = 0;
};

/// The base of the eight built-in tools: the read-only flag is the definition's, and the
/// capability record holds the tool family's one kind code.
class BuiltinTool : public Tool {
 public:
  /// A tool of the family with capability kind code `kind` (`core::kFileToolKind`, ...).
  explicit BuiltinTool(std::uint8_t kind) : kind_(kind) {}

  bool is_read_only() const final { return definition().read_only; }
  std::optional<ToolCapabilities> capabilities() const final { return ToolCapabilities::of_kind(kind_); }

 private:
  std::uint8_t kind_;
};

}  // namespace quorvane::tools
