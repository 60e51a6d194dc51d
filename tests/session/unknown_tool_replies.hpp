// The replies a step gets for tool names the session does not offer, checked the same way in
// the turn tests over a scripted provider and in those over the real provider and tools.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/payload.hpp"

namespace quorvane::session::testing {

/// Checks the stored completions of a step that called the alias `read_file` (call "c1") and
/// the unknown tool `nope` (call "c2"), in a session whose tools the reply lists as
/// `available`. Wrap in ASSERT_NO_FATAL_FAILURE where the test must stop when they are amiss.
inline void expect_alias_and_unknown_tool_replies(const std::vector<core::payload::ToolCallCompleted>& completed,
                                                  const std::string& available) {
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0].tool_name, "read_file");
  EXPECT_EQ(completed[0].result.content,
            "Tool `read_file` does not exist in this session. Use `read` instead and read its schema from the provider "
            "tool list.");
  EXPECT_EQ(completed[1].result.content, "Tool `nope` is not available in this session. Available tools: " + available +
                                             ". Use exact tool names from the provider tool list.");
}

}  // namespace quorvane::session::testing
