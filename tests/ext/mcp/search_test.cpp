// Tool-name normalisation and `tool_search_tool` over a fixed catalogue: exact picks, exact
// and prefix names, scored keywords, limits, argument errors and diagnostics.
#include <gtest/gtest.h>

#include "ext/mcp/catalog.hpp"

namespace quorvane::ext::mcp {
namespace {

using nlohmann::json;

TEST(McpNames, NormalisationTable) {
  // A run of other characters becomes one underscore, and underscores at the ends are dropped.
  // Non-ASCII letters count as such characters: in "Ünïcode é" the first letter and the ending
  // vanish and the ï becomes the separator, giving "n_code". A name with nothing usable in it
  // becomes empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Server!", "my_server"}, {"Get-Item", "get_item"}, {"read__file", "read_file"},
      {"__x__", "x"},              {"a-b", "a_b"},           {"Ünïcode é", "n_code"},
      {"!!!", ""},                 {"", ""},                 {"A1.b2", "a1_b2"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_mcp_name(in), out) << in;
  // Normalised parts contain no double underscore, so the "__" between server and tool stays
  // unambiguous.
  EXPECT_EQ("mcp__" + normalize_mcp_name("My Server!") + "__" + normalize_mcp_name("Get-Item"),
            "mcp__my_server__get_item");
}

// Puts a fixed catalogue into the cache under the workspace "/w" and searches it there, so no
// server is needed.
class McpSearchTest : public ::testing::Test {
 protected:
  McpToolCache cache;
  // Call this before searching. The tools keep the order given here, and all get the same minimal
  // parameter schema.
  void catalogue(std::vector<std::pair<std::string, std::string>> tools, std::vector<std::string> warnings = {}) {
    auto entry = std::make_shared<McpWorkspaceTools>();
    for (auto& [name, description] : tools) {
      DiscoveredMcpTool t;
      t.definition.name = name;
      t.definition.description = description;
      t.definition.parameters = {{"type", "object"}};
      entry->tools.push_back(t);
    }
    entry->warnings = std::move(warnings);
    cache.insert("/w", entry);
  }
  core::ToolResult search(json args) { return search_mcp_tools(cache, args, "/w"); }
  // Returns just the matched names in the order reported. It suits successful searches only: a
  // refused one has empty metadata, and at() would throw.
  std::vector<std::string> matches(json args) {
    auto r = search(std::move(args));
    std::vector<std::string> names;
    for (const auto& n : r.metadata.at("deferredTools").at("matches")) names.push_back(n);
    return names;
  }
};

TEST_F(McpSearchTest, ExactPickAnswersWithTheFunctionsBlock) {
  catalogue({{"mcp__a__x", "MCP tool from server 'a': X it"}, {"mcp__a__y", "MCP tool from server 'a'."}});
  // The list holds a name, the same name in capitals, an empty piece and a second name. Spaces and
  // case are ignored, the empty piece is skipped and the repeated name counts once, which leaves
  // two matches.
  auto r = search({{"query", "  select: mcp__a__x , MCP__A__X,, mcp__a__y  "}});
  EXPECT_FALSE(r.is_error);
  // The query is echoed with its outer spaces trimmed but is otherwise unchanged, including the
  // doubled comma.
  EXPECT_EQ(r.content,
            "Matched 2 MCP tool(s) for query 'select: mcp__a__x , MCP__A__X,, mcp__a__y' out of 2 total.\n<functions>\n"
            "<function>{\"description\":\"MCP tool from server 'a': X it\",\"name\":\"mcp__a__x\","
            "\"parameters\":{\"type\":\"object\"}}</function>\n"
            "<function>{\"description\":\"MCP tool from server 'a'.\",\"name\":\"mcp__a__y\","
            "\"parameters\":{\"type\":\"object\"}}</function>\n</functions>");
  EXPECT_EQ(r.metadata.at("deferredTools"), (json{{"group", "mcp"}, {"matches", {"mcp__a__x", "mcp__a__y"}}}));
  EXPECT_FALSE(r.metadata.contains("diagnostics"));
  // An empty pick and an unknown name give no matches, but they are not errors.
  EXPECT_TRUE(matches({{"query", "select:"}}).empty());
  EXPECT_TRUE(matches({{"query", "select:mcp__a__zz"}}).empty());
  EXPECT_EQ(matches({{"query", "SELECT:mcp__a__x"}}).size(), 0u);  // a plain query; "select:mcp" scores nothing
  auto miss = search({{"query", "select:nothing"}});
  EXPECT_EQ(miss.content, "No matching MCP tools found for query 'select:nothing'. Total MCP tools searched: 2.");
}

TEST_F(McpSearchTest, NamesPrefixesAndScores) {
  catalogue({{"mcp__a__x", "d"}, {"mcp__b__y", "d"}, {"mcp__ab__z", "d"}, {"mcp__s__read_file", "d"},
             {"mcp__s__file_reader", "d"}, {"mcp__s__write_file", "writes"}});
  // A full tool name in any case is answered with that tool alone, although ten results were
  // allowed.
  EXPECT_EQ(matches({{"query", "MCP__B__Y"}, {"max_results", 10}}), std::vector<std::string>{"mcp__b__y"});
  // The prefix is compared as plain text, so "mcp__a" also takes in server "ab". The bare "mcp__"
  // on the next line, which would fit the whole catalogue, matches nothing.
  EXPECT_EQ(matches({{"query", "mcp__a"}}), (std::vector<std::string>{"mcp__a__x", "mcp__ab__z"}));
  EXPECT_TRUE(matches({{"query", "mcp__"}}).empty());
  EXPECT_EQ(matches({{"query", "read"}}), (std::vector<std::string>{"mcp__s__read_file", "mcp__s__file_reader"}));
  // The plus sign makes a word compulsory: the other two file tools contain "file" but not
  // "write", and drop out.
  EXPECT_EQ(matches({{"query", "+write file"}}), std::vector<std::string>{"mcp__s__write_file"});
  // A limit of 0 is raised to 1.
  EXPECT_EQ(matches({{"query", "file"}, {"max_results", 0}}).size(), 1u);
}

TEST_F(McpSearchTest, LimitsAndArgumentErrors) {
  std::vector<std::pair<std::string, std::string>> many;
  // Sixty tools exceed the upper limit of 50. Without max_results the answer holds 5, and a
  // request for 500 is lowered to 50.
  for (int i = 0; i < 60; ++i) many.push_back({"mcp__s__tool" + std::to_string(100 + i), "d"});
  catalogue(many, {"config warning"});
  EXPECT_EQ(matches({{"query", "mcp__s"}}).size(), 5u);
  EXPECT_EQ(matches({{"query", "mcp__s"}, {"max_results", 500}}).size(), 50u);
  // Catalogue warnings are reported even when nothing matches.
  auto r = search({{"query", "nothing"}});
  EXPECT_EQ(r.metadata.at("diagnostics"), json({"config warning"}));
  // max_results may be left out but not be null, negative or fractional; query must be present and
  // be a string.
  for (json bad : {json{{"query", "x"}, {"max_results", -1}}, json{{"query", "x"}, {"max_results", 2.5}},
                   json{{"query", "x"}, {"max_results", nullptr}}, json::object(), json{{"query", 1}}}) {
    auto failed = search(bad);
    EXPECT_TRUE(failed.is_error) << bad;
    EXPECT_TRUE(failed.content.starts_with("invalid tool_search_tool input: ")) << failed.content;
    EXPECT_TRUE(failed.metadata.empty());
  }
  EXPECT_NE(search(json::object()).content.find("missing field `query`"), std::string::npos);
  EXPECT_EQ(search({{"query", "  "}}).content, "invalid tool_search_tool input: query must not be empty");
  // A workspace with no entry in the cache behaves like an empty catalogue: no error, zero tools
  // searched and an empty list of matches.
  auto none = search_mcp_tools(cache, {{"query", "x"}}, "/elsewhere");
  EXPECT_EQ(none.content, "No matching MCP tools found for query 'x'. Total MCP tools searched: 0.");
  EXPECT_EQ(none.metadata.at("deferredTools").at("matches"), json::array());
}

}  // namespace
}  // namespace quorvane::ext::mcp
