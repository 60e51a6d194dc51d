// The front end's twelve named style slots, in a light scheme for Apple's Terminal and a
// dark scheme for every other terminal.
#pragma once

#include <optional>
#include <string_view>

#include "cli/tui/style.hpp"

namespace quorvane::cli::tui {

/// The style slots the rendering refers to by name.
struct Theme {
  TextStyle user_prefix;
  TextStyle user_background;
  TextStyle accent;
  TextStyle success;
  TextStyle system;
  TextStyle error;
  TextStyle text;
  TextStyle muted;
  TextStyle footer;
  TextStyle input;
  TextStyle placeholder;
  TextStyle selected;
};

/// The light scheme when `term_program` is exactly "Apple_Terminal", else the dark one.
Theme theme_for(std::optional<std::string_view> term_program);

/// `theme_for` of the environment variable TERM_PROGRAM.
Theme select_theme();

}  // namespace quorvane::cli::tui
