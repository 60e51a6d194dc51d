// Compaction reply parsing.
#include "context/compaction/parse.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "context/compaction/texts.hpp"
#include "context/text.hpp"

namespace quorvane::context::compaction {
namespace {

// The character after a tag name must be ASCII whitespace or ">", so "<summary>" matches "summary"
// while "<summaryx>" does not. The end of the text passes too, but both finders then look for a
// ">" and return none.
bool tag_boundary(std::string_view lower, std::size_t pos) {
  if (pos >= lower.size()) return true;
  char c = lower[pos];
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '>';
}

// Lowers byte by byte and keeps the length, so the tag finders can return offsets found in the
// lowered copy as offsets into the original text.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

bool is_hex_id_char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; }

// Whether the text after an id prefix is an identifier the system generates (a UUID or a
// run of hexadecimal digits and hyphens holding a digit), as opposed to a word or a file
// name such as "tools" or "<id>.jsonl".
bool looks_generated(std::string_view rest) {
  // A short tail, such as the "1" of "agent-1", is kept as ordinary text.
  if (rest.size() < 6) return false;
  if (!std::all_of(rest.begin(), rest.end(), is_hex_id_char)) return false;
  // Hexadecimal letters alone can spell a word: "facade" passes both checks above and is turned
  // down here, while "9f3a21" is accepted.
  return std::any_of(rest.begin(), rest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

// Peels one fence per pass until a pass changes nothing. A pass that finds an opening fence
// removes at least its backticks, so the loop ends.
std::string strip_code_fences(std::string_view text) {
  std::string t(trim(text));
  while (true) {
    std::string result = t;
    if (t.starts_with("```")) {
      auto lines = split_lines(t);
      // Leaving out the first line also removes a language tag after the backticks. The closing
      // fence is optional, so a cut-off reply still loses its opening one.
      std::string rest = join_lines(lines, 1);
      std::string_view r = trim_end(rest);
      if (r.ends_with("```")) r.remove_suffix(3);
      result = std::string(trim(r));
    }
    if (result == t) return result;
    t = std::string(trim(result));
  }
}

std::optional<TagSpan> find_open_tag(std::string_view text, std::string_view name) {
  auto lower = ascii_lower(text);
  std::string needle = "<" + std::string(name);
  std::size_t from = 0;
  while (true) {
    auto pos = lower.find(needle, from);
    if (pos == std::string::npos) return std::nullopt;
    // A longer name only moves the search on: for "analysis" in "<analysis-notes><analysis>", the
    // hit at 0 is rejected and the one at 16 gives the span 16 to 26.
    if (tag_boundary(lower, pos + needle.size())) {
      auto gt = lower.find('>', pos);
      // With no ">" after this position, no later tag could be complete either.
      if (gt == std::string::npos) return std::nullopt;
      return TagSpan{pos, gt + 1};
    }
    from = pos + 1;
  }
}

// Unlike find_open_tag, it does not go on to a second hit when the first one fails the boundary
// test.
std::optional<TagSpan> find_close_tag(std::string_view text, std::string_view name) {
  auto lower = ascii_lower(text);
  std::string needle = "</" + std::string(name);
  auto pos = lower.find(needle);
  if (pos == std::string::npos || !tag_boundary(lower, pos + needle.size())) return std::nullopt;
  auto gt = lower.find('>', pos);
  if (gt == std::string::npos) return std::nullopt;
  return TagSpan{pos, gt + 1};
}

// An empty block yields an engaged optional holding "", which callers can tell apart from a
// missing tag.
std::expected<std::optional<std::string>, std::string> extract_tagged_block(std::string_view text,
                                                                            std::string_view name) {
  auto open = find_open_tag(text, name);
  if (!open) return std::optional<std::string>{};
  auto after = text.substr(open->end);
  // Searching after the opening tag ignores a stray closing tag before it. The offsets in close
  // are relative to after, not to text.
  auto close = find_close_tag(after, name);
  if (!close) return std::unexpected(fmt::format("compact response missing closing </{}> tag", name));
  return std::optional<std::string>{std::string(trim(after.substr(0, close->start)))};
}

std::expected<std::string, std::string> validate_summary_sections(std::string_view reply) {
  auto t = strip_code_fences(reply);
  auto block = extract_tagged_block(t, "summary");
  if (!block) return std::unexpected(block.error());
  if (!*block) return std::unexpected(std::string("compact response missing <summary> block"));
  auto body = trim(**block);
  if (body.empty()) return std::unexpected(std::string("compact summary response was empty"));
  for (auto title : kRequiredSectionTitles) {
    // The match is exact and case-sensitive, may fall anywhere in the body and does not check the
    // order. Only the first missing title is reported.
    if (body.find(title) == std::string_view::npos)
      return std::unexpected(fmt::format("compact summary missing required section title: {}", title));
  }
  return std::string(body);
}

// Trailing and leading punctuation is set aside for the test and put back afterwards:
// "agent-9f3a21", with its quotes and comma becomes "<agent-id>", with the same quotes and comma.
std::string redact_id_token(std::string_view token) {
  static constexpr std::string_view kStrip = "\"')],;`}";
  std::size_t b = 0, e = token.size();
  while (b < e && kStrip.find(token[b]) != std::string_view::npos) ++b;
  while (e > b && kStrip.find(token[e - 1]) != std::string_view::npos) --e;
  auto core = token.substr(b, e - b);
  std::string_view placeholder;
  // The prefix is 11 characters long, so at least one more must follow. What follows is not tested
  // with looks_generated, unlike the other prefixes.
  if (core.starts_with("root-agent:") && core.size() > 11) {
    placeholder = "<agent-id>";
  } else if (core.starts_with("agent-") && looks_generated(core.substr(6))) {
    placeholder = "<agent-id>";
  } else if (core.starts_with("subrun-") && looks_generated(core.substr(7))) {
    placeholder = "<subrun-id>";
  } else if (core.starts_with("session-") && looks_generated(core.substr(8))) {
    placeholder = "<session-id>";
  } else {
    return std::string(token);
  }
  std::string out;
  // A prefix has matched by now, so core is not empty and pos moves forward on each hit.
  std::size_t pos = 0;
  while (true) {
    auto hit = token.find(core, pos);
    if (hit == std::string_view::npos) break;
    out.append(token.substr(pos, hit - pos)).append(placeholder);
    pos = hit + core.size();
  }
  out.append(token.substr(pos));
  return out;
}

std::string redact_runtime_ids(std::string_view text) {
  auto normalized = normalize_text(text);
  std::string_view s = normalized;
  std::string out;
  std::size_t i = 0;
  // Reads the UTF-8 length from the lead byte, so that is_blank gets whole characters: 0xE3 gives
  // 3. The cap keeps a sequence cut off at the end inside the text, and the result is at least 1,
  // so the loops advance.
  auto char_len = [&](std::size_t at) {
    auto c = static_cast<unsigned char>(s[at]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    return std::min(len, s.size() - at);
  };
  while (i < s.size()) {
    auto len = char_len(i);
    if (is_blank(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    std::size_t j = i;
    while (j < s.size()) {
      auto l = char_len(j);
      if (is_blank(s.substr(j, l))) break;
      j += l;
    }
    out.append(redact_id_token(s.substr(i, j - i)));
    i = j;
  }
  return out;
}

std::string extract_summary_text(std::string_view text) {
  auto t = strip_code_fences(text);
  std::string body;
  auto block = extract_tagged_block(t, "summary");
  // An unclosed <summary> and an absent one both take the lenient path below. A complete block
  // skips that clean-up and only gets the prefix check at the end.
  if (block && *block) {
    body = **block;
  } else {
    auto open = find_open_tag(t, "analysis");
    if (!open) {
      body = std::string(trim(t));
    } else {
      auto after = std::string_view(t).substr(open->end);
      auto close = find_close_tag(after, "analysis");
      if (close) {
        std::string joined = t.substr(0, open->start);
        joined.append(after.substr(close->end));
        body = std::string(trim(joined));
      } else {
        // Without a closing tag there is no telling where the scratchpad ends, so the whole text
        // is kept.
        body = t;
      }
    }
    // Cutting out the analysis can leave a fence at the start that the first strip could not see.
    body = strip_code_fences(body);
    auto lines = split_lines(body);
    std::vector<std::string_view> kept;
    for (auto l : lines) {
      auto trimmed = trim_end(l);
      if (kept.empty() && trim(trimmed).empty()) continue;
      kept.push_back(trimmed);
    }
    std::string s(trim(join_lines(kept, 0)));
    auto s_lines = split_lines(s);
    if (!s_lines.empty()) {
      std::string_view first = trim(s_lines.front());
      // Heading decoration is peeled before the comparison, so "## Summary:" becomes "Summary" and
      // its line is dropped. The whole line must match: "Summary of changes" stays.
      static constexpr std::string_view kDecor = " #*-:";
      while (!first.empty() && kDecor.find(first.front()) != std::string_view::npos) first.remove_prefix(1);
      while (!first.empty() && kDecor.find(first.back()) != std::string_view::npos) first.remove_suffix(1);
      first = trim(first);
      if (iequals(first, "summary") || iequals(first, "compact summary") || iequals(first, "here's the summary") ||
          iequals(first, "here is the summary")) {
        body = std::string(trim(join_lines(s_lines, 1)));
      } else {
        body = s;
      }
    } else {
      body = s;
    }
  }
  // An existing prefix in any letter case is kept rather than doubled. An empty reply still yields
  // "Summary:\n".
  auto lead = trim_start(body);
  if (lead.size() >= 8 && iequals(lead.substr(0, 8), "summary:")) return std::string(trim(body));
  return "Summary:\n" + std::string(trim(body));
}

}  // namespace quorvane::context::compaction
