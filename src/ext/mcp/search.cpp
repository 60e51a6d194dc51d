// `tool_search_tool` (see catalog.hpp): exact picks with "select:", an exact or prefix name
// match, else keyword scoring over the cached catalogue of the working directory. It never
// contacts a server and never waits. A catalogue whose tool list was cut says so.
#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "ext/mcp/catalog.hpp"
#include "extensions/tool_arguments.hpp"

namespace quorvane::ext::mcp {
namespace {

// Answers a search with the full input schemas of cached tools, so that the caller can make the
// real call with known argument names. The arguments are read into this struct through the Record
// specialization below and checked; then one catalogue snapshot is searched, and the hits are
// gathered as pointers into it. The ways of matching are tried from strict to loose, and a looser
// one runs only when the stricter ones found nothing, except that a `select:` query stays with its
// own list. The hits are then rendered twice, as text and as names in the metadata.
struct ToolSearchArgs {
  std::string query;
  std::uint64_t max_results = 5;
};

}  // namespace
}  // namespace quorvane::ext::mcp

namespace quorvane::core::json {
// A specialization has to stand in a namespace that encloses its template, so the unnamed
// namespace is closed before it and opened again after it.
template <>
struct Record<ext::mcp::ToolSearchArgs> {
  using R = ext::mcp::ToolSearchArgs;
  static constexpr std::string_view name = "ToolSearchArgs";
  static constexpr auto fields =
      std::make_tuple(field("query", &R::query), field("max_results", &R::max_results, defaulted));
};
}  // namespace quorvane::core::json

namespace quorvane::ext::mcp {
namespace {

constexpr std::size_t kDefaultResults = 5;
// Repeats the "maximum" that the schema in tool_search_definition announces; change both together.
constexpr std::size_t kMaxResults = 50;

const char* kSearchDescription =
    "Find an external MCP tool by name or keyword and return its input schema (not execute it).\n\nWhen NOT to "
    "use:\n- Builtin tools suffice: `read`/`grep`/`glob`/`edit`/`patch`/`write`/`shell`\n- Guessing `mcp__...` "
    "argument names without a schema\n\nTips:\n- Task needs an external MCP capability\n- A visible `mcp__...` tool "
    "has unclear parameters\n\nWorkflow:\n1. Call `tool_search_tool` with tool name or task keywords (e.g. "
    "`\"webReader\"`, `\"github repo structure\"`; `select:mcp__server__tool` for exact pick).\n2. Read the "
    "returned input schema.\n3. Call the matching `mcp__...` tool directly \xE2\x80\x94 do not guess argument names.";

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 sequences pass through
// intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits at Unicode white space.
std::vector<std::string> split_white(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    // Steps by a whole code point, so that white space encoded in several bytes is recognised and
    // no character is split.
    std::size_t next = base::utf8_advance(text, 1, i);
    std::string_view cp = text.substr(i, next - i);
    if (base::trim_white_space(cp).empty()) {
      // Runs of white space, and white space at either end, add no empty entries.
      if (!current.empty()) out.push_back(std::exchange(current, {}));
    } else {
      current.append(cp);
    }
    i = next;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The pointer leads into `tools` and lives no longer than that vector's elements. Case is ignored,
// and of names that differ only in case the first wins; null when there is none.
const DiscoveredMcpTool* find_tool_by_name(const std::vector<DiscoveredMcpTool>& tools, std::string_view needle) {
  std::string wanted = ascii_lower(needle);
  for (const auto& t : tools) {
    if (ascii_lower(t.definition.name) == wanted) return &t;
  }
  return nullptr;
}

// Turns a tool name into words for scoring: "mcp__github__create_issue" becomes "github create
// issue".
std::string name_text(const std::string& full) {
  std::string text = full.starts_with("mcp__") ? full.substr(5) : full;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The pair has to be tested before the single underscore, or "github__create" would get two
    // spaces.
    if (text[i] == '_' && i + 1 < text.size() && text[i + 1] == '_') {
      out += ' ';
      ++i;
    } else if (text[i] == '_') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> description_words(const std::string& lowered) {
  std::vector<std::string> words;
  std::string current;
  for (char c : lowered) {
    // The cast is needed because isalnum is undefined for negative values, which bytes of
    // non-ASCII text can be where char is signed.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      current += c;
    } else if (!current.empty()) {
      words.push_back(std::exchange(current, {}));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Each term earns at most one name score, the best that applies, plus 2 if it is a whole word of
// the description. For "github create issue" described as "Create an issue", the term "issue"
// gives 12 + 2 and "git", being only part of a token, gives 6: 20 in all.
std::uint64_t score_tool(const DiscoveredMcpTool& tool, const std::vector<std::string>& required,
                         const std::vector<std::string>& terms) {
  std::string text = name_text(tool.definition.name);
  std::vector<std::string> tokens = split_white(text);
  std::string description = ascii_lower(tool.definition.description);
  std::vector<std::string> words = description_words(description);
  auto in_any = [&](const std::string& term) {
    if (text.find(term) != std::string::npos || description.find(term) != std::string::npos) return true;
    return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return t.find(term) != std::string::npos; });
  };
  for (const auto& r : required) {
    // One missing required term rules the tool out, however well the others match; the caller
    // drops a score of 0.
    if (!in_any(r)) return 0;
  }
  std::uint64_t score = 0;
  for (const auto& term : terms) {
    if (std::find(tokens.begin(), tokens.end(), term) != tokens.end()) {
      score += 12;
    } else if (std::any_of(tokens.begin(), tokens.end(),
                           [&](const std::string& t) { return t.find(term) != std::string::npos; })) {
      score += 6;
    } else if (text.find(term) != std::string::npos) {
      score += 3;
    }
    if (std::find(words.begin(), words.end(), term) != words.end()) score += 2;
  }
  return score;
}

core::ToolResult failure(const std::string& message) { return core::ToolResult::create(message, true); }

}  // namespace

core::ToolDefinition tool_search_definition() {
  core::ToolDefinition d;
  d.name = "tool_search_tool";
  d.description = kSearchDescription;
  // In these nested braces a list made up of pairs that start with a string becomes a JSON object,
  // while the lone {"query"} becomes an array, as "required" needs.
  d.parameters = {
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"query",
         {{"type", "string"},
          {"description",
           "Keyword(s), partial tool name, or `select:mcp__server__tool` for exact pick. Prefix `+term` to require a "
           "term."}}},
        {"max_results",
         {{"type", "integer"},
          {"minimum", 1},
          {"maximum", 50},
          {"default", 5},
          {"description", "Max matches to return."}}}}},
      {"required", {"query"}}};
  d.read_only = true;
  d.origin = core::ToolOrigin::Bundled;
  return d;
}

core::ToolResult search_mcp_tools(const McpToolCache& cache, const nlohmann::json& arguments,
                                  const std::string& working_dir, const std::optional<std::string>& arguments_text) {
  auto args = extensions::read_tool_arguments<ToolSearchArgs>(arguments, arguments_text);
  if (!args) return failure("invalid tool_search_tool input: " + args.error().to_string());
  std::string query(base::trim_white_space(args->query));
  if (query.empty()) return failure("invalid tool_search_tool input: query must not be empty");

  // Must stay alive until the function returns: `result` holds addresses inside this catalogue.
  std::shared_ptr<const McpWorkspaceTools> snapshot = cache.get(working_dir);
  // A directory without a catalogue is searched as an empty one, so it yields the ordinary "no
  // matching" answer with a total of 0.
  static const McpWorkspaceTools kEmpty;
  const McpWorkspaceTools& catalogue = snapshot ? *snapshot : kEmpty;
  log_catalogue_warnings(catalogue.warnings);
  const auto& tools = catalogue.tools;
  // Brings the limit into 1 to 50: 0 becomes 1 and 200 becomes 50.
  std::size_t limit = args->max_results == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(args->max_results, kMaxResults));
  (void)kDefaultResults;

  std::vector<const DiscoveredMcpTool*> result;
  if (query.size() >= 7 && query.starts_with("select:")) {
    std::string_view rest = std::string_view(query).substr(7);
    std::size_t start = 0;
    // After a trailing comma `start` equals the size of `rest`; substr still accepts that position
    // and gives an empty piece, which is passed over.
    while (start <= rest.size() && result.size() < limit) {
      std::size_t comma = rest.find(',', start);
      std::string_view piece = rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      piece = base::trim_white_space(piece);
      if (!piece.empty()) {
        const DiscoveredMcpTool* found = find_tool_by_name(tools, piece);
        // A tool named twice, even in different case, is listed once and uses up one place of the
        // limit. Unknown names are skipped without an error.
        bool already = found && std::any_of(result.begin(), result.end(), [&](const DiscoveredMcpTool* t) {
                         return t->definition.name == found->definition.name;
                       });
        if (found && !already) result.push_back(found);
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  } else {
    std::string q = ascii_lower(query);
    if (const DiscoveredMcpTool* exact = find_tool_by_name(tools, q)) {
      result.push_back(exact);
    } else {
      // A bare "mcp__" is left to the keyword search, since as a prefix it says nothing about
      // which tool is wanted.
      if (q.starts_with("mcp__") && q.size() > 5) {
        for (const auto& t : tools) {
          // Prefix hits keep the catalogue's order and are not ranked, so the limit can end the
          // loop early.
          if (result.size() >= limit) break;
          if (ascii_lower(t.definition.name).starts_with(q)) result.push_back(&t);
        }
      }
      if (result.empty()) {
        std::vector<std::string> required, optional;
        for (auto& term : split_white(q)) {
          // A lone "+" stays an ordinary term, because removing the sign would leave an empty
          // required one.
          if (term.size() >= 2 && term.front() == '+') {
            required.push_back(term.substr(1));
          } else {
            optional.push_back(std::move(term));
          }
        }
        // Required terms count towards the score too: "+github issue" demands "github" and ranks
        // by both words.
        std::vector<std::string> scoring = required;
        scoring.insert(scoring.end(), optional.begin(), optional.end());
        std::vector<std::pair<const DiscoveredMcpTool*, std::uint64_t>> scored;
        // Every tool is scored before the limit applies, as the best match may come last.
        for (const auto& t : tools) {
          std::uint64_t s = score_tool(t, required, scoring);
          if (s > 0) scored.emplace_back(&t, s);
        }
        std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
          if (a.second != b.second) return a.second > b.second;
          // Equal scores are ordered by name, so that ties do not depend on the catalogue's order.
          return a.first->definition.name < b.first->definition.name;
        });
        for (std::size_t i = 0; i < scored.size() && i < limit; ++i) result.push_back(scored[i].first);
      }
    }
  }

  std::string content;
  std::vector<std::string> names;
  if (result.empty()) {
    content = fmt::format("No matching MCP tools found for query '{}'. Total MCP tools searched: {}.", query,
                          tools.size());
  } else {
    content = fmt::format("Matched {} MCP tool(s) for query '{}' out of {} total.\n<functions>", result.size(), query,
                          tools.size());
    for (const auto* t : result) {
      nlohmann::json entry = {{"description", t->definition.description},
                              {"name", t->definition.name},
                              {"parameters", t->definition.parameters}};
      content += "\n<function>" + compact_json(entry) + "</function>";
      names.push_back(t->definition.name);
    }
    content += "\n</functions>";
  }
  // Added to hits and misses alike: after a cut, a miss does not prove that the server lacks the
  // tool.
  if (!catalogue.cut_servers.empty()) {
    std::string names;
    for (const auto& server : catalogue.cut_servers) names += (names.empty() ? "" : ", ") + server;
    content += fmt::format("\nThe tool list of MCP server {} was cut at {} pages: tools of later pages cannot be found.",
                           names, kMaxToolListPages);
  }
  std::map<std::string, nlohmann::json> metadata;
  metadata["deferredTools"] = {{"group", "mcp"}, {"matches", string_list_to_json(names)}};
  if (!catalogue.warnings.empty()) metadata["diagnostics"] = string_list_to_json(catalogue.warnings);
  // Finding nothing is still a successful result; only unusable input is returned as an error.
  return core::ToolResult::create(std::move(content), false, std::move(metadata));
}

}  // namespace quorvane::ext::mcp
