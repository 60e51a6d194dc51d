// Session capabilities: per-session extension state files, reading a session's events,
// and creating, driving and disposing sessions through the session API.
//
// State files live at `<session store>/extension_data/<extension id>/<sanitised key>`; the
// extension id is checked before it becomes part of the path, and a write goes through the
// shared atomic writer (a unique temporary sibling, flushed, then renamed over the file), so
// a crash never leaves half a value.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/utf8.hpp"
#include "core/event.hpp"
#include "extensions/host_router.hpp"
#include "extensions/runner.hpp"
#include "storage/session_repository.hpp"
#include "support/fs.hpp"
#include "tools/session_control.hpp"

namespace quorvane::extensions {

namespace {

// Used when a request gives no limit, or one that is negative or not an integer.
constexpr std::int64_t kDefaultEventLimit = 100;
// Larger requests are cut down to this number and not refused.
constexpr std::int64_t kMaxEventLimit = 500;

// A field of the wrong type counts as absent: with "key": 42 the caller sees nothing and answers
// that the key is required.
std::optional<std::string> text_field(const nlohmann::json& input, const char* key) {
  auto found = input.find(key);
  if (found == input.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Only a JSON boolean counts; "true" as a string or 1 as a number gives the fallback.
bool bool_field(const nlohmann::json& input, const char* key, bool fallback) {
  auto found = input.find(key);
  if (found == input.end() || !found->is_boolean()) return fallback;
  return found->get<bool>();
}

// The extension's state directory, or the refusal of a missing store or a bad id.
std::expected<std::filesystem::path, ErrorPayload> state_dir(const HostInvocationContext& context) {
  if (!context.session_store_dir) return std::unexpected(host_error("backend_unavailable", "session_store_dir missing"));
  // The check must come before the join below: joining an absolute path replaces the left side,
  // and ".." would climb out of the store.
  auto id = checked_extension_id(context.caller_extension_id);
  if (!id) return std::unexpected(host_error("invalid_input", "invalid extension id: " + id.error()));
  return *context.session_store_dir / "extension_data" / *id;
}

}  // namespace

// Decodes one character at a time, so that a multi-byte character gives one underscore and not one
// for each byte: "a/é" becomes "a__". Reads and writes both go through here, so changing the
// mapping would make values already stored unreachable under their keys.
std::string sanitize_state_key(std::string_view key) {
  std::string out;
  std::size_t pos = 0;
  while (pos < key.size()) {
    const auto decoded = base::utf8_decode(key, pos);
    // Length 0 marks an invalid sequence; its first byte is then replaced alone.
    const std::size_t length = decoded.valid ? decoded.length : 0;
    char c = key[pos];
    // The ranges are spelled out, so the result does not depend on the locale. A length of 1
    // limits them to single-byte characters.
    bool keep = length == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_');
    out.push_back(keep ? c : '_');
    // An invalid byte still moves the position by one; otherwise the loop would never end.
    pos += length == 0 ? 1 : length;
  }
  return out;
}

// A value never written reads as empty content and not as an error, so a caller cannot tell it
// from a stored empty string.
HostResult read_state(const nlohmann::json& input, const HostInvocationContext& context) {
  auto dir = state_dir(context);
  if (!dir) return std::unexpected(dir.error());
  auto key = text_field(input, "key");
  if (!key) return std::unexpected(host_error("invalid_input", "key required"));
  std::filesystem::path file = *dir / sanitize_state_key(*key);
  std::error_code error;
  // The overload with an error code reports failures without throwing, so they can be turned into
  // answers below.
  auto status = std::filesystem::status(file, error);
  if (error || !std::filesystem::exists(status)) {
    // A missing file, with or without an error code, and a path that runs through something other
    // than a directory both mean that nothing is stored. Other errors, such as a denied lookup,
    // must not pass for an empty value.
    if (!error || error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
      return nlohmann::json{{"content", ""}};
    }
    return std::unexpected(host_error("io_error", error.message()));
  }
  // Tested before opening, because on some platforms a directory can be opened as a file stream
  // and fails only when read.
  if (std::filesystem::is_directory(status)) {
    return std::unexpected(host_error("io_error", std::make_error_code(std::errc::is_a_directory).message()));
  }
  std::ifstream in(file, std::ios::binary);
  // The stream gives no cause for a failed open, so one fixed message stands for whatever went
  // wrong.
  if (!in) return std::unexpected(host_error("io_error", std::make_error_code(std::errc::permission_denied).message()));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string content = buffer.str();
  // The content becomes a JSON string, and the JSON library throws when it serialises invalid
  // UTF-8, so such a file is refused here.
  if (!base::utf8_valid(content)) return std::unexpected(host_error("io_error", "stream did not contain valid UTF-8"));
  return nlohmann::json{{"content", std::move(content)}};
}

// The input is checked before the disk is touched, so a refused call leaves no directory behind.
HostResult write_state(const nlohmann::json& input, const HostInvocationContext& context) {
  auto dir = state_dir(context);
  if (!dir) return std::unexpected(dir.error());
  auto key = text_field(input, "key");
  if (!key) return std::unexpected(host_error("invalid_input", "key required"));
  // Missing or non-string content is written as an empty value; it does not leave the old one in
  // place.
  std::string content = text_field(input, "content").value_or("");

  std::error_code error;
  // Creates the missing parents too and does not fail when the directory is already there, so
  // first and later writes take the same path.
  std::filesystem::create_directories(*dir, error);
  if (error) return std::unexpected(host_error("io_error", error.message()));

  // Replaced whole through the shared writer: a crash leaves the old value or the new one.
  // A new file gets the creation mask's bits, an existing one keeps its own.
  std::filesystem::path target = *dir / sanitize_state_key(*key);
  if (auto written = support::replace_file(target, content, {.mode = std::nullopt, .follow_links = false}); !written)
    return std::unexpected(host_error("io_error", written.error().message()));
  return nlohmann::json{{"ok", true}};
}

namespace {

using EventsResult = std::expected<std::vector<core::Event>, ErrorPayload>;

// With a session API at hand, its status answer for this caller and target decides whether the
// read may go on, and a refusal becomes permission_denied. The parameters are values, so the
// coroutine frame keeps both services alive while it waits.
support::Awaitable<EventsResult> load_events(std::shared_ptr<storage::SessionRepository> repository,
                                             std::shared_ptr<tools::SessionControl> control, std::string caller,
                                             std::string target) {
  // Without the session API there is nobody to ask; read_session_events has by then limited the
  // target to the caller's own session.
  if (control) {
    auto status = co_await control->session_status(caller, target);
    if (!status) co_return std::unexpected(host_error("permission_denied", status.error().to_string()));
  }
  auto events = co_await repository->load_events(target);
  if (!events) co_return std::unexpected(host_error("read_failed", events.error().to_string()));
  co_return std::move(*events);
}

}  // namespace

// Settles the limit and the access rule on the calling thread, then loads the events on the
// router's runtime. Without a session API a caller can read only its own session; with one,
// load_events asks it about the target.
HostResult read_session_events(const HostRouter& router, const nlohmann::json& input,
                               const HostInvocationContext& context) {
  if (!router.session_repository) return std::unexpected(host_error("backend_unavailable", "session_read not configured"));
  auto target = text_field(input, "session_id");
  if (!target) return std::unexpected(host_error("invalid_input", "session_id required"));
  std::int64_t limit = kDefaultEventLimit;
  auto requested = input.find("limit");
  // A limit of 0 gives 1, 1000 gives 500, and -5, 2.5 or "10" leave the default of 100.
  if (requested != input.end() && requested->is_number_integer()) {
    if (requested->is_number_unsigned()) {
      // The minimum is taken while the value is still unsigned, so a number beyond the signed
      // range becomes 500 and does not turn negative in the cast.
      limit = static_cast<std::int64_t>(std::min<std::uint64_t>(requested->get<std::uint64_t>(), kMaxEventLimit));
    } else if (requested->get<std::int64_t>() >= 0) {
      limit = std::min<std::int64_t>(requested->get<std::int64_t>(), kMaxEventLimit);
    }
    // Only an explicit 0 is raised here, as negative values never replaced the default.
    limit = std::max<std::int64_t>(limit, 1);
  }
  if (!context.caller_session_id) {
    return std::unexpected(host_error("invalid_input", "caller session_id required in invoke context"));
  }
  // Must stay ahead of the load, since load_events makes no access check of its own when it has no
  // session API.
  if (!context.session_control && *target != *context.caller_session_id) {
    return std::unexpected(
        host_error("permission_denied", "session_history read is limited to the caller session without session_control"));
  }
  EventsResult events =
      run_blocking(load_events(router.session_repository, context.session_control, *context.caller_session_id, *target));
  if (!events) return std::unexpected(events.error());
  // The repository hands over the whole log and the cut happens afterwards, so the limit bounds
  // the answer and not the work of loading. The events kept are the first ones in the repository's
  // order.
  if (events->size() > static_cast<std::size_t>(limit)) events->resize(static_cast<std::size_t>(limit));
  auto json = core::Event::list_to_json_value(*events);
  if (!json) return std::unexpected(host_error("read_failed", json.error().to_string()));
  return nlohmann::json{{"events", std::move(*json)}};
}

// Optional fields with a wrong type are treated as left out, so a malformed model_preference does
// not fail the call.
HostResult create_child_session(const nlohmann::json& input, const HostInvocationContext& context) {
  if (!context.session_control) {
    return std::unexpected(host_error("backend_unavailable", "session_ops not available in context"));
  }
  tools::ChildSessionRequest request;
  request.name = text_field(input, "name").value_or("child");
  request.working_dir = text_field(input, "working_dir");
  request.system_prompt = text_field(input, "system_prompt");
  request.model_preference = text_field(input, "model_preference");
  request.ephemeral = bool_field(input, "ephemeral", false);
  request.tool_call_id = text_field(input, "tool_call_id").value_or("");
  // Taken from the call context and not from the input, so an extension cannot name another one as
  // the source.
  request.source_extension_id = context.caller_extension_id;
  if (!context.caller_session_id) return std::unexpected(host_error("invalid_input", "parent session_id required"));
  // The lambda captures nothing and takes its data as parameters, because a coroutine frame holds
  // copies of parameters while captures stay in the lambda object.
  auto call = [](std::shared_ptr<tools::SessionControl> control, std::string parent,
                 tools::ChildSessionRequest req) -> support::Awaitable<std::expected<std::string, std::string>> {
    auto created = co_await control->create_child_session(std::move(parent), std::move(req));
    if (!created) co_return std::unexpected(created.error().to_string());
    co_return std::move(*created);
  };
  auto created = run_blocking(call(context.session_control, *context.caller_session_id, std::move(request)));
  if (!created) return std::unexpected(host_error("session_error", created.error()));
  return nlohmann::json{{"session_id", std::move(*created)}};
}

HostResult submit_turn(const nlohmann::json& input, const HostInvocationContext& context) {
  // Waiting is the default, so a synchronous peer that leaves the field out is refused below just
  // like one that asks to wait.
  bool wait = bool_field(input, "wait_for_result", true);
  // The peer's own synchronous invoke stays open until this call answers, so a turn that needs the
  // peer again could never finish. This is decided before the session API is looked at.
  if (wait && context.peer_synchronous) {
    return std::unexpected(host_error("invalid_request",
                                      "wait_for_result cannot be used from peer synchronous host invokes (deadlock "
                                      "risk); set wait_for_result to false"));
  }
  if (!context.session_control) {
    return std::unexpected(host_error("backend_unavailable", "session_ops not available in context"));
  }
  if (!context.caller_session_id) return std::unexpected(host_error("invalid_input", "caller session_id required"));
  auto target = text_field(input, "target_session_id");
  if (!target) return std::unexpected(host_error("invalid_input", "target_session_id required"));
  auto prompt = text_field(input, "user_prompt");
  if (!prompt) return std::unexpected(host_error("invalid_input", "user_prompt required"));
  // Filled by position, so the order here must follow the fields of the request type. The sender
  // is the context's session and cannot be chosen through the input.
  tools::SubmitTurnRequest request{*context.caller_session_id,
                                   *target,
                                   *prompt,
                                   text_field(input, "notify_parent_on_complete"),
                                   text_field(input, "tool_call_id"),
                                   wait,
                                   bool_field(input, "recycle_on_complete", false)};
  auto call = [](std::shared_ptr<tools::SessionControl> control,
                 tools::SubmitTurnRequest req) -> support::Awaitable<std::expected<tools::SubmitTurnOutcome, std::string>> {
    auto outcome = co_await control->submit_turn(std::move(req));
    if (!outcome) co_return std::unexpected(outcome.error().to_string());
    co_return std::move(*outcome);
  };
  auto outcome = run_blocking(call(context.session_control, std::move(request)));
  if (!outcome) return std::unexpected(host_error("session_error", outcome.error()));
  // An outcome is either a finished turn with its content or one still running, which is answered
  // with a task id and a session id.
  if (auto* done = std::get_if<tools::SubmitTurnOutcome::Completed>(&outcome->value)) {
    return nlohmann::json{{"status", "completed"}, {"content", done->content}};
  }
  // Throws if the outcome holds neither form, so a new kind of outcome needs its own branch above.
  const auto& background = std::get<tools::SubmitTurnOutcome::Backgrounded>(outcome->value);
  return nlohmann::json{{"status", "backgrounded"}, {"task_id", background.task_id}, {"session_id", background.session_id}};
}

HostResult dispose_session(const nlohmann::json& input, const HostInvocationContext& context) {
  if (!context.session_control) {
    return std::unexpected(host_error("backend_unavailable", "session_ops not available in context"));
  }
  auto target = text_field(input, "session_id");
  if (!target) return std::unexpected(host_error("invalid_input", "session_id required"));
  if (!context.caller_session_id) return std::unexpected(host_error("invalid_input", "caller session_id required"));
  // The result is an expected without a value and not plain void, because run_blocking keeps what
  // it gets in an optional, which cannot hold void.
  auto call = [](std::shared_ptr<tools::SessionControl> control, std::string caller,
                 std::string session) -> support::Awaitable<std::expected<void, std::string>> {
    auto disposed = co_await control->dispose_session(std::move(caller), std::move(session));
    if (!disposed) co_return std::unexpected(disposed.error().to_string());
    co_return std::expected<void, std::string>{};
  };
  // The caller's session id goes along with the target, so the session API knows on whose behalf
  // the session is disposed.
  auto disposed = run_blocking(call(context.session_control, *context.caller_session_id, *target));
  if (!disposed) return std::unexpected(host_error("session_error", disposed.error()));
  return nlohmann::json{{"ok", true}};
}

}  // namespace quorvane::extensions
