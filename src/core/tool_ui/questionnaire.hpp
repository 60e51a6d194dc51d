// The JSON text that answers a questionnaire (a tool-UI question holding several questions):
// the user's answers by key, with a copy of the questions as the tool call gave them.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "core/json/nlohmann.hpp"

namespace quorvane::core::tool_ui {

/// The compact text {"answers":{...},"questions":...}, answers in ascending key order; on a
/// writer failure the error text "serialize questionnaire response: {}".
std::expected<std::string, std::string> serialize_questionnaire_response(
    const nlohmann::json& questions, const std::map<std::string, std::string>& answers);

}  // namespace quorvane::core::tool_ui
