// A small model of a terminal screen for the inline terminal's tests: it reads the bytes the
// front end writes (printable text, line feeds in scroll regions, reverse index, scroll up,
// cursor moves, save and restore, clears and SGR colours and modifiers) into cells and a
// scrollback, and takes resizes as tmux does, so a test can check what a terminal shows
// instead of the exact bytes. Whatever it does not know (mode switches, cursor shape,
// queries) is read and ignored.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "cli/tui/style.hpp"

namespace quorvane::cli::tui::testing {

/// One cell as the terminal holds it.
struct ModelCell {
  std::string symbol = " ";
  Color fg;
  Color bg;
  std::uint16_t modifiers = 0;
  bool operator==(const ModelCell&) const = default;
};

using ModelRow = std::vector<ModelCell>;

class ScreenModel {
 public:
  ScreenModel(std::uint16_t width, std::uint16_t height)
      : width_(width), height_(height), rows_(height, blank_row({})), bottom_(height - 1) {}

  /// Reads `bytes` (a sequence may be split over calls).
  void feed(std::string_view bytes) {
    pending_ += bytes;
    std::size_t i = 0;
    while (i < pending_.size()) {
      std::size_t used = step(std::string_view(pending_).substr(i));
      if (used == 0) break;
      i += used;
    }
    pending_.erase(0, i);
  }

  /// A new height, the way tmux takes it: growing pulls rows back from the scrollback
  /// (what is on screen and the cursor move down with them) and then adds blank rows at the
  /// bottom; shrinking drops blank rows below the cursor, then pushes rows from the top into
  /// the scrollback (the cursor moving up with the rest). The scroll region is reset.
  void resize(std::uint16_t height) {
    while (height_ < height) {
      if (!scrollback_.empty()) {
        rows_.insert(rows_.begin(), scrollback_.back());
        scrollback_.pop_back();
        ++y_;
      } else {
        rows_.push_back(blank_row({}));
      }
      ++height_;
    }
    while (height_ > height) {
      if (rows_.size() - 1 > y_ && rows_.back() == blank_row({})) {
        rows_.pop_back();
      } else {
        scrollback_.push_back(rows_.front());
        rows_.erase(rows_.begin());
        if (y_ > 0) --y_;
      }
      --height_;
    }
    top_ = 0;
    bottom_ = height_ - 1;
  }

  const std::vector<ModelRow>& screen() const { return rows_; }
  /// The cursor's row.
  std::size_t cursor_row() const { return y_; }
  const std::vector<ModelRow>& scrollback() const { return scrollback_; }
  /// The scrollback followed by the first `screen_rows` rows of the screen.
  std::vector<ModelRow> history(std::size_t screen_rows) const {
    std::vector<ModelRow> out = scrollback_;
    out.insert(out.end(), rows_.begin(), rows_.begin() + static_cast<long>(std::min(screen_rows, rows_.size())));
    return out;
  }

 private:
  struct Pen {
    Color fg, bg;
    std::uint16_t modifiers = 0;
  };

  ModelRow blank_row(Color bg) const {
    ModelCell cell;
    cell.bg = bg;
    return ModelRow(width_, cell);
  }

  void scroll_up(std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      if (top_ == 0) scrollback_.push_back(rows_[top_]);
      rows_.erase(rows_.begin() + top_);
      rows_.insert(rows_.begin() + bottom_, blank_row(pen_.bg));
    }
  }

  void scroll_down() {
    rows_.erase(rows_.begin() + bottom_);
    rows_.insert(rows_.begin() + top_, blank_row(pen_.bg));
  }

  void line_feed() {
    wrap_pending_ = false;
    if (y_ == bottom_) {
      scroll_up(1);
    } else if (y_ + 1 < height_) {
      ++y_;
    }
  }

  void erase(std::size_t row, std::size_t from) {
    for (std::size_t x = from; x < width_; ++x) rows_[row][x] = ModelCell{" ", {}, pen_.bg, 0};
  }

  void print(std::string_view bytes, char32_t cp) {
    int w = char_width(cp);
    if (w == 0) {
      if (x_ > 0) rows_[y_][x_ - 1].symbol.append(bytes);
      return;
    }
    if (wrap_pending_ || x_ + static_cast<std::size_t>(w) > width_) {
      x_ = 0;
      line_feed();
    }
    rows_[y_][x_] = ModelCell{std::string(bytes), pen_.fg, pen_.bg, pen_.modifiers};
    if (w == 2 && x_ + 1 < width_) rows_[y_][x_ + 1] = ModelCell{"", pen_.fg, pen_.bg, pen_.modifiers};
    x_ += static_cast<std::size_t>(w);
    if (x_ >= width_) {
      x_ = width_ - 1;
      wrap_pending_ = true;
    }
  }

  static std::vector<int> params(std::string_view text) {
    std::vector<int> out;
    int value = -1;
    for (char c : text) {
      if (c >= '0' && c <= '9') {
        value = (value < 0 ? 0 : value * 10) + (c - '0');
      } else if (c == ';') {
        out.push_back(value);
        value = -1;
      }
    }
    out.push_back(value);
    return out;
  }

  static Color extended_color(const std::vector<int>& p, std::size_t& i) {
    if (i + 1 < p.size() && p[i + 1] == 5 && i + 2 < p.size()) {
      i += 2;
      return Color::indexed(static_cast<std::uint8_t>(p[i]));
    }
    if (i + 1 < p.size() && p[i + 1] == 2 && i + 4 < p.size()) {
      Color c = Color::rgb(static_cast<std::uint8_t>(p[i + 2]), static_cast<std::uint8_t>(p[i + 3]),
                           static_cast<std::uint8_t>(p[i + 4]));
      i += 4;
      return c;
    }
    return {};
  }

  void sgr(const std::vector<int>& p) {
    for (std::size_t i = 0; i < p.size(); ++i) {
      int n = p[i] < 0 ? 0 : p[i];
      switch (n) {
        case 0: pen_ = Pen{}; break;
        case 1: pen_.modifiers |= modifier::bold; break;
        case 2: pen_.modifiers |= modifier::dim; break;
        case 3: pen_.modifiers |= modifier::italic; break;
        case 4: pen_.modifiers |= modifier::underlined; break;
        case 5: pen_.modifiers |= modifier::slow_blink; break;
        case 6: pen_.modifiers |= modifier::rapid_blink; break;
        case 7: pen_.modifiers |= modifier::reversed; break;
        case 9: pen_.modifiers |= modifier::crossed_out; break;
        case 22: pen_.modifiers &= static_cast<std::uint16_t>(~(modifier::bold | modifier::dim)); break;
        case 23: pen_.modifiers &= static_cast<std::uint16_t>(~modifier::italic); break;
        case 24: pen_.modifiers &= static_cast<std::uint16_t>(~modifier::underlined); break;
        case 25: pen_.modifiers &= static_cast<std::uint16_t>(~(modifier::slow_blink | modifier::rapid_blink)); break;
        case 27: pen_.modifiers &= static_cast<std::uint16_t>(~modifier::reversed); break;
        case 29: pen_.modifiers &= static_cast<std::uint16_t>(~modifier::crossed_out); break;
        case 38: pen_.fg = extended_color(p, i); break;
        case 39: pen_.fg = {}; break;
        case 48: pen_.bg = extended_color(p, i); break;
        case 49: pen_.bg = {}; break;
        default:
          if (n >= 30 && n <= 37) pen_.fg = Color::indexed(static_cast<std::uint8_t>(n - 30));
          if (n >= 40 && n <= 47) pen_.bg = Color::indexed(static_cast<std::uint8_t>(n - 40));
          break;
      }
    }
  }

  void csi(std::string_view body, char final) {
    bool private_mode = !body.empty() && (body[0] == '?' || body.find(' ') != std::string_view::npos);
    if (private_mode) return;
    auto p = params(body);
    auto arg = [&](std::size_t k, int fallback) { return k < p.size() && p[k] > 0 ? p[k] : fallback; };
    switch (final) {
      case 'H':
        wrap_pending_ = false;
        y_ = std::min<std::size_t>(arg(0, 1) - 1, height_ - 1);
        x_ = std::min<std::size_t>(arg(1, 1) - 1, width_ - 1);
        break;
      case 'A': {
        wrap_pending_ = false;
        std::size_t stop = y_ >= top_ ? top_ : 0;
        std::size_t n = static_cast<std::size_t>(arg(0, 1));
        y_ = y_ >= stop + n ? y_ - n : stop;
        break;
      }
      case 'B':
        wrap_pending_ = false;
        y_ = std::min<std::size_t>(y_ + arg(0, 1), y_ <= bottom_ ? bottom_ : height_ - 1);
        break;
      case 'G':
        wrap_pending_ = false;
        x_ = std::min<std::size_t>(arg(0, 1) - 1, width_ - 1);
        break;
      case 'K': erase(y_, x_); break;
      case 'J':
        erase(y_, x_);
        for (std::size_t r = y_ + 1; r < height_; ++r) erase(r, 0);
        break;
      case 'S': scroll_up(static_cast<std::size_t>(arg(0, 1))); break;
      case 'r': {
        std::size_t t = static_cast<std::size_t>(arg(0, 1)) - 1;
        std::size_t b = std::min<std::size_t>(arg(1, height_), height_) - 1;
        if (t < b) {
          top_ = t;
          bottom_ = b;
          x_ = y_ = 0;
          wrap_pending_ = false;
        }
        break;
      }
      case 'm': sgr(p); break;
      default: break;
    }
  }

  // Reads one unit (a character, a control or a sequence) from `in`; 0 when it is cut off.
  std::size_t step(std::string_view in) {
    auto byte = static_cast<unsigned char>(in[0]);
    if (byte == 0x1b) {
      if (in.size() < 2) return 0;
      switch (in[1]) {
        case '[': {
          for (std::size_t k = 2; k < in.size(); ++k) {
            auto c = static_cast<unsigned char>(in[k]);
            if (c >= 0x40 && c <= 0x7e) {
              csi(in.substr(2, k - 2), static_cast<char>(c));
              return k + 1;
            }
          }
          return 0;
        }
        case 'M':
          wrap_pending_ = false;
          if (y_ == top_) scroll_down();
          else if (y_ > 0) --y_;
          return 2;
        case '7': saved_ = {x_, y_, pen_}; return 2;
        case '8':
          x_ = saved_.x;
          y_ = saved_.y;
          pen_ = saved_.pen;
          wrap_pending_ = false;
          return 2;
        default: return 2;
      }
    }
    if (byte == '\r') {
      x_ = 0;
      wrap_pending_ = false;
      return 1;
    }
    if (byte == '\n') {
      line_feed();
      return 1;
    }
    if (byte < 0x20) return 1;
    auto c = base::utf8_decode(in, 0);
    if (c.length == 0 || c.length > in.size()) return 0;
    print(in.substr(0, c.length), c.valid ? c.code_point : 0xFFFD);
    return c.length;
  }

  std::size_t width_, height_;
  std::vector<ModelRow> rows_;
  std::vector<ModelRow> scrollback_;
  std::size_t x_ = 0, y_ = 0;
  std::size_t top_ = 0, bottom_;
  bool wrap_pending_ = false;
  Pen pen_;
  struct {
    std::size_t x = 0, y = 0;
    Pen pen;
  } saved_;
  std::string pending_;
};

/// The characters of `row`, trailing blanks dropped.
inline std::string row_text(const ModelRow& row) {
  std::string out;
  for (const auto& cell : row) out += cell.symbol;
  return out.substr(0, out.find_last_not_of(' ') + 1);
}

/// The row a terminal should show for `line` printed from column 0 on a screen `width`
/// columns wide: its characters in their spans' styles patched with the line's, the rest
/// blank in the line's background.
/// `row` as it shows: a blank with nothing drawn through it shows no foreground, so its
/// foreground is left out of the comparison.
inline ModelRow as_shown(ModelRow row) {
  constexpr std::uint16_t drawn_on_blanks = modifier::underlined | modifier::crossed_out | modifier::reversed;
  for (auto& cell : row)
    if (cell.symbol == " " && !(cell.modifiers & drawn_on_blanks)) cell.fg = Color::reset();
  return row;
}

inline ModelRow expected_row(const StyledLine& line, std::size_t width) {
  ModelCell blank;
  blank.bg = line.style.bg.value_or(Color::reset());
  ModelRow row(width, blank);
  std::size_t x = 0;
  for (const auto& span : line.spans) {
    TextStyle style = span.style.patch(line.style);
    for (const auto& g : graphemes(span.text)) {
      if (g.width == 0 || x + g.width > width) continue;
      ModelCell cell{std::string(g.bytes), style.fg.value_or(Color::reset()), style.bg.value_or(Color::reset()),
                     style.effective()};
      row[x] = cell;
      if (g.width == 2) row[x + 1] = ModelCell{"", cell.fg, cell.bg, cell.modifiers};
      x += g.width;
    }
  }
  return row;
}

}  // namespace quorvane::cli::tui::testing
