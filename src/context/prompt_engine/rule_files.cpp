// Reading the identity file and the AGENTS.md chain.
#include "context/prompt_engine/rule_files.hpp"

#include "base/utf8.hpp"
#include "context/text.hpp"
#include "log/log.hpp"
#include "support/async.hpp"
#include "support/fs.hpp"
#include "support/home.hpp"

namespace quorvane::context::prompt_engine {
namespace {

constexpr std::size_t kIdentityMaxBytes = 8192;

// The whole file as UTF-8 text; none when it cannot be read, is not a regular file (a FIFO
// is refused without waiting for a writer), is larger than the read limit or is not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = support::read_file(path);
  if (!text || !base::utf8_valid(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

const std::string_view kProjectRulesPreamble =
    "以下内容来自 AGENTS.md。必须遵守；如果规则冲突，目录更深的 AGENTS.md 优先。\n";

RuleFiles load_rule_files(const std::filesystem::path& working_dir, bool include_agents) {
  RuleFiles out;
  auto data_dir = support::resolve_home_dir() / ".quorvane";
  if (auto text = read_text(data_dir / "IDENTITY.md")) {
    auto t = trim(*text);
    if (!t.empty()) out.identity = std::string(prefix_bytes(t, kIdentityMaxBytes));
  }
  if (!include_agents) return out;

  auto user_path = data_dir / "AGENTS.md";
  if (auto text = read_text(user_path)) {
    auto t = trim(*text);
    if (!t.empty()) out.user_rules = fmt::format("User-wide instructions from {}:\n{}", user_path.string(), t);
  }

  std::vector<std::filesystem::path> chain;
  auto start = working_dir;
  if (start.has_relative_path() && start.filename().empty()) start = start.parent_path();
  for (auto p = start;;) {
    chain.push_back(p);
    auto parent = p.parent_path();
    // A path without a last component to drop has no parent: "/" for an absolute path,
    // the empty path for a relative one.
    if (p.empty() || parent == p || (!p.has_relative_path() && p.has_root_path())) break;
    p = parent;
  }
  std::reverse(chain.begin(), chain.end());

  std::vector<std::filesystem::path> candidates;
  for (const auto& dir : chain) {
    auto file = dir / "AGENTS.md";
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) candidates.push_back(file);
  }
  if (candidates.empty()) return out;

  std::string rules(kProjectRulesPreamble);
  for (const auto& file : candidates) {
    auto text = read_text(file);
    if (!text) continue;
    rules.append("\n--- ").append(file.string()).append(" ---\n").append(*text);
    if (text->empty() || text->back() != '\n') rules.push_back('\n');
  }
  out.project_rules = std::move(rules);
  return out;
}

boost::asio::awaitable<RuleFiles> preload_rule_files(std::filesystem::path working_dir, bool include_agents) {
  auto job = [working_dir, include_agents] { return load_rule_files(working_dir, include_agents); };
  auto pending = support::run_blocking(std::move(job));
  auto loaded = co_await std::move(pending);
  if (loaded) co_return std::move(*loaded);
  log::warn("quorvane_context::prompt_engine", "prompt file preload task failed; reading inline",
            {{"error", loaded.error().message()}});
  co_return load_rule_files(working_dir, include_agents);
}

}  // namespace quorvane::context::prompt_engine
