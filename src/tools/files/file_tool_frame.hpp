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
// clock started when the call began.
#pragma once

#include "tools/files/file_tools.hpp"
#include "tools/files/frame.hpp"

namespace quorvane::tools::files {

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
