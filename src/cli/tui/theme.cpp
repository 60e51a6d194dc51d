// The two colour schemes.
#include "cli/tui/theme.hpp"

#include <cstdlib>

namespace quorvane::cli::tui {

namespace {

// Builds the two colour schemes and picks one from the environment. Both schemes fill `Theme` by
// position, so the calls in `theme_for` must stay in the order of its fields; the second,
// `user_background`, is the one slot with a background and no foreground.
TextStyle fg(std::uint8_t r, std::uint8_t g, std::uint8_t b, bool bold) {
  TextStyle style;
  style.fg = Color::rgb(r, g, b);
  if (bold) style.add = modifier::bold;
  return style;
}

TextStyle bg(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  TextStyle style;
  style.bg = Color::rgb(r, g, b);
  return style;
}

}  // namespace

Theme theme_for(std::optional<std::string_view> term_program) {
  if (term_program && *term_program == "Apple_Terminal") {
    return Theme{fg(45, 118, 76, true),  bg(240, 240, 235),      fg(126, 92, 35, true), fg(118, 94, 46, true),
                 fg(92, 92, 86, true),   fg(170, 40, 40, true),  fg(35, 35, 32, false), fg(92, 92, 86, false),
                 fg(92, 92, 86, false),  fg(24, 24, 22, false),  fg(92, 92, 86, false), fg(126, 92, 35, true)};
  }
  return Theme{fg(156, 190, 150, true), bg(45, 45, 52),           fg(192, 169, 112, true), fg(176, 160, 118, true),
               fg(124, 124, 118, true), fg(218, 112, 112, true),  fg(205, 205, 196, false), fg(124, 124, 118, false),
               fg(124, 124, 118, false), fg(235, 235, 224, false), fg(124, 124, 118, false), fg(192, 169, 112, true)};
}

Theme select_theme() {
  const char* value = std::getenv("TERM_PROGRAM");
  // A string_view must not be built from a null pointer, so an unset variable is passed as
  // nullopt. That gives the dark scheme, as an empty value does.
  if (!value) return theme_for(std::nullopt);
  return theme_for(std::string_view(value));
}

}  // namespace quorvane::cli::tui
