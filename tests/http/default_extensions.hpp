// The extension list reply of a fresh home, as the in-process route tests and the tests of the
// built server both expect it: every built-in extension under its id, in id order, with the
// ones that are off by default neither enabled nor loaded.
#pragma once

#include <string_view>

namespace quorvane::http::testing {

inline constexpr std::string_view kDefaultExtensionList =
    R"({"extensions":[)"
    R"({"extensionId":"quorvane-agent-tools","enabled":true,"loaded":true,"source":"builtin"},)"
    R"({"extensionId":"quorvane-channels","enabled":false,"loaded":false,"source":"builtin"},)"
    R"({"extensionId":"quorvane-mcp","enabled":true,"loaded":true,"source":"builtin"},)"
    R"({"extensionId":"quorvane-mode","enabled":true,"loaded":true,"source":"builtin"},)"
    R"({"extensionId":"quorvane-skill","enabled":true,"loaded":true,"source":"builtin"},)"
    R"({"extensionId":"quorvane-todo-tool","enabled":true,"loaded":true,"source":"builtin"},)"
    R"({"extensionId":"quorvane-web-tools","enabled":true,"loaded":true,"source":"builtin"},)"
    R"({"extensionId":"quorvane.memory","enabled":false,"loaded":false,"source":"builtin"}]})";

}  // namespace quorvane::http::testing
