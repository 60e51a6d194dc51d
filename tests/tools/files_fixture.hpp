// Shared fixture of the file tool tests: a runtime and a temporary working directory, paths
// in it, and tool calls executed there the way the tool pipeline calls them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "core/json/nlohmann.hpp"
#include "support/async/runtime.hpp"
#include "testing/temp_dir.hpp"
#include "tools/files/file_tools.hpp"

namespace quorvane::tools::files {

using nlohmann::json;
using quorvane::testing::read_file;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

class FileToolTest : public ::testing::Test {
 protected:
  /// `call_id`: the tool call id every call's context carries.
  explicit FileToolTest(std::string call_id = "call_1") : call_id_(std::move(call_id)) {}

  support::Runtime runtime{2};
  TempDir dir;
  /// The working directory of every call.
  std::string wd() const { return dir.path().string(); }
  /// The absolute path of `rel` below the working directory.
  std::string p(const std::string& rel) const { return (dir / rel).string(); }

  /// The context of a call in the working directory.
  ToolContext context() const {
    ToolContext ctx;
    ctx.working_dir = wd();
    ctx.tool_call_id = call_id_;
    return ctx;
  }
  /// Runs `tool` with `args`, with a read-state store and a tool result reader when given.
  ToolOutcome run(const Tool& tool, json args, std::shared_ptr<FileReadState> store = nullptr,
                  std::shared_ptr<ToolResultReader> reader = nullptr) {
    ToolContext ctx = context();
    ctx.file_read_state = std::move(store);
    ctx.tool_result_reader = std::move(reader);
    return runtime.block_on(tool.execute(std::move(args), std::move(ctx)));
  }

 private:
  std::string call_id_;
};

}  // namespace quorvane::tools::files
