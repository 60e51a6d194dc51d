// The composer: the multi-line input, its cursor (a character index, never a byte offset),
// the submission history, and the slash-command completion list.
#include <algorithm>

#include "base/utf8.hpp"
#include "cli/tui/app.hpp"

namespace quorvane::cli::tui {

namespace {

// Submissions kept for browsing with Up and Down.
constexpr std::size_t kHistoryLimit = 1000;

// Counts in the cursor's unit, so the result is also the cursor position at the end of the text.
std::size_t char_count(const std::string& text) { return static_cast<std::size_t>(base::utf8_count(text)); }
// Turns a cursor position into the byte offset that std::string needs; inserts and erases go
// through it.
std::size_t byte_at(const std::string& text, std::size_t index) { return base::utf8_advance(text, index); }

// Element i is the character at cursor index i, so the cursor can index the result directly.
std::vector<char32_t> code_points(const std::string& text) {
  std::vector<char32_t> out;
  for (const auto& c : text_chars(text)) out.push_back(c.cp);
  return out;
}

// An edit ends history browsing, so the next step back starts again from the newest entry.
void edited(App& app) { app.history_index.reset(); }

// The character indices where the clusters of `text` start, and its length at the end.
std::vector<std::size_t> cluster_bounds(const std::string& text) {
  // For "a", an "e" with a combining accent, and "b", the bounds are 0, 1, 3, 4. Empty text gives
  // a single 0, so the list is never empty.
  std::vector<std::size_t> bounds;
  std::size_t k = 0;
  for (const auto& g : graphemes(text)) {
    bounds.push_back(k);
    k += g.chars;
  }
  bounds.push_back(k);
  return bounds;
}

// The last bound strictly before the cursor. With bounds 0, 1, 3, 4 a cursor at 3 goes to 1, and
// one inside a cluster goes to that cluster's start.
std::size_t cluster_before(const std::string& text, std::size_t cursor) {
  std::size_t out = 0;
  for (std::size_t b : cluster_bounds(text)) {
    if (b >= cursor) break;
    out = b;
  }
  return out;
}

// The first bound past the cursor: 1 goes to 3 with the same bounds. At the end it returns the
// text length.
std::size_t cluster_after(const std::string& text, std::size_t cursor) {
  auto bounds = cluster_bounds(text);
  for (std::size_t b : bounds)
    if (b > cursor) return b;
  return bounds.back();
}

void close_completion(App& app) {
  app.completion_active = false;
  app.completion_query.clear();
  app.completion_selected = 0;
}

}  // namespace

// A new entry also needs a branch in parse_command, which does not read this table.
const std::vector<SlashCommandEntry>& builtin_slash_commands() {
  static const std::vector<SlashCommandEntry> entries = {
      {"new", "/new", "Create a fresh session", false},
      {"resume", "/resume", "Resume a previous session (interactive picker)", false},
      {"compact", "/compact", "Compact the current session context", false},
      {"recap", "/recap", "Show a brief recap of the conversation", false},
      {"help", "/help", "Show command help", false},
      {"quit", "/quit", "Exit quorvane", false},
  };
  return entries;
}

// The cursor moves by one whatever the encoded size. Completion is left as it was;
// refresh_completion is a separate call.
void insert_char(App& app, char32_t ch) {
  std::string encoded;
  base::utf8_append(encoded, ch);
  app.input.insert(byte_at(app.input, app.cursor), encoded);
  app.cursor += 1;
  edited(app);
}

void insert_str(App& app, std::string_view text) {
  if (text.empty()) return;
  app.input.insert(byte_at(app.input, app.cursor), text);
  // Counts characters, not bytes: inserting "né" adds three bytes and moves the cursor by two.
  app.cursor += static_cast<std::size_t>(base::utf8_count(text));
  edited(app);
}

// Replaces the whole composer: pasted blocks and attachments go with the old text, and the cursor
// lands at the end.
void set_input(App& app, std::string text) {
  app.input = std::move(text);
  app.cursor = char_count(app.input);
  app.pasted_blocks.clear();
  app.attachments.clear();
  edited(app);
  refresh_completion(app);
}

// Erases the half-open character range [start, end), clamped to the text. The cursor is not moved,
// so callers that erase before it must set it themselves.
void delete_range(App& app, std::size_t start, std::size_t end) {
  std::size_t n = char_count(app.input);
  start = std::min(start, n);
  end = std::min(end, n);
  if (start >= end) return;
  std::size_t from = byte_at(app.input, start);
  std::size_t to = byte_at(app.input, end);
  app.input.erase(from, to - from);
  edited(app);
}

// In an empty composer it removes the newest attachment instead of a character.
void backspace(App& app) {
  if (app.input.empty() && app.cursor == 0) {
    pop_attachment(app);
  } else if (app.cursor > 0) {
    // Found before the erase, while the cluster is still in the text.
    std::size_t start = cluster_before(app.input, app.cursor);
    delete_range(app, start, app.cursor);
    app.cursor = start;
  }
  refresh_completion(app);
}

void delete_forward(App& app) {
  if (app.cursor < char_count(app.input)) delete_range(app, app.cursor, cluster_after(app.input, app.cursor));
}

// Skips blanks, then the word before them: "git push  " with the cursor at 10 loses characters 4
// to 9 and becomes "git ".
void delete_word_back(App& app) {
  if (app.cursor == 0) return;
  auto cps = code_points(app.input);
  std::size_t i = std::min(app.cursor, cps.size());
  while (i > 0 && base::is_white_space(cps[i - 1])) --i;
  while (i > 0 && !base::is_white_space(cps[i - 1])) --i;
  if (i != app.cursor) {
    delete_range(app, i, app.cursor);
    app.cursor = i;
  }
}

// Returns the index of the line break itself, not the one after it, so killing to the line end
// never joins two lines.
std::size_t line_end_index(const App& app) {
  auto cps = code_points(app.input);
  for (std::size_t i = std::min(app.cursor, cps.size()); i < cps.size(); ++i)
    if (cps[i] == '\n') return i;
  return cps.size();
}

void kill_to_line_end(App& app) {
  std::size_t end = line_end_index(app);
  if (end > app.cursor) delete_range(app, app.cursor, end);
}

void move_line_start(App& app) {
  auto cps = code_points(app.input);
  std::size_t i = std::min(app.cursor, cps.size());
  while (i > 0 && cps[i - 1] != '\n') --i;
  app.cursor = i;
}

// move_line_start already leaves the cursor where it belongs after the erase; the old position is
// kept as the range's end.
void kill_to_line_start(App& app) {
  std::size_t cursor = app.cursor;
  move_line_start(app);
  if (app.cursor < cursor) delete_range(app, app.cursor, cursor);
}

void move_left(App& app) {
  if (app.cursor > 0) app.cursor = cluster_before(app.input, app.cursor);
}

void move_right(App& app) {
  if (app.cursor < char_count(app.input)) app.cursor = cluster_after(app.input, app.cursor);
}

void move_line_end(App& app) { app.cursor = line_end_index(app); }

// Lays the text out in visual lines of `width` columns, then moves to the same column one line up
// or down. Returns false and leaves the cursor alone on the first or last visual line, so the
// caller can tell there was nowhere to go.
bool move_vertical(App& app, std::size_t width, bool up) {
  // Clusters as (first character index, characters, columns, is a line break).
  struct Unit {
    std::size_t at, chars, width;
    bool newline;
  };
  std::vector<Unit> units;
  std::size_t k = 0;
  for (const auto& g : graphemes(app.input)) {
    units.push_back({k, g.chars, g.width, g.bytes == "\n"});
    k += g.chars;
  }
  const std::size_t end_index = k;
  // Visual lines as [start, end) character ranges, with the units they hold.
  struct Line {
    std::size_t start, end, first_unit, last_unit;
  };
  std::vector<Line> lines;
  std::size_t start = 0, first = 0, sum = 0;
  for (std::size_t u = 0; u < units.size(); ++u) {
    // The line break belongs to no line's range. Text ending in one gets an empty last line from
    // the push after the loop, which also ensures at least one line for empty text.
    if (units[u].newline) {
      lines.push_back({start, units[u].at, first, u});
      start = units[u].at + units[u].chars;
      first = u + 1;
      sum = 0;
      continue;
    }
    // Wraps before the cluster that would overflow: width 4 splits "abcdef" into [0,4) and [4,6).
    // The `u > first` test keeps a cluster wider than the screen on a line of its own instead of
    // producing an empty line before it.
    if (sum + units[u].width > width && u > first) {
      lines.push_back({start, units[u].at, first, u});
      start = units[u].at;
      first = u;
      sum = 0;
    }
    sum += units[u].width;
  }
  lines.push_back({start, end_index, first, units.size()});
  std::size_t current = 0;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    // Both ends are inclusive and the first match wins, so a cursor at a soft wrap counts as the
    // end of the upper line.
    if (lines[n].start <= app.cursor && app.cursor <= lines[n].end) {
      current = n;
      break;
    }
  }
  std::size_t column = 0;
  for (std::size_t u = lines[current].first_unit; u < lines[current].last_unit && units[u].at < app.cursor; ++u)
    column += units[u].width;
  if (up ? current == 0 : current + 1 >= lines.size()) return false;
  const auto& target = lines[up ? current - 1 : current + 1];
  // Handled apart because the loop below would step over a leading cluster of zero width.
  if (column == 0) {
    app.cursor = target.start;
    return true;
  }
  std::size_t acc = 0;
  for (std::size_t u = target.first_unit; u < target.last_unit; ++u) {
    acc += units[u].width;
    // Lands on the cluster covering the column: column 3 over two clusters of width 2 picks the
    // second. A shorter line falls through to its end.
    if (acc > column) {
      app.cursor = units[u].at;
      return true;
    }
  }
  app.cursor = target.end;
  return true;
}

// Skips blank text and a repeat of the newest entry; older duplicates stay. submit_composer calls
// take_input first, which resets history_index, so dropping old entries cannot leave it pointing
// at the wrong one.
void push_history(App& app, std::string_view text) {
  std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty() || (!app.history.empty() && app.history.back() == trimmed)) return;
  app.history.emplace_back(trimmed);
  if (app.history.size() > kHistoryLimit)
    app.history.erase(app.history.begin(), app.history.begin() + static_cast<long>(app.history.size() - kHistoryLimit));
}

namespace {

// Does not use set_input, whose edited() call would reset the index just set; attachments are also
// kept this way.
void show_history_entry(App& app, std::size_t index) {
  app.history_index = index;
  app.input = app.history[index];
  app.cursor = char_count(app.input);
  app.pasted_blocks.clear();
  refresh_completion(app);
}

}  // namespace

void history_prev(App& app) {
  if (app.history.empty()) return;
  // With three entries repeated calls show 2, 1, 0 and then stay at 0.
  std::size_t target = !app.history_index ? app.history.size() - 1 : (*app.history_index > 0 ? *app.history_index - 1 : 0);
  show_history_entry(app, target);
}

void history_next(App& app) {
  if (!app.history_index) return;
  std::size_t next = *app.history_index + 1;
  // Past the newest entry the composer becomes empty; text typed before browsing is not brought
  // back.
  if (next >= app.history.size()) {
    app.history_index.reset();
    app.input.clear();
    app.cursor = 0;
    app.pasted_blocks.clear();
    refresh_completion(app);
    return;
  }
  show_history_entry(app, next);
}

bool pop_attachment(App& app) {
  if (app.attachments.empty()) return false;
  app.attachments.pop_back();
  return true;
}

// Needs the slash as the very first byte. The query is the first word only, so "/resume ab" keeps
// matching on "resume" while the argument is typed. The selection is left alone, which is why its
// readers clamp it.
void refresh_completion(App& app) {
  if (!app.input.empty() && app.input.front() == '/') {
    std::string_view rest(app.input);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    rest = base::trim_start_white_space(rest);
    std::size_t end = 0;
    while (end < rest.size()) {
      auto c = base::utf8_decode(rest, end);
      if (c.valid && base::is_white_space(c.code_point)) break;
      end += c.length == 0 ? 1 : c.length;
    }
    app.completion_query = std::string(rest.substr(0, end));
    app.completion_active = true;
  } else if (app.completion_active) {
    close_completion(app);
  }
}

// Returns copies, built-ins first and then extension commands in the order given. An empty query
// returns them all; otherwise the name or label must start with it, case included.
std::vector<SlashCommandEntry> slash_command_matches(std::string_view query, const std::vector<SlashCommandEntry>& commands) {
  while (!query.empty() && query.front() == '/') query.remove_prefix(1);
  query = base::trim_white_space(query);
  std::vector<SlashCommandEntry> all = builtin_slash_commands();
  const std::size_t builtins = all.size();
  // A command the server also lists under a built-in's name is the built-in: one row.
  for (const auto& command : commands) {
    // The iterators are taken anew for each command because push_back may reallocate `all`. Only
    // the built-in part is searched.
    auto same = std::find_if(all.begin(), all.begin() + static_cast<long>(builtins),
                             [&](const SlashCommandEntry& b) { return b.name == command.name; });
    if (same == all.begin() + static_cast<long>(builtins)) all.push_back(command);
  }
  if (query.empty()) return all;
  std::vector<SlashCommandEntry> out;
  for (auto& entry : all) {
    std::string_view label(entry.label);
    while (!label.empty() && label.front() == '/') label.remove_prefix(1);
    if (entry.name.starts_with(query) || label.starts_with(query)) out.push_back(std::move(entry));
  }
  return out;
}

void completion_prev(App& app) {
  std::size_t n = slash_command_matches(app.completion_query, app.commands).size();
  if (n == 0) {
    app.completion_selected = 0;
    return;
  }
  app.completion_selected = app.completion_selected == 0 ? n - 1 : app.completion_selected - 1;
}

void completion_next(App& app) {
  std::size_t n = slash_command_matches(app.completion_query, app.commands).size();
  // Wraps around: with 6 rows, 5 goes to 0.
  app.completion_selected = n == 0 ? 0 : (app.completion_selected + 1) % n;
}

// Empties the composer and returns its text with paste placeholders replaced by their content. A
// block whose placeholder was edited away is dropped. Attachments are left for the caller to deal
// with.
std::string take_input(App& app) {
  std::string text = app.input;
  for (const auto& block : app.pasted_blocks) {
    auto at = text.find(block.placeholder);
    if (at != std::string::npos) text.replace(at, block.placeholder.size(), block.content);
  }
  app.pasted_blocks.clear();
  app.input.clear();
  app.cursor = 0;
  app.history_index.reset();
  close_completion(app);
  return text;
}

}  // namespace quorvane::cli::tui
