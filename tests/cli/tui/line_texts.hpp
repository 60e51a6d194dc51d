// The plain texts of rendered lines, for comparing a frame's lines with expected strings.
#pragma once

#include <string>
#include <vector>

#include "cli/tui/style.hpp"

namespace quorvane::cli::tui {

inline std::vector<std::string> texts(const std::vector<StyledLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.text());
  return out;
}

}  // namespace quorvane::cli::tui
