// The configuration store on disk: first start, canonical rewrite (only when the text
// differs, through symbolic links), the parse-error report, atomic owner-only saves,
// serialised concurrent saves, the snapshot path and the project overlay files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/config/config_store.hpp"
#include "support/async/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::storage::config {
namespace {
using quorvane::testing::read_file;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;
namespace fs = std::filesystem;

// The expected text is kept as test data and compared byte for byte, so a change to a default
// value or to the JSON layout also needs a change to that file.
std::string golden_default() { return read_file(quorvane::testing::data_dir() + "/config/default_config.json"); }

// stat follows symbolic links, so a link reports the mode of its target. The mask drops the file
// type bits, which lets the result be compared directly with a value such as 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Shows whether a file was replaced: a save that renames a new file into place changes the inode
// number even if the text is the same. The old file still exists while its replacement is being
// written, so the two cannot share a number.
ino_t inode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// Directory iteration has no fixed order, hence the sort. Names starting with a dot are listed
// too, so a leftover temporary file makes the comparisons with {"config.json"} fail.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConfigStore, FirstStartCreatesTheCanonicalOwnerOnlyFileAndLaterLoadsLeaveIt) {
  TempDir home;
  support::Runtime rt(2);
  auto store = FileConfigStore::for_home(home.path());
  auto loaded = rt.block_on(store->load());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, Config::create_default());
  auto path = home / ".quorvane" / "config.json";
  EXPECT_EQ(store->path(), path);
  EXPECT_EQ(read_file(path), golden_default());
  EXPECT_EQ(mode_of(path), 0600u);
  // Taken before the second load, since equal text alone could not tell a skipped rewrite from an
  // identical one.
  auto inode = inode_of(path);
  auto again = rt.block_on(store->load());
  EXPECT_EQ(*again, *loaded);
  EXPECT_EQ(inode_of(path), inode);  // canonical already: not rewritten
  EXPECT_EQ(names_in(home / ".quorvane"), std::vector<std::string>{"config.json"});
}

TEST(ConfigStore, LoadRewritesCanonicallyThroughASymbolicLink) {
  TempDir dir;
  // Three things here differ from the canonical form: activeModel is missing and gets its default,
  // the integer 80 becomes 80.0, and the unknown key "old" inside runtime is dropped. An unknown
  // key at the top level is an error instead, as the parse failure test shows.
  write_file(dir / "real.json", R"({"activeProfile":"openai","runtime":{"compactThresholdPercent":80,"old":1}})");
  // The link text is relative, so it resolves against the directory holding the link, not the
  // working directory of the test.
  fs::create_symlink("real.json", dir / "config.json");
  auto loaded = load_or_create(dir / "config.json");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->active_profile, "openai");
  EXPECT_EQ(loaded->active_model, "deepseek-v4-flash");
  // Renaming a new file onto the link would turn it into a regular file and leave real.json with
  // its old text.
  EXPECT_TRUE(fs::is_symlink(dir / "config.json"));
  auto text = read_file(dir / "real.json");
  EXPECT_EQ(text, loaded->to_json_pretty());
  EXPECT_NE(text.find("\"compactThresholdPercent\": 80.0,"), std::string::npos);
  EXPECT_EQ(text.find("\"old\""), std::string::npos);
  EXPECT_EQ(mode_of(dir / "real.json"), 0600u);
  // A dangling link counts as missing: the defaults are written to where it points.
  fs::create_symlink("sub/target.json", dir / "dangling.json");
  // Makes the directory but not target.json, so the link still dangles when the load runs.
  fs::create_directories(dir / "sub");
  ASSERT_TRUE(load_or_create(dir / "dangling.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.json"));
  EXPECT_EQ(read_file(dir / "sub" / "target.json"), golden_default());
}

TEST(ConfigStore, RewritesKeepTheNumbersOfTheExtensionSettingsAsWritten) {
  TempDir dir;
  const auto path = dir / "config.json";
  // The missing keys make the load rewrite the file in canonical form.
  write_file(path, R"({"extensions":{"quorvane.memory":{"seed":18446744073709551616,"ratio":1.50}}})");
  auto loaded = load_or_create(path);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  std::string text = read_file(path);
  // The input has no version key, so finding one proves that the rewrite took place. Without this
  // check the two below would also pass on the untouched input.
  EXPECT_NE(text.find("\"version\""), std::string::npos) << text;
  // This number is 2^64, one more than an unsigned 64-bit integer holds. Reading it as an integer
  // would overflow, and going through a double could print it in another form; likewise 1.50 would
  // lose its last zero.
  EXPECT_NE(text.find("\"seed\": 18446744073709551616"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ratio\": 1.50"), std::string::npos) << text;
  // A save of a change elsewhere keeps them too.
  Config changed = *loaded;
  changed.active_model = "other-model";
  ASSERT_TRUE(save_config(path, changed));
  text = read_file(path);
  EXPECT_NE(text.find("\"other-model\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"seed\": 18446744073709551616"), std::string::npos) << text;
  auto again = load_or_create(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->extensions, changed.extensions);
}

TEST(ConfigStore, ParseFailuresAreReportedAndLeaveTheFileAlone) {
  TempDir dir;
  auto path = dir / "config.json";
  // A report that starts with "Invalid config" is the whole expected message; any other is just
  // its ending.
  struct Case {
    std::string text;
    std::string report;
  };
  std::string p = path.string();
  // Columns count from 1 and point at the last character read: in {"max_tokens":1} the closing
  // quote of the key is character 13, and in {"version":2} the 2 is character 12. A name with
  // underscores gets a camelCase suggestion, even with two in a row, while maxtokens has none to
  // convert and its message stops after the general hint. An empty file is a parse error, not a
  // first start.
  const std::vector<Case> cases = {
      {R"({"max_tokens":1})",
       "Invalid config: 配置文件 " + p +
           " 解析失败: unknown field `max_tokens`, expected one of `version`, `activeProfile`, `activeModel`, "
           "`activeSmallProfile`, `activeSmallModel`, `runtime`, `profiles`, `extensions`, `permissions` at line 1 "
           "column 13\n提示: 字段名使用 camelCase 命名约定（如 maxTokens 而非 max_tokens），是否应为 `maxTokens`？"},
      {R"({"max__tokens":1})", "，是否应为 `maxTokens`？"},
      {R"({"maxtokens":1})", "（如 maxTokens 而非 max_tokens）"},
      {R"({"version":2})",
       "Invalid config: 配置文件 " + p + " 解析失败: invalid type: integer `2`, expected a string at line 1 column 12"},
      {"", "Invalid config: 配置文件 " + p + " 解析失败: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto r = load_or_create(path);
    ASSERT_FALSE(r) << c.text;
    auto shown = r.error().to_string();
    if (c.report.starts_with("Invalid config")) {
      EXPECT_EQ(shown, c.report);
    } else {
      EXPECT_TRUE(shown.ends_with(c.report)) << shown;
    }
    // Runs after each failed load: the user's faulty text must survive so that it can be corrected
    // by hand.
    EXPECT_EQ(read_file(path), c.text);
  }
  // A directory in the file's place is an IO error, never replaced by the defaults.
  fs::remove(path);
  fs::create_directories(path);
  auto r = load_or_create(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "IO error: Is a directory (os error 21)");
}

TEST(ConfigStore, SavesAreAtomicSerialisedAndLeaveNoTemporaryFiles) {
  TempDir dir;
  auto path = dir / "nested" / "config.json";
  Config doc = Config::create_default();
  doc.runtime.shell_timeout_secs = 7;
  // The directory "nested" does not exist yet, so save_config has to create it. save_config_file,
  // tested further down, does not.
  ASSERT_TRUE(save_config(path, doc));
  // The result holds an optional inside an expected. An empty optional compares unequal to doc, so
  // a missing file fails here too.
  EXPECT_EQ(*load_config_file(path), doc);
  EXPECT_EQ(mode_of(path), 0600u);

  // Eight threads save to one path 20 times each, and each thread writes its own number from 0 to
  // 7.
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      Config d = Config::create_default();
      d.runtime.shell_timeout_secs = static_cast<std::uint64_t>(i);
      // A failed ASSERT in the lambda returns from that thread's function alone; the test is still
      // marked as failed and the other writers carry on.
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(save_config(path, d));
    });
  }
  for (auto& t : writers) t.join();
  auto final_doc = load_config_file(path);
  // Checks both layers: the file could be read and parsed, and it exists. A mix of two writers'
  // texts would be likely to fail here.
  ASSERT_TRUE(final_doc && *final_doc);
  // Which thread saves last is not fixed, so the test can ask for no more than one of the values 0
  // to 7.
  EXPECT_LT(*(*final_doc)->runtime.shell_timeout_secs, 8u);
  EXPECT_EQ(names_in(dir / "nested"), std::vector<std::string>{"config.json"});

  // The target cannot be replaced (a directory stands there): IO error, nothing left over.
  fs::create_directories(dir / "blocked" / "config.json" / "x");
  auto failed = save_config(dir / "blocked" / "config.json", doc);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("IO error: "));
  EXPECT_EQ(names_in(dir / "blocked"), std::vector<std::string>{"config.json"});
}

TEST(ConfigStore, SnapshotPathAndPlainFileOperations) {
  EXPECT_EQ(last_known_good_path("/Users/me/.quorvane/config.json"), "/Users/me/.quorvane/.last-known-good.json");
  // A bare file name has no parent directory, and the snapshot path must then stay relative, with
  // no slash put in front.
  EXPECT_EQ(last_known_good_path("config.json"), ".last-known-good.json");
  TempDir dir;
  // A missing file is a success with an empty optional, and nothing is written. This is where
  // load_config_file differs from load_or_create, which would store the defaults.
  auto missing = load_config_file(dir / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(save_config_file(dir / "no-dir" / "x.json", "{}"));  // creates no directory
}

TEST(ConfigStore, ProjectOverlayFiles) {
  TempDir project;
  support::Runtime rt(2);
  // The constructor takes the user's file itself, whereas for_home derives it from a home
  // directory. Overlay calls are given the project directory each time and work on
  // .quorvane/config.json below it, so the two files stay apart here.
  FileConfigStore store(project / "home" / "config.json");
  auto none = rt.block_on(store.load_overlay(project.path()));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(project / ".quorvane"));

  ConfigOverlay overlay;
  overlay.active_profile = "openai";
  ASSERT_TRUE(rt.block_on(store.save_active_selection(project.path(), overlay)));
  auto text = read_file(project / ".quorvane" / "config.json");
  EXPECT_EQ(text, overlay.to_json_pretty());
  EXPECT_EQ(mode_of(project / ".quorvane" / "config.json"), 0600u);
  auto back = rt.block_on(store.load_overlay(project.path()));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, overlay);

  // The snake_case key makes the overlay invalid. The error has to name the overlay's path,
  // because the user's own configuration could be at fault just as well.
  write_file(project / ".quorvane" / "config.json", R"({"active_model":"x"})");
  auto bad = rt.block_on(store.load_overlay(project.path()));
  ASSERT_FALSE(bad);
  auto shown = bad.error().to_string();
  EXPECT_NE(shown.find((project / ".quorvane" / "config.json").string()), std::string::npos);
  EXPECT_TRUE(shown.ends_with("，是否应为 `activeModel`？")) << shown;
}

TEST(ConfigStore, AProjectInTheHomeDirectoryHasNoSeparateOverlay) {
  // Working in the home directory itself: the project's file is the user's configuration,
  // which holds members an overlay may not, and must never be replaced by an overlay.
  TempDir home;
  support::Runtime rt(2);
  FileConfigStore store(home / ".quorvane" / "config.json");
  // The first load writes the defaults, so a real file stands at the very path where the project's
  // overlay would be.
  ASSERT_TRUE(rt.block_on(store.load()));
  const std::string user_text = read_file(home / ".quorvane" / "config.json");
  auto overlay = rt.block_on(store.load_overlay(home.path()));
  ASSERT_TRUE(overlay) << overlay.error().to_string();
  // The file exists, yet the answer is "no overlay" and not a parse error, although the text holds
  // members that an overlay refuses.
  EXPECT_FALSE(overlay->has_value());
  ConfigOverlay selection;
  selection.active_profile = "openai";
  auto saved = rt.block_on(store.save_active_selection(home.path(), selection));
  // Saving must fail and not quietly succeed: a written selection would wipe the rest of the
  // user's settings, and a skipped one would be lost without notice.
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().to_string().find("the user's own configuration file"), std::string::npos);
  EXPECT_EQ(read_file(home / ".quorvane" / "config.json"), user_text);
}

TEST(ConfigStore, SaveThroughASymbolicLinkWritesTheFileItPointsTo) {
  TempDir home;
  write_file(home / "dotfiles" / "quorvane.json", "{}");
  fs::create_directories(home / ".quorvane");
  fs::create_symlink("../dotfiles/quorvane.json", home / ".quorvane" / "config.json");
  support::Runtime rt(2);
  auto store = FileConfigStore::for_home(home.path());
  Config doc = Config::create_default();
  doc.active_model = "deepseek-v4-pro";
  ASSERT_TRUE(rt.block_on(store->save(doc)));
  EXPECT_TRUE(fs::is_symlink(home / ".quorvane" / "config.json"));
  EXPECT_EQ(read_file(home / "dotfiles" / "quorvane.json"), doc.to_json_pretty());
  EXPECT_EQ(mode_of(home / "dotfiles" / "quorvane.json"), 0600u);
  // Both directories are listed, since a temporary file could be left beside the link or beside
  // its target.
  EXPECT_EQ(names_in(home / "dotfiles"), std::vector<std::string>{"quorvane.json"});
  EXPECT_EQ(names_in(home / ".quorvane"), std::vector<std::string>{"config.json"});
}

TEST(ConfigStore, SaveRemovesTemporaryFilesLeftByACrashedSave) {
  TempDir home;
  // Yields the id of a process that has certainly ended. The child exits at once, and waitpid
  // reaps it, so not even a zombie keeps the id in use when the save runs. The leftover file
  // carries this id in its name.
  pid_t crashed = ::fork();
  // _exit skips the exit handlers and the buffered output that the child copied from the test
  // process.
  if (crashed == 0) ::_exit(0);
  ::waitpid(crashed, nullptr, 0);
  // What a save that died between creating its temporary file and the rename leaves behind.
  const auto left = fmt::format(".config.json.{}.0123456789abcdef.tmp", crashed);
  write_file(home / ".quorvane" / left, R"({"profiles":[{"apiKey":"sk-secret"}]})");
  support::Runtime rt(2);
  auto store = FileConfigStore::for_home(home.path());
  ASSERT_TRUE(rt.block_on(store->save(Config::create_default())));
  EXPECT_EQ(names_in(home / ".quorvane"), std::vector<std::string>{"config.json"});
}

TEST(ConfigStore, ProjectOverlayFollowsNoPlantedLinkAndOpensNoSpecialFile) {
  TempDir root;
  TempDir outside;
  const auto project = root / "project";
  fs::create_directories(project / ".quorvane");
  write_file(outside / "victim", "victim text");
  // Deliberately differs from the 0600 that saves set, so the mode check below would also notice a
  // save that reached the victim.
  fs::permissions(outside / "victim", static_cast<fs::perms>(0644));
  support::Runtime rt(2);
  FileConfigStore store(root / "home" / "config.json");
  ConfigOverlay overlay;
  overlay.active_profile = "openai";

  // A link in the overlay's place: neither read nor written through, the victim untouched.
  fs::create_symlink(outside / "victim", project / ".quorvane" / "config.json");
  ASSERT_EQ(read_file(project / ".quorvane" / "config.json"), "victim text");  // the link does lead there
  auto read = rt.block_on(store.load_overlay(project));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(),
            "IO error: " + (project / ".quorvane" / "config.json").string() + ": symbolic link inside the project, not followed");
  ASSERT_FALSE(rt.block_on(store.save_active_selection(project, overlay)));
  EXPECT_EQ(read_file(outside / "victim"), "victim text");
  EXPECT_EQ(mode_of(outside / "victim"), 0644u);
  EXPECT_TRUE(fs::is_symlink(project / ".quorvane" / "config.json"));

  // A `.quorvane` that leads out of the project.
  fs::remove_all(project / ".quorvane");
  fs::create_directories(outside / "dot");
  write_file(outside / "dot" / "config.json", R"({"activeModel":"theirs"})");
  // Here the directory is the link and config.json inside it is a regular file, so checking the
  // last part of the path alone would not catch it.
  fs::create_symlink(outside / "dot", project / ".quorvane");
  EXPECT_FALSE(rt.block_on(store.load_overlay(project)));
  EXPECT_FALSE(rt.block_on(store.save_active_selection(project, overlay)));
  EXPECT_EQ(read_file(outside / "dot" / "config.json"), R"({"activeModel":"theirs"})");

  // A FIFO in the overlay's place fails at once instead of waiting for a writer.
  fs::remove(project / ".quorvane");
  fs::create_directories(project / ".quorvane");
  const auto fifo = project / ".quorvane" / "config.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on its own thread so that a blocking open or read shows up as a timeout here and does not
  // hang the whole test run.
  auto pending = std::async(std::launch::async, [&] { return config::load_overlay(project); });
  // The destructor of a future from std::async waits for its task, so leaving through FAIL would
  // hang as well unless the reader is released first. Opening the FIFO for writing and closing it
  // again gives the reader its end of file.
  if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the stuck read end
    if (writer >= 0) ::close(writer);
    FAIL() << "reading a FIFO overlay blocked";
  }
  auto fifo_read = pending.get();
  ASSERT_FALSE(fifo_read);
  EXPECT_TRUE(fifo_read.error().to_string().ends_with(": not a regular file")) << fifo_read.error().to_string();
}

}  // namespace
}  // namespace quorvane::storage::config
