// Rendering, caching and splitting of the system prompt.
#include "context/prompt_engine/prompt_engine.hpp"

#include <algorithm>

#include <sys/utsname.h>
#include <fmt/format.h>

#include "context/prompt_engine/texts.hpp"
#include "context/text.hpp"
#include "core/llm/message.hpp"
#include "support/text.hpp"
#include "tools/tool.hpp"

namespace quorvane::context::prompt_engine {
namespace {

using core::ToolDefinition;

bool has_kind(const tools::ToolCapabilities& caps, std::uint8_t kind) {
  return std::find(caps.kinds.begin(), caps.kinds.end(), kind) != caps.kinds.end();
}

// Keeps the list order and skips texts that are blank after trimming. Returning none instead of an
// empty string lets render_section leave out the whole block, title included.
std::optional<std::string> join_contributions(const std::vector<PromptContribution>& list, ContributionKind kind) {
  std::string out;
  bool any = false;
  for (const auto& c : list) {
    if (c.kind != kind) continue;
    auto t = trim(c.text);
    if (t.empty()) continue;
    if (any) out.append("\n\n");
    out.append(t);
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

// The lines are later joined with newlines, so the empty element shows as a blank line between
// groups. The first group gets none.
void push_tool_group(std::vector<std::string>& lines, std::string_view title, std::optional<std::string_view> note) {
  if (!lines.empty()) lines.emplace_back();
  lines.emplace_back(title);
  if (note) lines.emplace_back(*note);
}

// Compares the rank first and the name second. Tools without a rank share 50, so they sort by name
// between the ranked tools at the front and patch, edit and write at the end.
bool display_less(const ToolDefinition* a, const ToolDefinition* b) {
  auto ka = tool_display_order(a->name);
  auto kb = tool_display_order(b->name);
  if (ka.first != kb.first) return ka.first < kb.first;
  return ka.second < kb.second;
}

// Builds one text per tool whose capabilities hold kind 3 or 4, in the order of ctx.tools rather
// than display order. Guide, caveats and examples are separated by blank lines.
std::vector<std::string> tool_guides(const PromptContext& ctx) {
  std::vector<std::string> guides;
  for (const auto& tool : ctx.tools) {
    auto it = ctx.tool_capabilities.find(tool.name);
    if (it == ctx.tool_capabilities.end()) continue;
    const auto& caps = it->second;
    if (!has_kind(caps, 3) && !has_kind(caps, 4)) continue;
    std::vector<std::string> parts;
    parts.push_back(caps.guide);
    // The header already ends in a newline, so a separator is added only from the second item on.
    auto list = [](std::string_view header, const std::vector<std::string>& items) {
      std::string s(header);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) s.push_back('\n');
        s.append("- ").append(items[i]);
      }
      return s;
    };
    if (!caps.caveats.empty()) parts.push_back(list("Caveats:\n", caps.caveats));
    if (!caps.examples.empty()) parts.push_back(list("Examples:\n", caps.examples));
    std::string guide;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) guide.append("\n\n");
      guide.append(parts[i]);
    }
    if (is_blank(guide)) continue;
    guides.push_back(std::move(guide));
  }
  return guides;
}

std::string tool_summary(const PromptContext& ctx) {
  // A deferred tool (its capabilities name a deferred group) is listed by name in the
  // deferred-tools reminder of every request: listed here too, thousands of MCP tools would
  // weigh on every request two or three times.
  auto deferred = [&ctx](const std::string& name) {
    auto it = ctx.tool_capabilities.find(name);
    return it != ctx.tool_capabilities.end() && it->second.deferred_group.has_value();
  };
  // These pointers refer to elements of ctx.tools, which stays unchanged during the call; sorting
  // them avoids copying the definitions.
  std::vector<const ToolDefinition*> candidates;
  for (const auto& tool : ctx.tools) {
    if (deferred(tool.name)) continue;
    // A tool of another origin also qualifies when it has a capability entry.
    if (tool.origin == core::ToolOrigin::Builtin || ctx.tool_capabilities.contains(tool.name)) candidates.push_back(&tool);
  }
  std::stable_sort(candidates.begin(), candidates.end(), display_less);
  std::vector<const ToolDefinition*> builtin, collaboration;
  for (const auto* tool : candidates) {
    auto it = ctx.tool_capabilities.find(tool->name);
    // Kind 4 alone decides the group; the remaining candidates go under "Builtin Tools" whatever
    // their origin.
    if (it != ctx.tool_capabilities.end() && has_kind(it->second, 4)) collaboration.push_back(tool);
    else builtin.push_back(tool);
  }
  std::vector<std::string> lines;
  if (!builtin.empty()) {
    lines.emplace_back("Builtin Tools");
    for (const auto* tool : builtin) {
      if (auto d = texts::short_description(tool->name)) lines.push_back(fmt::format("- `{}`: {}", tool->name, *d));
      else lines.push_back(fmt::format("- `{}`", tool->name));
    }
  }
  if (!collaboration.empty()) {
    push_tool_group(lines, "Agent Collaboration Tools", texts::kAgentGroupNote);
    for (const auto* tool : collaboration) lines.push_back(fmt::format("- `{}`", tool->name));
  }
  auto is_mcp = [](const std::string& name) { return name.size() >= 5 && name.starts_with("mcp__"); };
  bool mcp_header = false;
  for (const auto& tool : ctx.tools) {
    if (!is_mcp(tool.name) || deferred(tool.name)) continue;
    // The header is added with the first matching tool, so an empty group leaves no trace. This
    // group and the next follow the order of ctx.tools.
    if (!mcp_header) push_tool_group(lines, "External MCP Tools", std::nullopt);
    mcp_header = true;
    lines.push_back(fmt::format("- `{}`", tool.name));
  }
  bool ext_header = false;
  for (const auto& tool : ctx.tools) {
    bool registered = tool.origin == core::ToolOrigin::Bundled || tool.origin == core::ToolOrigin::Extension;
    if (!((registered && !is_mcp(tool.name)) ||
          tool.origin == core::ToolOrigin::Contributed) ||
        deferred(tool.name))
      continue;
    if (!ext_header) push_tool_group(lines, "Extension Tools", std::nullopt);
    ext_header = true;
    lines.push_back(fmt::format("- `{}`", tool.name));
  }
  auto guides = tool_guides(ctx);
  if (!guides.empty()) {
    // Together with the one added in the loop, this puts two blank lines before the first guide
    // and one before each later guide.
    lines.emplace_back();
    for (auto& g : guides) {
      lines.emplace_back();
      lines.push_back(std::move(g));
    }
  }
  std::string body(texts::kToolSummaryIntro);
  if (!lines.empty()) {
    body.append("\n\n");
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) body.push_back('\n');
      body.append(lines[i]);
    }
  }
  return std::string(trim(body));
}

// Covers the context fields that the base sections in build_cached_prompt read. If one of those
// sections starts reading another field, add it here, or a change of that field would keep serving
// the old base. Tools and contributions are left out because they are rendered anew on each call.
std::string input_fingerprint(const PromptContext& ctx) {
  std::string bytes;
  auto add = [&](std::string_view s, bool sep) {
    // The zero byte marks where a field ends, so "ab" followed by "c" does not give the same bytes
    // as "a" followed by "bc". The last field needs none.
    bytes.append(s);
    if (sep) bytes.push_back('\0');
  };
  add(ctx.working_dir, true);
  add(ctx.os, true);
  add(ctx.shell, true);
  add(ctx.github_cli ? "gh:yes" : "gh:no", true);
  add(ctx.identity.value_or(""), true);
  add(ctx.user_rules.value_or(""), true);
  add(ctx.project_rules.value_or(""), false);
  return support::fnv1a_fingerprint(bytes);
}

// The titles must equal those set in render_section. A title not listed here falls into class 2,
// so renaming a stable block on one side only would move it out of the stable group.
int cache_class(std::string_view title) {
  static constexpr std::string_view kStable[] = {"Identity",    "System",     "Task Guidelines", "Communication",
                                                 "Environment", "User Rules", "Project Rules"};
  for (auto t : kStable)
    if (t == title) return 0;
  return 2;
}

core::llm::LlmMessage system_message(std::string text) {
  core::llm::LlmMessage m;
  m.role = core::llm::LlmRole::System;
  m.content.push_back(core::llm::LlmContent{core::llm::LlmContent::Text{std::move(text)}});
  return m;
}

}  // namespace

// Both values are copied under one lock, so the fingerprint returned belongs to the base returned
// with it. The base is none until the first set.
std::pair<std::optional<std::string>, std::string> PromptCacheSlot::get() const {
  std::lock_guard lock(mutex_);
  return {base_, fingerprint_};
}

void PromptCacheSlot::set(std::string base, std::string fingerprint) {
  std::lock_guard lock(mutex_);
  base_ = std::move(base);
  fingerprint_ = std::move(fingerprint);
}

std::string_view default_identity_text() { return texts::kDefaultIdentity; }

// Lowercases the system name, so "Linux" becomes "linux". The result is "unknown" when uname
// fails.
std::string current_os_name() {
  struct utsname info {};
  if (::uname(&info) != 0) return "unknown";
  std::string name = info.sysname;
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The returned view points at the caller's characters, so the name must outlive the result. The
// match is case-sensitive, and the gap between 9 and 90 leaves room for unranked tools at 50.
std::pair<std::uint8_t, std::string_view> tool_display_order(std::string_view name) {
  static constexpr std::pair<std::string_view, std::uint8_t> kRanks[] = {
      {"read", 0},       {"glob", 1},       {"grep", 2},        {"shell", 3},   {"tool_search_tool", 4},
      {"Skill", 5},      {"todoWrite", 6},  {"switchMode", 7},  {"upsertSessionPlan", 8},
      {"agent", 9},      {"patch", 90},     {"edit", 91},       {"write", 92},
  };
  for (const auto& [n, r] : kRanks)
    if (n == name) return {r, name};
  return {50, name};
}

// The last value of each block is its place in the prompt, and render_prompt sorts by it. Values 0
// to 6 belong to the cached base and 7 to 11 to the part rendered on each call; a new block must
// keep to that split. A body may be blank here, since render_prompt drops such blocks.
std::vector<PromptBlock> render_section(SectionKind kind, const PromptContext& ctx) {
  std::vector<PromptBlock> blocks;
  switch (kind) {
    case SectionKind::identity: {
      std::string body = ctx.identity ? std::string(trim(*ctx.identity)) : std::string(texts::kDefaultIdentity);
      blocks.push_back({std::move(body), "Identity", 0});
      break;
    }
    case SectionKind::system: blocks.push_back({std::string(texts::kSystem), "System", 1}); break;
    case SectionKind::task_guidelines:
      blocks.push_back({std::string(texts::kTaskGuidelines), "Task Guidelines", 2});
      break;
    case SectionKind::environment: {
      auto body = fmt::format("Working directory: {}\nOS: {}\nShell: {}", ctx.working_dir, ctx.os, ctx.shell);
      if (ctx.github_cli) body.append("\nGitHub CLI (gh): available");
      blocks.push_back({std::move(body), "Environment", 4});
      break;
    }
    case SectionKind::communication:
      blocks.push_back({std::string(texts::kCommunication), "Communication", 3});
      break;
    case SectionKind::rules:
      if (ctx.user_rules) blocks.push_back({std::string(trim(*ctx.user_rules)), "User Rules", 5});
      if (ctx.project_rules) blocks.push_back({std::string(trim(*ctx.project_rules)), "Project Rules", 6});
      break;
    case SectionKind::tool_summary: blocks.push_back({tool_summary(ctx), "Tool Summary", 7}); break;
    case SectionKind::contributions:
      if (auto t = join_contributions(ctx.contributions, ContributionKind::system_prompt))
        blocks.push_back({std::move(*t), "SystemPromptInstruction", 8});
      if (auto t = join_contributions(ctx.contributions, ContributionKind::skills))
        blocks.push_back({std::move(*t), "Skills", 9});
      if (auto t = join_contributions(ctx.contributions, ContributionKind::agents))
        blocks.push_back({std::move(*t), "Agents", 10});
      break;
    case SectionKind::additional_instructions: {
      std::vector<std::string> parts;
      // Contributed instructions come before the extra ones, and both share a single block.
      if (auto t = join_contributions(ctx.contributions, ContributionKind::additional_instructions))
        parts.push_back(std::move(*t));
      if (ctx.extra_instructions) {
        auto extra = trim(*ctx.extra_instructions);
        if (!extra.empty()) parts.emplace_back(extra);
      }
      std::string body;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) body.append("\n\n");
        body.append(parts[i]);
      }
      if (!body.empty()) blocks.push_back({std::move(body), "Additional Instructions", 11});
      break;
    }
  }
  return blocks;
}

// Indents each non-blank line by two spaces. This also protects the block limits:
// split_system_prompt cuts at a blank line followed by "[", and a body line that starts with "["
// no longer does so once indented. The body "a\n\n[b]" becomes "  a\n\n  [b]".
std::string format_block(const PromptBlock& block) {
  auto body = trim(block.body);
  std::string out = fmt::format("[{}]\n", block.title);
  std::size_t start = 0;
  bool first = true;
  // The "<=" lets an empty body pass through once, and the break on a missing newline ends the
  // loop.
  while (start <= body.size()) {
    auto nl = body.find('\n', start);
    auto line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) out.push_back('\n');
    first = false;
    if (!is_blank(line)) out.append("  ").append(trim_end(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string render_prompt(const std::vector<SectionKind>& kinds, const PromptContext& ctx) {
  std::vector<PromptBlock> blocks;
  for (auto kind : kinds) {
    for (auto& b : render_section(kind, ctx)) {
      // Blank bodies are dropped before formatting, so no title appears without text.
      if (!is_blank(b.body)) blocks.push_back(std::move(b));
    }
  }
  // The order value decides the place, not the position in kinds; blocks with equal values keep
  // the order in which they were rendered.
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const PromptBlock& a, const PromptBlock& b) { return a.order < b.order; });
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) out.append("\n\n");
    out.append(format_block(blocks[i]));
  }
  return out;
}

// Renders the blocks with order 7 to 11, which follow the base blocks, so the result can simply be
// appended to the cached base.
std::string assemble_sections(const PromptContext& ctx) {
  return render_prompt({SectionKind::tool_summary, SectionKind::contributions, SectionKind::additional_instructions},
                       ctx);
}

// On a hit, only the tool, contribution and instruction blocks are rendered and joined to the
// cached base; on a miss, the full prompt is rendered and the base stored for next time. Reading
// and storing lock separately, so calls sharing a slot may both miss and both render; each returns
// its own prompt and the last one stored stays.
BuiltPrompt build_cached_prompt(const PromptContext& ctx, PromptCacheSlot& slot) {
  auto input = input_fingerprint(ctx);
  auto [base, fingerprint] = slot.get();
  if (base && fingerprint == input) {
    auto dynamic = assemble_sections(ctx);
    std::string prompt;
    if (dynamic.empty()) {
      prompt = *base;
    } else {
      prompt.append(trim(*base)).append("\n\n").append(trim(dynamic));
    }
    // This fingerprint covers the finished prompt, so it changes with the tools too, whereas the
    // one kept in the slot covers only the inputs of the base. It is computed before the prompt is
    // moved out.
    auto fp = support::fnv1a_fingerprint(prompt);
    return {std::move(prompt), std::move(fp)};
  }
  using K = SectionKind;
  auto prompt = render_prompt({K::identity, K::system, K::task_guidelines, K::environment, K::communication, K::rules,
                               K::tool_summary, K::contributions, K::additional_instructions},
                              ctx);
  auto fp = support::fnv1a_fingerprint(prompt);
  // Communication and environment are swapped compared with the list above, without effect,
  // because render_prompt sorts by order.
  auto new_base =
      render_prompt({K::identity, K::system, K::task_guidelines, K::communication, K::environment, K::rules}, ctx);
  slot.set(std::move(new_base), std::move(input));
  return {std::move(prompt), std::move(fp)};
}

// The title ends at the first "]". Trimming takes the indent off the first body line only:
// "[System]\n  a\n  b" gives "System" and "a\n  b".
std::optional<std::pair<std::string, std::string>> split_block_title(std::string_view text) {
  auto t = trim(text);
  if (t.empty() || t.front() != '[') return std::nullopt;
  auto close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(t.substr(1, close - 1)), std::string(trim(t.substr(close + 1)))};
}

// Turns a rendered prompt into system messages, joining neighbouring blocks of the same cache
// class. With the order set by render_section, the stable blocks form one message and the rest a
// second. Blank text yields no messages.
std::vector<core::llm::LlmMessage> split_system_prompt(std::string_view text) {
  auto t = trim(text);
  std::vector<core::llm::LlmMessage> out;
  if (t.empty()) return out;
  // The fallback passes on the text as received, not the trimmed view.
  auto whole = [&] {
    std::vector<core::llm::LlmMessage> one;
    one.push_back(system_message(std::string(text)));
    return one;
  };
  if (t.front() != '[') return whole();
  std::vector<std::string_view> chunks;
  if (t.size() < 4) {
    chunks.push_back(t);
  } else {
    std::size_t start = 0;
    std::size_t pos = 1;
    while (true) {
      auto cut = t.find("\n\n[", pos);
      if (cut == std::string_view::npos) break;
      chunks.push_back(t.substr(start, cut - start));
      // Skips the two newlines so that the next chunk starts at its bracket. In "[A]\nx\n\n[B]\ny"
      // the cut is at 5, start becomes 7 and the search resumes at 8.
      start = cut + 2;
      pos = start + 1;
    }
    chunks.push_back(t.substr(start));
  }
  std::vector<std::pair<int, std::string>> groups;
  bool any_title = false;
  for (auto chunk : chunks) {
    auto titled = split_block_title(trim(chunk));
    if (!titled) continue;
    any_title = true;
    int cls = cache_class(titled->first);
    auto block = fmt::format("[{}]\n{}", titled->first, titled->second);
    // Only the last group is compared, so the block order is kept. A stable block that follows a
    // block of class 2 opens a new message instead of joining the earlier stable one.
    if (!groups.empty() && groups.back().first == cls) {
      groups.back().second.append("\n\n").append(block);
    } else {
      groups.emplace_back(cls, std::move(block));
    }
  }
  if (!any_title) return whole();
  for (auto& [cls, body] : groups) {
    if (!is_blank(body)) out.push_back(system_message(std::move(body)));
  }
  return out;
}

}  // namespace quorvane::context::prompt_engine
