// Styled text, the unit of everything the terminal front end draws or prints: colours,
// modifiers, a style that patches another, spans and lines; and the display width of a
// character as the front end counts it, plus the cleaning rule that keeps terminal control
// sequences in shown text from reaching the terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::cli::tui {

/// A terminal colour: the default, a palette index (the 16 named colours are indices 0 to
/// 15: black, red, green, yellow, blue, magenta, cyan, gray, then their bright forms) or RGB.
struct Color {
  enum class Kind : std::uint8_t { Reset, Indexed, Rgb };
  Kind kind = Kind::Reset;
  std::uint8_t index = 0;
  std::uint8_t r = 0, g = 0, b = 0;

  static constexpr Color reset() { return {}; }
  static constexpr Color indexed(std::uint8_t i) { return {Kind::Indexed, i, 0, 0, 0}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {Kind::Rgb, 0, r, g, b}; }
  bool operator==(const Color&) const = default;
};

/// Text modifiers, one bit each.
namespace modifier {
inline constexpr std::uint16_t bold = 1 << 0;
inline constexpr std::uint16_t dim = 1 << 1;
inline constexpr std::uint16_t italic = 1 << 2;
inline constexpr std::uint16_t underlined = 1 << 3;
inline constexpr std::uint16_t slow_blink = 1 << 4;
inline constexpr std::uint16_t rapid_blink = 1 << 5;
inline constexpr std::uint16_t reversed = 1 << 6;
inline constexpr std::uint16_t hidden = 1 << 7;
inline constexpr std::uint16_t crossed_out = 1 << 8;
}  // namespace modifier

/// A style: optional colours and the modifiers it adds and removes.
struct TextStyle {
  std::optional<Color> fg;
  std::optional<Color> bg;
  std::optional<Color> underline;
  std::uint16_t add = 0;
  std::uint16_t sub = 0;

  /// This style patched with `other`: its set colours win, its modifiers go on top.
  TextStyle patch(const TextStyle& other) const;
  /// The modifiers in effect (added minus removed).
  std::uint16_t effective() const { return static_cast<std::uint16_t>(add & ~sub); }
  bool operator==(const TextStyle&) const = default;
};

/// A run of text in one style.
struct StyledSpan {
  std::string text;
  TextStyle style;
  bool operator==(const StyledSpan&) const = default;
};

/// One line: spans and a style for the whole line.
struct StyledLine {
  std::vector<StyledSpan> spans;
  TextStyle style;

  /// The spans' texts joined.
  std::string text() const;
  bool operator==(const StyledLine&) const = default;
};

/// The column width of one code point on its own: 1 below U+00A0, else its East Asian
/// display width (0 for combining marks, joiners and other zero-width characters).
int char_width(char32_t cp);

/// One grapheme cluster of a text (what the user sees as one character): its bytes, the
/// code points it holds and the columns a terminal gives it. Zero-width code points take no
/// column, and a character joined on by U+200D (a family emoji) takes none of its own.
struct Grapheme {
  std::string_view bytes;
  std::size_t chars = 0;
  std::size_t width = 0;
};

/// The grapheme clusters of `text` in order (invalid bytes are one cluster each).
std::vector<Grapheme> graphemes(std::string_view text);

/// The columns `text` takes: the sum of its clusters' widths.
std::size_t text_width(std::string_view text);

/// One decoded character of a text and the bytes it took (invalid bytes are U+FFFD).
struct TextChar {
  char32_t cp = 0;
  std::string_view bytes;
};

/// The characters of `text` in order.
std::vector<TextChar> text_chars(std::string_view text);

/// `text` made safe for the terminal: a CSI sequence (ESC "[" or U+009B up to its final
/// byte 0x40..0x7E) is dropped whole, ESC with the character after it is dropped (that
/// character is then handled normally), and every other C0 control but "\n" and "\t", DEL
/// and the C1 controls are dropped. Bytes that are no UTF-8 become U+FFFD, so the result
/// is valid UTF-8 whatever came in.
std::string clean_terminal_text(std::string_view text);

/// Whether `text` holds nothing `clean_terminal_text` would drop (the fast path).
bool is_terminal_clean(std::string_view text);

}  // namespace quorvane::cli::tui
