// The member definitions of `FileTool<Spec>`, included only by the file that defines a
// tool's `Spec` and instantiates its frame. A `Spec` provides:
//
//   using Args = ...;                                       // the argument record
//   static constexpr std::string_view args_error = "invalid read args: ";
//   static std::expected<Args, std::string> read_args(const nlohmann::json&);
//   static core::ToolDefinition build_definition();
//   static std::vector<ResourceAccess> accesses(const Args&, const std::string& working_dir);
//   static boost::asio::awaitable<ToolOutcome> run(Args, ToolContext, CallClock);
//
// `run` gets the call's context whole (working directory, call id, stores, token) and the
// clock started when the call began. A tool on the one file its `path` argument names takes
// its `Args`, `read_args` and `accesses` from `OneFileTraits`.
#pragma once

#include "tools/files/frame.hpp"

#include "tools/files/file_tools.hpp"
#include "tools/tool_args.hpp"

namespace quorvane::tools::files {

/// `args` as read, or the reader's error when their `path` holds a NUL character.
template <class Args>
std::expected<Args, std::string> with_checked_path(std::expected<Args, std::string> args) {
  if (args) {
    if (auto bad = path_argument_error(args->path)) return std::unexpected(*bad);
  }
  return args;
}

/// The argument reading and the resource entry of a tool on the one file `A::path` names:
/// the record read with its path checked, and that file claimed with `Mode`.
template <class A, AccessMode Mode>
struct OneFileTraits {
  using Args = A;
  static std::expected<Args, std::string> read_args(const nlohmann::json& v) {
    return with_checked_path(read_tool_args<Args>(v));
  }
  static std::vector<ResourceAccess> accesses(const Args& a, const std::string& wd) {
    return {{resource_key(resolve_tool_path(wd, a.path)), ResourceKind::File, Mode, false}};
  }
};

template <class Spec>
const core::ToolDefinition& FileTool<Spec>::definition() const {
  static const core::ToolDefinition def = Spec::build_definition();
  return def;
}

template <class Spec>
std::expected<std::vector<ResourceAccess>, core::ToolError> FileTool<Spec>::resource_accesses(
    const nlohmann::json& args, const ToolContext& context) const {
  auto parsed = Spec::read_args(args);
  if (!parsed) return std::unexpected(core::ToolError::invalid_arguments(std::string(Spec::args_error) + parsed.error()));
  return Spec::accesses(*parsed, context.working_dir);
}

template <class Spec>
boost::asio::awaitable<ToolOutcome> FileTool<Spec>::execute(nlohmann::json args, ToolContext context) const {
  CallClock clock;
  auto parsed = Spec::read_args(args);
  if (!parsed) {
    co_return std::unexpected(core::ToolError::invalid_arguments(std::string(Spec::args_error) + parsed.error()));
  }
  if (context.cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
  auto outcome = co_await Spec::run(std::move(*parsed), std::move(context), clock);
  co_return outcome;
}

}  // namespace quorvane::tools::files
