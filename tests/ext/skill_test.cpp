// The skill extension through the extension interface: discovery over the four root kinds
// and the ancestors, `SKILL.md` parsing, the listing and its limits, the `Skill` tool, the
// invocation text and the skill commands.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ext/harness.hpp"
#include "ext/skill/skill.hpp"

namespace quorvane::ext::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The folder name is the skill's name, whatever `name` the front matter gives.
void skill_file(const fs::path& root, const std::string& name, const std::string& text) {
  write_file(root / name / "SKILL.md", text);
}

// The description goes in unquoted, so it must be plain YAML text. The default body is not empty
// because a skill without a body is skipped.
std::string simple(const std::string& description, const std::string& body = "Do the thing.") {
  return "---\ndescription: " + description + "\n---\n" + body + "\n";
}

// Fixture with a home and a project directory for each test. Skills are placed in `.claude/skills`
// or `.quorvane/skills` under either one. `discover` calls the search directly and sees the files
// as they are now, while `listing` and the tool and command calls go through the extension, which
// keeps the catalogue it has read. Files should therefore be in place before the first call
// through `h`.
class SkillTest : public ::testing::Test {
 protected:
  Harness h{skill::create_skill_extension()};
  fs::path user_claude() const { return h.home / ".claude/skills"; }
  fs::path user_quorvane() const { return h.home / ".quorvane/skills"; }
  fs::path project_quorvane() const { return h.project / ".quorvane/skills"; }
  std::vector<skill::SkillDefinition> discover() {
    return skill::discover_skills(h.project.path().string(), h.home.path());
  }
  std::vector<std::string> names(const std::vector<skill::SkillDefinition>& skills) {
    std::vector<std::string> out;
    for (const auto& s : skills) out.push_back(s.name);
    return out;
  }
  // Asks for the prompt as if the `Skill` tool were in the request. Gives "" when nothing is
  // contributed, which differs from the text for an empty catalogue.
  std::string listing() {
    auto contributions = h.prompt_build({"Skill"});
    EXPECT_TRUE(contributions.has_value());
    return contributions && !contributions->skills.empty() ? contributions->skills[0] : "";
  }
};

TEST_F(SkillTest, RegistersTheToolItsGuidanceTheProviderAndTheListing) {
  EXPECT_EQ(h.extension->id(), "quorvane-skill");
  EXPECT_EQ(h.extension->required_capabilities(),
            std::vector<extensions::ExtensionCapability>{extensions::ExtensionCapability::WorkspaceRead});
  ASSERT_EQ(h.registry.tools.size(), 1u);
  // Pins the description by its length, so an edit to that text has to change this number too.
  EXPECT_EQ(h.definition("Skill").description.size(), 436u);
  EXPECT_EQ(h.registry.tool_guidance.at("Skill").kinds, std::vector<std::uint8_t>{3});
  EXPECT_EQ(h.registry.tool_guidance.at("Skill").caveats.size(), 2u);
  EXPECT_EQ(h.registry.command_providers.size(), 1u);
  EXPECT_EQ(h.registry.prompt_build_hooks.size(), 1u);
}

TEST_F(SkillTest, LaterRootsWinAndNamesMustBeLowerCaseWords) {
  skill_file(user_claude(), "commit", simple("from user claude"));
  skill_file(user_quorvane(), "commit", simple("from user quorvane"));
  skill_file(user_claude(), "review", simple("Review code"));
  // Capitals, underscores, dots and a hyphen at either end rule a name out; such folders are
  // skipped without an error.
  for (std::string bad : {"My-Skill", "my_skill", "-x", "x-", "a.b"}) skill_file(user_claude(), bad, simple("bad"));
  skill_file(user_claude(), "a1-b2", simple("fine"));
  auto skills = discover();
  // The result is sorted by name, which is what makes index 1 below the "commit" skill.
  EXPECT_EQ(names(skills), (std::vector<std::string>{"a1-b2", "commit", "review"}));
  EXPECT_EQ(skills[1].description, "from user quorvane");
  EXPECT_EQ(skills[1].source, skill::SkillSource::UserQuorvane);

  // A project directory, at any depth above the working directory, wins over the user's.
  fs::path deep = h.project / "a/b/c";
  fs::create_directories(deep);
  // This is a `.claude` root and still beats the user's `.quorvane` one: project over user comes
  // before the order of the two kinds.
  skill_file(h.project / ".claude/skills", "commit", simple("from the project root"));
  auto nested = skill::discover_skills(deep.string(), h.home.path());
  ASSERT_EQ(names(nested), (std::vector<std::string>{"a1-b2", "commit", "review"}));
  EXPECT_EQ(nested[1].description, "from the project root");
  EXPECT_EQ(nested[1].source, skill::SkillSource::ProjectClaude);
  // `a` is closer to the working directory `a/b/c` than the project root is, so its skill wins.
  skill_file(h.project / "a/.quorvane/skills", "commit", simple("nearer"));
  EXPECT_EQ(skill::discover_skills(deep.string(), h.home.path())[1].description, "nearer");
}

TEST_F(SkillTest, AWorkingDirectoryInsideTheHomeReadsTheHomeRootsOnceAsUserRoots) {
  skill_file(user_claude(), "commit", simple("user"));
  // Going up from here reaches the home itself, whose roots are already the user's. They must not
  // be read again as project roots, or the source would change. The trailing slash in the call
  // below must make no difference.
  fs::path work = h.home / "work";
  fs::create_directories(work);
  auto skills = skill::discover_skills(work.string() + "/", h.home.path());
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].source, skill::SkillSource::UserClaude);
}

TEST_F(SkillTest, SkillFilesAreParsedOrSkipped) {
  struct Case {
    std::string name;
    std::string text;
    std::string description;  // empty: skipped
  };
  // A blank or missing description falls back to the first line of the body without its heading
  // marks; "##" alone leaves nothing, so that skill is skipped. Only this fallback is shortened:
  // 300 characters become 247 plus "...", 250 in all, while a written description of 300 is kept
  // whole.
  std::vector<Case> cases = {
      {"no front matter", "Just a body\n", ""},
      {"empty body", "---\ndescription: x\n---\n  \n", ""},
      {"heading only", "---\nname: x\n---\n##\nmore\n", ""},
      {"duplicate key", "---\ndescription: a\ndescription: b\n---\nbody\n", ""},
      {"not a mapping", "---\n- a\n---\nbody\n", ""},
      {"blank description, heading", "---\ndescription: \"   \"\n---\n\n# Deploy steps\nRun it.\n", "Deploy steps"},
      {"crlf and bom", "\xEF\xBB\xBF---\r\ndescription: Windows\r\n---\r\nbody\r\n", "Windows"},
      {"number description", "---\ndescription: 42\n---\nbody\n", "42"},
      {"long description", "---\ndescription: " + std::string(300, 'x') + "\n---\nbody\n", std::string(300, 'x')},
      {"long first line", "---\nname: s\n---\n# " + std::string(300, 'y') + "\n", std::string(247, 'y') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case, so a skipped file can't be hidden by an earlier skill.
    fs::remove_all(user_claude());
    skill_file(user_claude(), "s", c.text);
    auto skills = discover();
    if (c.description.empty()) {
      EXPECT_TRUE(skills.empty());
    } else {
      ASSERT_EQ(skills.size(), 1u);
      EXPECT_EQ(skills[0].description, c.description);
    }
  }
}

// The catalogue holds every body in memory: a project of many large skills is cut off at
// the catalogue's limit (32 MiB), the user's skills keep their place, and a skill that
// replaces one of the same name counts once.
TEST_F(SkillTest, ManyLargeSkillsAreHeldToTheCatalogueLimit) {
  skill_file(user_quorvane(), "keep", simple("the user's"));
  const fs::path big = h.home / "big.md";
  // One file of about 3 MiB serves all the large skills. The hard links look like ordinary files
  // but take no further space; they need the home and the project to be on one filesystem.
  write_file(big, simple("large", std::string(std::size_t{3} << 20, 'x')));
  fs::create_directories(h.project / ".claude/skills/p00");
  // Same name as the first skill in the `.quorvane` root, which replaces it.
  fs::create_hard_link(big, h.project / ".claude/skills/p00/SKILL.md");
  std::vector<std::string> expected = {"keep"};
  for (int i = 0; i < 14; ++i) {
    std::string name = fmt::format("p{:02}", i);
    fs::create_directories(project_quorvane() / name);
    fs::create_hard_link(big, project_quorvane() / name / "SKILL.md");
    // Ten bodies make about 30 MiB and an eleventh would pass 32. If the replaced `p00` were
    // counted as well, `p09` would no longer fit.
    if (i < 10) expected.push_back(name);
  }
  auto skills = discover();
  EXPECT_EQ(names(skills), expected);
  std::size_t total = 0;
  for (const auto& skill : skills) total += skill.body.size();
  EXPECT_LE(total, std::size_t{32} << 20);
}

TEST_F(SkillTest, FilesListOnlyRegularFilesBelowTheSkill) {
  skill_file(user_claude(), "s", simple("d"));
  write_file(user_claude() / "s/scripts/run.sh", "echo");
  // Just the skill's own top-level `SKILL.md` is left out of the list; one in a subfolder is an
  // ordinary file.
  write_file(user_claude() / "s/docs/SKILL.md", "nested");
  // The link's target is a regular file, but the link itself must not be listed.
  fs::create_symlink(user_claude() / "s/scripts/run.sh", user_claude() / "s/link.txt");
  auto skills = discover();
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].files, (std::vector<std::string>{"docs/SKILL.md", "scripts/run.sh"}));
}

TEST_F(SkillTest, ListingShowsEachSkillUnderTheLimitAndOnlyWithTheTool) {
  EXPECT_EQ(listing(), "No skills are configured.");
  // The catalogue of `h` was read for the empty listing above, so skills added now need a new
  // harness to be seen.
  Harness fresh{skill::create_skill_extension()};
  skill_file(fresh.home / ".claude/skills", "commit",
             "---\nname: Commit Tool\ndescription: Create a commit\nwhen_to_use: before pushing\n---\nbody\n");
  skill_file(fresh.home / ".claude/skills", "review", "---\nname: review\ndescription: Review code\n---\nbody\n");
  auto contributions = fresh.prompt_build({"read", "Skill"});
  ASSERT_TRUE(contributions.has_value());
  ASSERT_EQ(contributions->skills.size(), 1u);
  const std::string& text = contributions->skills[0];
  EXPECT_EQ(text.rfind("These skills provide workflows for matching tasks.", 0), 0u);
  // The folder name comes first. The front matter's name follows in brackets when it differs,
  // which is why "review" has none, and `when_to_use` is added after a dash.
  EXPECT_NE(text.find("\n- commit (Commit Tool): Create a commit - before pushing\n- review: Review code"),
            std::string::npos)
      << text;
  // The text ends with "Review code", without a final newline.
  EXPECT_EQ(text.back(), 'e');
  // Without the tool in the request, nothing is contributed.
  // A long description is cut in the listing.
  Harness longer{skill::create_skill_extension()};
  skill_file(longer.home / ".claude/skills", "long", simple(std::string(300, 'x')));
  EXPECT_NE(longer.prompt_build({"Skill"})->skills.at(0).find("\n- long: " + std::string(247, 'x') + "..."),
            std::string::npos);
  auto without = fresh.prompt_build({"read"});
  ASSERT_TRUE(without.has_value());
  EXPECT_TRUE(without->skills.empty());

  // Many long descriptions stop at the limit.
  Harness many{skill::create_skill_extension()};
  for (int i = 0; i < 200; ++i) {
    // Four-digit numbers keep the names equal in length. A line takes 210 characters with its
    // newline, so 200 of them make about 42,000, far over the limit.
    skill_file(many.home / ".claude/skills", "s" + std::to_string(1000 + i), simple(std::string(200, 'd')));
  }
  auto big = many.prompt_build({"Skill"});
  ASSERT_TRUE(big.has_value());
  const std::string& capped = big->skills.at(0);
  // The closing line may go past the limit of 8000: it has 46 characters, plus the newline before
  // it.
  EXPECT_LE(capped.size(), 8000u + 47u);
  const std::string omitted = "- ... additional skills omitted from the index";
  EXPECT_EQ(capped.substr(capped.size() - omitted.size()), omitted);
}

TEST_F(SkillTest, SkillToolLoadsBySlashOrCaseAndNamesTheAvailableOnUnknown) {
  skill_file(user_claude(), "commit",
             "---\ndescription: \" Create a commit \"\n---\nUse ${SKILL_DIR}/run.sh in ${SESSION_ID} and "
             "${CLAUDE_SESSION_ID}.\n");
  write_file(user_claude() / "commit/run.sh", "echo");
  skill_file(user_claude(), "review", simple("Review"));
  const std::string dir = (user_claude() / "commit").string();

  // The leading slash is dropped and case is ignored, so "/Commit" finds "commit". The arguments
  // are trimmed.
  auto found = h.call_tool("Skill", {{"skill", "/Commit"}, {"args", " fix typo "}});
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->is_error);
  // The description is trimmed, and the directory and both session placeholders in the body are
  // filled in. The extra files come last, without `SKILL.md`.
  const std::string expected = "<skill-name>commit</skill-name>\n\n<skill-args>fix typo</skill-args>\n\nSkill: "
                               "commit\n\nDescription: Create a commit\n\nInvocation arguments: fix typo\n\nBase "
                               "directory for this skill: " +
                               dir + "\n\nUse " + dir + "/run.sh in s1 and s1.\n\nAvailable skill files:\n- run.sh";
  EXPECT_EQ(found->content, expected);
  EXPECT_EQ(found->metadata, (std::map<std::string, json>{{"skill", "commit"}, {"source", "user:.claude"}}));

  // Null and blank arguments count as none, so both argument parts are left out instead of
  // appearing empty.
  for (json args : {json{{"skill", "commit"}, {"args", nullptr}}, json{{"skill", "commit"}, {"args", "   "}}}) {
    auto plain = h.call_tool("Skill", args);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->content.find("skill-args"), std::string::npos);
    EXPECT_EQ(plain->content.find("Invocation arguments"), std::string::npos);
  }

  auto unknown = h.call_tool("Skill", {{"skill", "deploy"}});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->is_error);
  EXPECT_EQ(unknown->content, "unknown skill 'deploy'. Available skills: commit, review");
  EXPECT_EQ(unknown->metadata, (std::map<std::string, json>{{"availableSkills", "commit, review"}}));
  // Nothing remains once the slash is dropped, so the message quotes an empty name.
  auto slash = h.call_tool("Skill", {{"skill", "/"}});
  EXPECT_EQ(slash->content, "unknown skill ''. Available skills: commit, review");

  // A missing name, an unknown field and a wrong type are refused before any lookup, so the
  // metadata stays empty and doesn't list the available skills.
  for (json bad : {json::object(), json{{"skill", "commit"}, {"extra", 1}}, json{{"skill", 3}}}) {
    auto refused = h.call_tool("Skill", bad);
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->is_error);
    EXPECT_EQ(refused->content.rfind("invalid Skill input: ", 0), 0u) << refused->content;
    EXPECT_TRUE(refused->metadata.empty());
  }
}

TEST_F(SkillTest, CommandsStartATurnWithTheSameTextAsTheTool) {
  skill_file(user_claude(), "commit", simple("Create a commit"));
  skill_file(user_claude(), "review", simple("Review"));
  auto commands = h.provided_commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].definition.name, "commit");
  EXPECT_EQ(commands[0].definition.description, "Create a commit");
  auto started = h.run_command("commit", "fix typo");
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->kind, extensions::ExtensionCommandResult::Kind::StartTurn);
  auto tool = h.call_tool("Skill", {{"skill", "commit"}, {"args", "fix typo"}});
  // Command and tool must produce the same invocation text, so a skill behaves alike whichever way
  // it is started.
  EXPECT_EQ(started->content, tool->content);

  // The catalogue of a working directory is read once.
  skill_file(user_claude(), "added", simple("Added later"));
  // The new file is on disk, but the count stays at two because the catalogue was read by the
  // first call.
  EXPECT_EQ(h.provided_commands().size(), 2u);
}

}  // namespace
}  // namespace quorvane::ext::testing
