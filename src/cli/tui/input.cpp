// The input parser: control bytes, ESC-prefixed Alt keys, CSI and SS3 sequences with their
// modifier parameter, bracketed paste, and cursor position reports.
#include "cli/tui/input.hpp"

#include <charconv>

#include "base/utf8.hpp"

namespace quorvane::cli::tui {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
// The most of one paste that is taken; the terminal decides how much it sends, and a paste
// past this is refused whole (its bytes are not kept, so memory stays bounded).
constexpr std::size_t kMaxPasteBytes = 16 * 1024 * 1024;
// The longest escape sequence taken for one; anything longer is dropped as noise.
constexpr std::size_t kMaxSequenceBytes = 64;

TuiEvent key_event(KeyEvent key, Clock::time_point at) {
  TuiEvent event;
  event.kind = TuiEvent::Kind::Key;
  event.key = key;
  event.read_at = at;
  return event;
}

KeyEvent key(KeyCode code, bool ctrl = false, bool alt = false, bool shift = false) {
  KeyEvent k;
  k.code = code;
  k.ctrl = ctrl;
  k.alt = alt;
  k.shift = shift;
  return k;
}

KeyEvent char_key(char32_t ch, bool ctrl = false, bool alt = false) {
  KeyEvent k = key(KeyCode::Char, ctrl, alt);
  k.ch = ch;
  return k;
}

// A single byte below 0x20 or DEL as a key.
KeyEvent control_key(unsigned char b, bool alt) {
  switch (b) {
    case 0x0D:
    case 0x0A: return key(KeyCode::Enter, false, alt);
    case 0x09: return key(KeyCode::Tab, false, alt);
    case 0x7F:
    case 0x08: return key(KeyCode::Backspace, false, alt);
    case 0x1B: return key(KeyCode::Esc, false, alt);
    case 0x00: return char_key(' ', true, alt);
    default: break;
  }
  if (b >= 0x01 && b <= 0x1A) return char_key(static_cast<char32_t>('a' + b - 1), true, alt);
  return char_key(static_cast<char32_t>('4' + b - 0x1C), true, alt);
}

void apply_modifiers(KeyEvent& k, unsigned param) {
  if (param < 2) return;
  unsigned bits = param - 1;
  k.shift = k.shift || (bits & 1);
  k.alt = k.alt || (bits & 2);
  k.ctrl = k.ctrl || (bits & 4);
}

std::vector<unsigned> numbers(std::string_view params) {
  std::vector<unsigned> out;
  std::size_t start = 0;
  for (;;) {
    auto end = params.find_first_of(";:", start);
    std::string_view part = params.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    unsigned value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    out.push_back(value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

void InputParser::feed(std::string_view bytes, Clock::time_point read_at, std::vector<TuiEvent>& out) {
  buffer_.append(bytes);
  for (;;) {
    if (discarding_) {
      // The rest of an over-long sequence: its parameters, then its final byte.
      std::size_t i = 0;
      while (i < buffer_.size() && static_cast<unsigned char>(buffer_[i]) >= 0x20 &&
             static_cast<unsigned char>(buffer_[i]) <= 0x3F)
        ++i;
      if (i < buffer_.size()) {
        auto b = static_cast<unsigned char>(buffer_[i]);
        if (b >= 0x40 && b <= 0x7E) ++i;
        discarding_ = false;
      }
      buffer_.erase(0, i);
      if (discarding_) return;
    }
    if (in_paste_) {
      paste_bytes(read_at, out);
      if (in_paste_) return;
    }
    if (buffer_.empty()) return;
    std::size_t used = parse_one(read_at, out);
    if (used == 0) return;
    buffer_.erase(0, used);
  }
}

void InputParser::paste_bytes(Clock::time_point read_at, std::vector<TuiEvent>& out) {
  auto end = buffer_.find(kPasteEnd);
  // Keep a tail that might be the start of the end marker.
  std::size_t take = end != std::string::npos ? end : (buffer_.size() > kPasteEnd.size() ? buffer_.size() - kPasteEnd.size() : 0);
  if (!paste_truncated_) {
    std::size_t room = kMaxPasteBytes - std::min(paste_.size(), kMaxPasteBytes);
    if (take > room) {
      paste_truncated_ = true;
      paste_ = std::string();
    } else {
      paste_.append(buffer_, 0, take);
    }
  }
  buffer_.erase(0, take);
  if (end == std::string::npos) return;
  buffer_.erase(0, kPasteEnd.size());
  in_paste_ = false;
  TuiEvent event;
  event.kind = TuiEvent::Kind::Paste;
  // A paste cut short is not what the user copied: none of it goes in.
  if (paste_truncated_) {
    event.refused = true;
  } else {
    event.text = std::move(paste_);
  }
  event.read_at = read_at;
  out.push_back(std::move(event));
  paste_.clear();
  paste_truncated_ = false;
}

std::size_t InputParser::parse_one(Clock::time_point read_at, std::vector<TuiEvent>& out) {
  auto b = static_cast<unsigned char>(buffer_[0]);
  if (b == 0x1B) {
    if (buffer_.size() == 1) return 0;
    auto next = static_cast<unsigned char>(buffer_[1]);
    if (next == '[') return parse_csi(read_at, out);
    if (next == 'O') {
      if (buffer_.size() < 3) return 0;
      switch (buffer_[2]) {
        case 'A': out.push_back(key_event(key(KeyCode::Up), read_at)); break;
        case 'B': out.push_back(key_event(key(KeyCode::Down), read_at)); break;
        case 'C': out.push_back(key_event(key(KeyCode::Right), read_at)); break;
        case 'D': out.push_back(key_event(key(KeyCode::Left), read_at)); break;
        case 'H': out.push_back(key_event(key(KeyCode::Home), read_at)); break;
        case 'F': out.push_back(key_event(key(KeyCode::End), read_at)); break;
        default: out.push_back(key_event(key(KeyCode::Function), read_at)); break;
      }
      return 3;
    }
    if (next == 0x1B) {
      out.push_back(key_event(key(KeyCode::Esc), read_at));
      return 1;
    }
    // ESC before a key is that key with Alt.
    if (next < 0x20 || next == 0x7F) {
      out.push_back(key_event(control_key(next, true), read_at));
      return 2;
    }
    auto c = base::utf8_decode(buffer_, 1);
    if (c.truncated) return 0;
    out.push_back(key_event(char_key(c.valid ? c.code_point : 0xFFFD, false, true), read_at));
    return 1 + (c.length == 0 ? 1 : c.length);
  }
  if (b < 0x20 || b == 0x7F) {
    out.push_back(key_event(control_key(b, false), read_at));
    return 1;
  }
  auto c = base::utf8_decode(buffer_, 0);
  if (c.truncated) return 0;
  out.push_back(key_event(char_key(c.valid ? c.code_point : 0xFFFD), read_at));
  return c.length == 0 ? 1 : c.length;
}

std::size_t InputParser::parse_csi(Clock::time_point read_at, std::vector<TuiEvent>& out) {
  // ESC [ parameters (0x30..0x3F) intermediates (0x20..0x2F) final (0x40..0x7E).
  std::size_t i = 2;
  while (i < buffer_.size() && static_cast<unsigned char>(buffer_[i]) >= 0x20 && static_cast<unsigned char>(buffer_[i]) <= 0x3F) ++i;
  if (i >= buffer_.size()) {
    if (buffer_.size() <= kMaxSequenceBytes) return 0;
    // Too long to be a key: dropped whole, however its bytes arrive.
    discarding_ = true;
    return buffer_.size();
  }
  auto final_byte = static_cast<unsigned char>(buffer_[i]);
  std::size_t used = i + 1;
  // Cut short by a byte that has no place in a sequence: what came so far is dropped, and
  // that byte is read anew.
  if (final_byte < 0x40 || final_byte > 0x7E) return i;
  if (used > kMaxSequenceBytes) return used;
  std::string_view params(buffer_.data() + 2, i - 2);
  if (std::string_view(buffer_).substr(0, used) == kPasteStart) {
    in_paste_ = true;
    return used;
  }
  auto nums = numbers(params);
  unsigned first = nums.empty() ? 0 : nums[0];
  unsigned mods = nums.size() > 1 ? nums[1] : 0;
  KeyEvent k;
  switch (final_byte) {
    case 'A': k = key(KeyCode::Up); break;
    case 'B': k = key(KeyCode::Down); break;
    case 'C': k = key(KeyCode::Right); break;
    case 'D': k = key(KeyCode::Left); break;
    case 'H': k = key(KeyCode::Home); break;
    case 'F': k = key(KeyCode::End); break;
    case 'Z': k = key(KeyCode::BackTab, false, false, true); break;
    case 'R':
      // Only the cursor position report ends in R with two parameters here (a modified F3
      // looks the same; function keys do nothing anyway).
      if (nums.size() == 2) {
        TuiEvent event;
        event.kind = TuiEvent::Kind::CursorReport;
        event.row = static_cast<std::uint16_t>(nums[0] > 0 ? std::min(nums[0], 65536u) - 1 : 0);
        event.column = static_cast<std::uint16_t>(nums[1] > 0 ? std::min(nums[1], 65536u) - 1 : 0);
        event.read_at = read_at;
        out.push_back(event);
        return used;
      }
      k = key(KeyCode::Function);
      break;
    case 'P':
    case 'Q':
    case 'S': k = key(KeyCode::Function); break;
    case '~':
      switch (first) {
        case 1:
        case 7: k = key(KeyCode::Home); break;
        case 2: k = key(KeyCode::Insert); break;
        case 3: k = key(KeyCode::Delete); break;
        case 4:
        case 8: k = key(KeyCode::End); break;
        case 5: k = key(KeyCode::PageUp); break;
        case 6: k = key(KeyCode::PageDown); break;
        default: k = key(KeyCode::Function); break;
      }
      break;
    case 'u':
      // Keys reported by code point with modifiers (CSI code ; mods u).
      if (first == 13) {
        k = key(KeyCode::Enter);
      } else if (first == 9) {
        k = key(KeyCode::Tab);
      } else if (first == 127) {
        k = key(KeyCode::Backspace);
      } else if (first == 27) {
        k = key(KeyCode::Esc);
      } else if (first >= 0x20 && first <= 0x10FFFF) {
        k = char_key(static_cast<char32_t>(first));
      } else {
        return used;
      }
      break;
    default: return used;  // focus, mouse and other reports are not keys
  }
  apply_modifiers(k, mods);
  if (k.code == KeyCode::Tab && k.shift) k = key(KeyCode::BackTab, k.ctrl, k.alt, true);
  out.push_back(key_event(k, read_at));
  return used;
}

void InputParser::flush(Clock::time_point read_at, std::vector<TuiEvent>& out) {
  discarding_ = false;
  if (in_paste_ || buffer_.empty()) return;
  if (buffer_[0] == '\x1b') {
    out.push_back(key_event(key(KeyCode::Esc), read_at));
    buffer_.erase(0, 1);
    feed("", read_at, out);
    if (!buffer_.empty() && !in_paste_) buffer_.clear();
    return;
  }
  buffer_.clear();
}

}  // namespace quorvane::cli::tui
