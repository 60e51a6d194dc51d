// Line formatting shared by the console and the file output.
#include "log/format.hpp"

#include <ctime>

#include "base/utf8.hpp"

namespace quorvane::log {
namespace {
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
  }
  return "";
}

std::string_view padded_level(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return " INFO";
}

// Source paths are shown from the repository's `src/` on, as in the tree.
std::string_view short_source(std::string_view file) {
  auto pos = file.rfind("/src/");
  if (pos != std::string_view::npos) return file.substr(pos + 1);
  return file;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char c) {
  out.append("\\x").push_back(kHexDigits[c >> 4]);
  out.push_back(kHexDigits[c & 0xF]);
}

// Appends `text` with what could break the line or drive a terminal written as escapes:
// line feed, carriage return and tab as \n, \r and \t, the other C0 controls, DEL and bytes
// that are not UTF-8 as \xNN, the C1 controls as \u{NN}. Messages and field values carry
// text from outside (a Bot API's refusal, an extension's tool names, a server's error
// body); written raw, such text could forge further lines of the log or send its own
// sequences to the user's terminal.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t plain = pos;
    while (plain < text.size()) {
      const auto c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c >= 0x7f) break;
      ++plain;
    }
    out.append(text.substr(pos, plain - pos));
    pos = plain;
    if (pos == text.size()) break;
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (c == '\n') {
        out.append("\\n");
      } else if (c == '\r') {
        out.append("\\r");
      } else if (c == '\t') {
        out.append("\\t");
      } else {
        append_byte_escape(out, c);
      }
      ++pos;
      continue;
    }
    const base::Utf8Char decoded = base::utf8_decode(text, pos);
    if (!decoded.valid) {
      for (std::size_t i = 0; i < decoded.length; ++i) append_byte_escape(out, static_cast<unsigned char>(text[pos + i]));
    } else if (decoded.code_point <= 0x9F) {
      out.append("\\u{").push_back(kHexDigits[(decoded.code_point >> 4) & 0xF]);
      out.push_back(kHexDigits[decoded.code_point & 0xF]);
      out.push_back('}');
    } else {
      out.append(text.substr(pos, decoded.length));
    }
    pos += decoded.length;
  }
}
}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string format_line(const Record& record, LineStyle style) {
  std::string out;
  out.reserve(96 + record.message.size() + record.fields.size() * 24);
  auto ts = format_timestamp(record.time);
  if (style.ansi) {
    out.append(kDim).append(ts).append(kReset).push_back(' ');
    out.append(level_colour(record.level)).append(padded_level(record.level)).append(kReset).push_back(' ');
    out.append(kDim).append(record.target).append(kReset).append(kDim).append(":").append(kReset).push_back(' ');
  } else {
    out.append(ts).push_back(' ');
    out.append(padded_level(record.level)).push_back(' ');
    out.append(record.target).append(": ");
  }
  if (style.with_source && !record.file.empty()) {
    auto src = short_source(record.file);
    if (style.ansi) {
      out.append(kDim).append(src).append(":").append(std::to_string(record.line)).append(":").append(kReset);
      out.push_back(' ');
    } else {
      out.append(src).append(":").append(std::to_string(record.line)).append(": ");
    }
  }
  append_escaped(out, record.message);
  for (const auto& f : record.fields) {
    out.push_back(' ');
    if (style.ansi) {
      out.append(kItalic).append(f.name).append(kReset).append(kDim).append("=").append(kReset);
    } else {
      out.append(f.name).push_back('=');
    }
    append_escaped(out, f.value);
  }
  out.push_back('\n');
  return out;
}

}  // namespace quorvane::log
