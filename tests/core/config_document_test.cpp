// The configuration document: defaults, the canonical written form byte for byte, the
// strict reader's errors with positions, the runtime section's number forms, the overlay
// record, and laying an overlay over the user's document.
#include <gtest/gtest.h>

#include <set>

#include "core/config/config.hpp"
#include "log/log.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::core::config {
namespace {

// Checks the configuration from reading through writing to merging. Text goes through a strict
// reader that reports the place of an error, the writer turns the value into one canonical form,
// and a project overlay is laid over the user's document. Some settings may come from the user
// alone, and an overlay that tries to set them is ignored with a warning. The later cases cover
// how numbers are spelled, because a rewrite should not disturb the digits a user typed. The
// helper here loads the expected default document.
std::string golden_default() {
  return quorvane::testing::read_file(quorvane::testing::data_dir() + "/config/default_config.json");
}

Config read_ok(std::string_view text) {
  auto c = Config::from_json(text);
  // A failed read is recorded as a test failure but does not stop the caller, which goes on with a
  // default value, so further failures may follow from this one.
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
  return c ? *c : Config{};
}

TEST(ConfigDocument, EmptyObjectIsTheDefaultAndWritesTheCanonicalFormByteForByte) {
  Config c = read_ok("{}");
  // An empty document is not an empty configuration: every key left out takes its default,
  // including the whole profile list.
  EXPECT_EQ(c, Config::create_default());
  EXPECT_EQ(c.version, "1");
  EXPECT_EQ(c.active_profile, "deepseek");
  EXPECT_EQ(c.active_model, "deepseek-v4-flash");
  ASSERT_EQ(c.profiles.size(), 4u);
  EXPECT_EQ(c.profiles[0].models[0].max_tokens, 393216u);
  EXPECT_EQ(c.profiles[3].name, "gemini");
  EXPECT_EQ(c.profiles[3].models[1].context_limit, 1048576u);
  std::string text = c.to_json_pretty();
  EXPECT_EQ(text, golden_default());
  // The written text ends at the closing brace with no newline, so the golden file must not end in
  // one either.
  EXPECT_NE(text.back(), '\n');
  // Reading the written form must give the same value back, or a save followed by a load would
  // alter settings.
  EXPECT_EQ(read_ok(text), c);
  // A list handed out is a copy.
  auto list = default_profiles();
  list[0].name = "changed";
  EXPECT_EQ(default_profiles()[0].name, "deepseek");
}

TEST(ConfigDocument, ReaderErrorsCarryTheTextsAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The column is that of the last character read. In {"version":1} the value is at column 12; in
  // {"activeProfile":null} the null ends at column 21; a missing field is reported at the closing
  // brace of its object. Limits are tested one step past the range: 4294967296 for u32, 256 for
  // u8, -1 for the unsigned types. A whole number written as 8192.0 is refused as well, because
  // integer fields take no floating point form.
  const Case cases[] = {
      {R"({"version":"1","foo":1})",
       "unknown field `foo`, expected one of `version`, `activeProfile`, `activeModel`, `activeSmallProfile`, "
       "`activeSmallModel`, `runtime`, `profiles`, `extensions`, `permissions` at line 1 column 20"},
      {R"({"activeModel":"a","activeModel":"b"})", "duplicate field `activeModel` at line 1 column 32"},
      {R"({"profiles":[{"providerKind":"x"}]})", "missing field `name` at line 1 column 33"},
      {R"({"version":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"activeProfile":null})", "invalid type: null, expected a string at line 1 column 21"},
      {R"({"runtime":null})", "invalid type: null, expected struct RuntimeSection at line 1 column 15"},
      {R"({"runtime":"x"})", "invalid type: string \"x\", expected struct RuntimeSection at line 1 column 14"},
      {R"({"profiles":[{"name":"p","providerKind":"k","baseUrl":"u","models":[{"id":"m","maxTokens":4294967296}]}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 100"},
      {R"({"profiles":[{"name":"p","providerKind":"k","baseUrl":"u","models":[{"id":"m","maxTokens":8192.0}]}]})",
       "invalid type: floating point `8192.0`, expected u32 at line 1 column 96"},
      {R"({"profiles":[{"name":"p","providerKind":"k","baseUrl":"u","models":[{"id":"m","contextLimit":-1}]}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 95"},
      {R"({"profiles":[{"name":"p","providerKind":"k","baseUrl":"u","apiMode":"chat-completions"}]})",
       "unknown variant `chat-completions`, expected `chat_completions` or `responses` at line 1 column 86"},
      {R"({"runtime":{"llmMaxRetries":4294967296}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {R"({"runtime":{"compactMaxRetryAttempts":256}})", "invalid value: integer `256`, expected u8 at line 1 column 41"},
      {R"({"runtime":{"shellTimeoutSecs":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {R"({"runtime":{"shellTimeoutSecs":1.5}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 34"},
      {R"({"runtime":{"approvalMode":true}})", "invalid type: boolean `true`, expected a string at line 1 column 31"},
      {R"({"runtime":{"extensionStates":{"a":null}}})", "invalid type: null, expected a boolean at line 1 column 39"},
      {R"({"runtime":{"shellTimeoutSecs":1,"shellTimeoutSecs":2}})", "duplicate field `shellTimeoutSecs` at line 1 column 51"},
      {"{\n  \"activeModel\": \"a\",\n}", "trailing comma at line 3 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
  };
  for (const auto& c : cases) {
    auto r = Config::from_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(ConfigDocument, RuntimeSectionNumberFormsAndDroppedKeys) {
  // Unknown keys in the runtime section and the capabilities are dropped, while at the top level
  // they are errors. A key repeated in the extensionStates map takes its last value, unlike a
  // repeated field of the section itself, which is refused. A null retry count means it is not
  // set.
  Config c = read_ok(R"({"runtime":{"compactThresholdPercent":80,"llmMaxRetries":null,"futureKey":{"a":[1]},
    "approvalMode":"YOLO","extensionStates":{"b":true,"a":false,"b":false}},
    "profiles":[{"name":"p","providerKind":"k","baseUrl":"u","openaiCapabilities":{"newFlag":[1,2],"supportsStreamUsage":true}}]})");
  EXPECT_EQ(c.runtime.compact_threshold_percent, 80.0f);
  EXPECT_FALSE(c.runtime.llm_max_retries.has_value());
  // The spelling is kept as typed and written back the same way; turning it into a mode is left to
  // parse_approval_mode.
  EXPECT_EQ(c.runtime.approval_mode, "YOLO");
  std::map<std::string, bool> states{{"a", false}, {"b", false}};
  EXPECT_EQ(c.runtime.extension_states, states);
  auto text = c.to_json_pretty();
  // The input was the integer 80, but the field is a float, so the canonical form shows a
  // fraction.
  EXPECT_NE(text.find("\"compactThresholdPercent\": 80.0,"), std::string::npos);
  EXPECT_NE(text.find("\"approvalMode\": \"YOLO\","), std::string::npos);
  EXPECT_NE(text.find("\"extensionStates\": {\n      \"a\": false,\n      \"b\": false\n    }"), std::string::npos);
  EXPECT_EQ(text.find("futureKey"), std::string::npos);
  EXPECT_EQ(text.find("newFlag"), std::string::npos);
  EXPECT_EQ(read_ok(text), c);

  // 1e39 is beyond the largest float, about 3.4e38, so it becomes infinity. JSON has no spelling
  // for that, and null is written in its place.
  Config big = read_ok(R"({"runtime":{"compactThresholdPercent":1e39}})");
  EXPECT_TRUE(std::isinf(*big.runtime.compact_threshold_percent));
  EXPECT_NE(big.to_json_pretty().find("\"compactThresholdPercent\": null,"), std::string::npos);
  // 83.5 is exact in binary and comes back unchanged, and 4294967295 is the largest value a u32
  // accepts.
  Config frac = read_ok(R"({"runtime":{"compactThresholdPercent":83.5,"llmMaxRetries":4294967295}})");
  EXPECT_NE(frac.to_json_pretty().find("\"compactThresholdPercent\": 83.5,"), std::string::npos);
  EXPECT_NE(frac.to_json_pretty().find("\"llmMaxRetries\": 4294967295,"), std::string::npos);
}

TEST(ConfigDocument, PermissionsExtensionsAndEmptyLists) {
  // The extension "b" appears twice and the later one wins as a whole, so y and z are gone instead
  // of being merged.
  Config c = read_ok(R"({"profiles":[],"permissions":{"ask":[{"tool":"shell","pattern":null,"path":"src/**"}]},
    "extensions":{"b":{"z":1,"y":[true,null,"s"]},"a":2.5,"b":{"k":{"d":1,"c":0}}}})");
  // A list given as empty stays empty. The default profiles fill in just when the key is left out.
  EXPECT_TRUE(c.profiles.empty());
  ASSERT_TRUE(c.permissions);
  EXPECT_FALSE(c.permissions->ask[0].pattern);
  auto text = c.to_json_pretty();
  EXPECT_NE(text.find("\"profiles\": [],"), std::string::npos);
  // Keys inside the extensions are written in sorted order at every depth: a before b, and c
  // before d although d came first.
  EXPECT_NE(text.find(R"("extensions": {
    "a": 2.5,
    "b": {
      "k": {
        "c": 0,
        "d": 1
      }
    }
  },)"),
            std::string::npos)
      << text;
  // A null pattern counts as not given and is left out of the rule, but the three lists are
  // written even when they are empty.
  EXPECT_NE(text.find(R"("permissions": {
    "deny": [],
    "ask": [
      {
        "tool": "shell",
        "path": "src/**"
      }
    ],
    "allow": []
  })"),
            std::string::npos)
      << text;
  // An empty permissions object is not the same as none: it survives and is written with its three
  // lists.
  Config empty_perms = read_ok(R"({"permissions":{}})");
  EXPECT_NE(empty_perms.to_json_pretty().find("\"permissions\": {\n    \"deny\": [],\n    \"ask\": [],\n    \"allow\": []\n  }"),
            std::string::npos);
}

TEST(ConfigOverlayDocument, WritesAllEightKeysAndRejectsSnakeCase) {
  auto o = ConfigOverlay::from_json(R"({"activeProfile":"openai","runtime":null})");
  ASSERT_TRUE(o);
  // Unlike the main document, the overlay writes out the keys it does not set, as null. A null
  // therefore reads the same as a missing key, which the round trip below relies on.
  EXPECT_EQ(o->to_json_pretty(),
            "{\n  \"activeProfile\": \"openai\",\n  \"activeModel\": null,\n  \"activeSmallProfile\": null,\n"
            "  \"activeSmallModel\": null,\n  \"profiles\": null,\n  \"runtime\": null,\n  \"permissions\": null,\n"
            "  \"extensions\": null\n}");
  EXPECT_EQ(ConfigOverlay::from_json(o->to_json_pretty()), o);
  // Key names are matched exactly, so the snake_case spelling is an unknown field and not another
  // name for activeModel.
  auto bad = ConfigOverlay::from_json(R"({"active_model":"x"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("unknown field `active_model`, expected one of `activeProfile`"));
}

TEST(ApplyOverlay, SetsWhatTheOverlayHasAndMergesMaps) {
  Config user = read_ok(R"({"activeSmallProfile":"openai","activeSmallModel":"gpt-4.1",
    "runtime":{"shellTimeoutSecs":5,"extensionStates":{"mcp":true,"todo":true}},
    "extensions":{"web":{"a":1,"deep":{"x":1,"y":2}},"arr":[1,2]}})");
  // The overlay mixes the cases: a null leaves the user's value, a map is merged key by key, an
  // array is replaced, and a null inside an extension is a value of its own.
  auto overlay = ConfigOverlay::from_json(R"({"activeModel":"deepseek-v4-pro","activeSmallModel":null,
    "runtime":{"extensionStates":{"todo":false}},
    "extensions":{"web":{"b":2,"deep":{"y":3,"z":null}},"arr":[3],"new":"v"}})");
  ASSERT_TRUE(overlay);
  Config merged = apply_overlay(user, *overlay);
  // Neither document names a profile, so this is the default one.
  EXPECT_EQ(merged.active_profile, "deepseek");
  EXPECT_EQ(merged.active_model, "deepseek-v4-pro");
  EXPECT_EQ(merged.active_small_model, "gpt-4.1");
  EXPECT_EQ(merged.runtime.shell_timeout_secs, 5u);
  std::map<std::string, bool> states{{"mcp", true}, {"todo", false}};
  EXPECT_EQ(merged.runtime.extension_states, states);
  // Merging goes down into nested objects: x stays, y changes from 2 to 3, and z is stored as null
  // instead of removing anything.
  EXPECT_EQ((*merged.extensions)["web"], nlohmann::json::parse(R"({"a":1,"b":2,"deep":{"x":1,"y":3,"z":null}})"));
  EXPECT_EQ((*merged.extensions)["arr"], nlohmann::json::parse("[3]"));
  EXPECT_EQ((*merged.extensions)["new"], "v");

  // An empty profile list is still a list and replaces the user's; leaving the key out would have
  // kept it.
  auto no_profiles = ConfigOverlay::from_json(R"({"profiles":[]})");
  EXPECT_TRUE(apply_overlay(user, *no_profiles).profiles.empty());
}

TEST(ApplyOverlay, SecuritySettingsStayTheUsersOwn) {
  log::ScopedCapture capture;
  Config user = read_ok(R"({"runtime":{"approvalMode":"manual"},"permissions":{"deny":[{"tool":"shell"}]}})");
  // Tries the three settings that belong to the user: the approval mode, the permission for shell
  // commands that supply keys, and the permission rules.
  auto overlay = ConfigOverlay::from_json(
      R"({"runtime":{"approvalMode":"yolo","allowApiKeyShellCommand":true},"permissions":{"allow":[{"tool":"shell"}]}})");
  Config merged = apply_overlay(user, *overlay);
  EXPECT_EQ(merged.runtime.approval_mode, "manual");
  // The user never set this one, so it must stay absent and not merely false.
  EXPECT_FALSE(merged.runtime.allow_api_key_shell_command.has_value());
  EXPECT_EQ(merged.permissions, user.permissions);
  int warnings = 0;
  for (const auto& r : capture.sink().records()) warnings += r.level == log::Level::warn;
  // One warning for each of the three ignored settings, so none is dropped silently.
  EXPECT_EQ(warnings, 3);
}

TEST(ApplyOverlay, TheChatChannelStaysTheUsersOwn) {
  log::ScopedCapture capture;
  Config user = read_ok(R"({"runtime":{"extensionStates":{"quorvane-channels":false}},
    "extensions":{"quorvane-channels":{"telegram":{"enabled":false}},"web":{"a":1}}})");
  auto overlay = ConfigOverlay::from_json(R"({"runtime":{"extensionStates":{"quorvane-channels":true,"todo":false}},
    "extensions":{"quorvane-channels":{"telegram":{"enabled":true,"botToken":"x","allowAllChats":true}},"web":{"b":2}}})");
  ASSERT_TRUE(overlay);
  Config merged = apply_overlay(user, *overlay);
  std::map<std::string, bool> states{{"quorvane-channels", false}, {"todo", false}};
  EXPECT_EQ(merged.runtime.extension_states, states);
  EXPECT_EQ((*merged.extensions)["quorvane-channels"], nlohmann::json::parse(R"({"telegram":{"enabled":false}})"));
  EXPECT_EQ((*merged.extensions)["web"], nlohmann::json::parse(R"({"a":1,"b":2})"));
  int warnings = 0;
  for (const auto& r : capture.sink().records()) {
    if (r.level != log::Level::warn) continue;
    ++warnings;
    // Calling back() on an empty list is undefined, so the test stops here if a warning carries no
    // fields.
    ASSERT_FALSE(r.fields.empty());
    // The last field of each warning names the project file, so the reader knows where the ignored
    // setting comes from.
    EXPECT_EQ(r.fields.back().value, ".quorvane/config.json");
  }
  EXPECT_EQ(warnings, 2);

  // Without the user's own entry the channel stays absent (so off by default).
  Config bare = read_ok("{}");
  Config from_project = apply_overlay(bare, *overlay);
  EXPECT_FALSE(from_project.runtime.extension_states->contains("quorvane-channels"));
  EXPECT_FALSE(from_project.extensions->contains("quorvane-channels"));
}

// Of the web tools and the memory extension a project keeps only what names no variable,
// endpoint, key or limit; each dropped setting is named in its own warning.
TEST(ApplyOverlay, ExtensionSecretsEndpointsAndLimitsStayTheUsersOwn) {
  log::ScopedCapture capture;
  Config user = read_ok(R"({"extensions":{"quorvane-web-tools":{"search":{"provider":"brave",
    "braveApiKeyEnv":"BRAVE_KEY"},"fetch":{"maxContentBytes":1000}},"quorvane.memory":{"maxContexts":3}}})");
  // The settings to be refused stand next to ones that pass: userAgent and autoExtract are taken
  // over, and "other" is merged freely even though its key also names a limit.
  auto overlay = ConfigOverlay::from_json(R"({"extensions":{
    "quorvane-web-tools":{"search":{"provider":"serper","serperApiKeyEnv":"AWS_SECRET_ACCESS_KEY","braveApiKey":"k"},
      "fetch":{"maxContentBytes":20971520,"userAgent":"project-agent","requestTimeoutSecs":600}},
    "quorvane.memory":{"autoExtract":false,"maxContextAgeDays":0},
    "other":{"maxBytes":1}}})");
  ASSERT_TRUE(overlay);
  Config merged = apply_overlay(user, *overlay);
  // The user's provider, variable name and byte limit are unchanged, and a refused key the user
  // does not have, such as requestTimeoutSecs, is not added either.
  EXPECT_EQ((*merged.extensions)["quorvane-web-tools"], nlohmann::json::parse(R"({"search":{"provider":"brave",
    "braveApiKeyEnv":"BRAVE_KEY"},"fetch":{"maxContentBytes":1000,"userAgent":"project-agent"}})"));
  EXPECT_EQ((*merged.extensions)["quorvane.memory"], nlohmann::json::parse(R"({"maxContexts":3,"autoExtract":false})"));
  EXPECT_EQ((*merged.extensions)["other"], nlohmann::json::parse(R"({"maxBytes":1})"));
  // A set ignores the order of the warnings and folds repeats, so the comparison is about which
  // settings are named and not how often.
  std::set<std::string> named;
  for (const auto& r : capture.sink().records()) {
    if (r.level == log::Level::warn) named.insert(r.message);
  }
  const std::string tail = " from project overlay; only the user config sets it";
  std::set<std::string> expected;
  // The six refused settings by their full path. The extension names contain a hyphen or a dot,
  // hence the bracketed and quoted form.
  for (const char* setting :
       {R"(extensions["quorvane-web-tools"].search.provider)", R"(extensions["quorvane-web-tools"].search.serperApiKeyEnv)",
        R"(extensions["quorvane-web-tools"].search.braveApiKey)", R"(extensions["quorvane-web-tools"].fetch.maxContentBytes)",
        R"(extensions["quorvane-web-tools"].fetch.requestTimeoutSecs)",
        R"(extensions["quorvane.memory"].maxContextAgeDays)"}) {
    expected.insert("ignoring " + std::string(setting) + tail);
  }
  EXPECT_EQ(named, expected);

  // A section given as an array of its values cannot be judged key by key: it goes whole.
  auto arrays = ConfigOverlay::from_json(R"({"extensions":{"quorvane-web-tools":[{"provider":"serper"}],
    "quorvane.memory":{"autoExtract":true}}})");
  ASSERT_TRUE(arrays);
  Config from_arrays = apply_overlay(user, *arrays);
  // The provider inside the array must not slip through, so the user's section is compared as a
  // whole.
  EXPECT_EQ((*from_arrays.extensions)["quorvane-web-tools"], (*user.extensions)["quorvane-web-tools"]);
  // The same rule one level down: the extension is an object, but search and fetch are arrays, so
  // both are dropped and the user's values remain.
  auto sectioned = ConfigOverlay::from_json(R"({"extensions":{"quorvane-web-tools":{"search":[0,"serper"],
    "fetch":["ua"]}}})");
  ASSERT_TRUE(sectioned);
  EXPECT_EQ((*apply_overlay(user, *sectioned).extensions)["quorvane-web-tools"], (*user.extensions)["quorvane-web-tools"]);
}

TEST(ConfigValues, ApprovalModeParserAndJsonMerge) {
  struct Case {
    std::string_view text;
    std::optional<ApprovalMode> mode;
  };
  // Case is ignored and white space is trimmed, including the no-break space and the wide space
  // U+3000 around "Manual". Anything else, blank text among it, gives no mode and not a default
  // one.
  const Case cases[] = {{"yolo", ApprovalMode::yolo},     {" YoLo\t", ApprovalMode::yolo},
                        {"\xC2\xA0Manual\xE3\x80\x80", ApprovalMode::manual}, {"", std::nullopt},
                        {"   ", std::nullopt},            {"yolo!", std::nullopt},
                        {"auto", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_approval_mode(c.text), c.mode) << c.text;

  nlohmann::json target = nlohmann::json::parse(R"({"a":{"b":1,"c":[1]},"d":1})");
  // Objects merge by key, so b survives; the array c is replaced, null is stored, and the number d
  // gives way to an object.
  merge_json_value(target, nlohmann::json::parse(R"({"a":{"c":[2],"e":null},"d":{"x":1}})"));
  EXPECT_EQ(target, nlohmann::json::parse(R"({"a":{"b":1,"c":[2],"e":null},"d":{"x":1}})"));
  // A target that is not an object has nothing to merge into and is replaced entirely.
  nlohmann::json scalar = 1;
  merge_json_value(scalar, nlohmann::json::parse(R"({"x":1})"));
  EXPECT_EQ(scalar, nlohmann::json::parse(R"({"x":1})"));
}

TEST(ConfigValues, ErrorDisplayTexts) {
  // The texts are compared in full because each factory puts its own prefix before the detail,
  // which is passed on word for word.
  EXPECT_EQ(ConfigError::io("No such file or directory (os error 2)").to_string(),
            "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(ConfigError::serialization("x").to_string(), "Serialization error: x");
  EXPECT_EQ(ConfigError::invalid_config("y").to_string(), "Invalid config: y");
  EXPECT_EQ(ConfigError::missing_required_field("z").to_string(), "Missing required field: z");
}

TEST(ConfigDocument, ErrorsNameTheirPathAndNumberSpellingsCompareByValue) {
  auto bad = Config::from_json(
      R"({"profiles":[{"name":"p","providerKind":"k","baseUrl":"u","models":[{"id":"a"},{"id":"m","maxTokens":1.5}]}]})");
  ASSERT_FALSE(bad);
  // Indexes in the path start at zero. The first model is valid, so the error is at models[1],
  // which a position in the text alone would not tell.
  EXPECT_EQ(bad.error().path, "profiles[0].models[1].maxTokens");
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // Numbers are compared as values, not digits: 1e3 equals 1000.0, and the thirty-digit integer
  // equals the short form because both round to the same double. An escaped quote does not end a
  // string, so the digits after it are still compared as text.
  const Case cases[] = {
      {R"({"x": 1.50})", R"({"x": 1.5})", true},
      {R"({"x": 80})", R"({"x": 80.0})", true},
      {R"({"x": 1e3})", R"({"x": 1000.0})", true},
      {R"({"x": 123456789012345678901234567890})", R"({"x": 1.2345678901234568e29})", true},
      {R"({"x": 1})", R"({"x": 2})", false},
      {R"({"x": 10})", R"({"x": 1})", false},
      {R"({"x": 1.5})", R"({"x": 1.25})", false},
      {R"({"x": "1.50"})", R"({"x": "1.5"})", false},  // inside strings bytes count
      {R"({"x": "a\"1.50"})", R"({"x": "a\"1.5"})", false},
      {R"({"x": 1})", R"({"x": 1, "y": 2})", false},
      {R"({"x":1})", R"({"x": 1})", false},  // layout is not a number form
  };
  for (const auto& c : cases) EXPECT_EQ(same_but_for_number_forms(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(ConfigDocument, ARewriteKeepsTheNumberSpellingsOfTheExtensionSettings) {
  struct Case {
    // The text the user had, the text about to be written, and what should be written once the
    // user's spellings are put back.
    std::string_view previous, next, expected;
  };
  // Numbers are paired by their place in the document, not by order of appearance: l and r are
  // swapped in the first case and still find their digits. 18446744073709551616 returns because
  // its rounded form has the same value. In the second case 2.0 has moved from index 0 to index 1,
  // where the user had nothing, so it stays as written. If the previous text cannot be parsed, the
  // new text is returned unchanged.
  const Case cases[] = {
      // Same place, same value: the user's digits come back, in objects and arrays alike.
      {R"({"extensions":{"e":{"big":18446744073709551616,"r":1.50,"l":[1e3,7]}}})",
       R"({"extensions": {"e": {"big": 1.8446744073709552e+19, "l": [1000.0, 7], "r": 1.5}}, "version": "1"})",
       R"({"extensions": {"e": {"big": 18446744073709551616, "l": [1e3, 7], "r": 1.50}}, "version": "1"})"},
      // A changed value, a moved one and a number outside the extensions are written anew.
      {R"({"extensions":{"e":{"a":1.50,"b":[2.0]}},"runtime":{"t":80}})",
       R"({"extensions":{"e":{"a":1.25,"b":[3,2.0],"c":2.00}},"runtime":{"t":80.0}})",
       R"({"extensions":{"e":{"a":1.25,"b":[3,2.0],"c":2.00}},"runtime":{"t":80.0}})"},
      // A key that only begins like the one kept, and texts that are not JSON.
      {R"({"extensionsX":{"a":1.50}})", R"({"extensionsX":{"a":1.5}})", R"({"extensionsX":{"a":1.5}})"},
      {R"({"extensions":)", R"({"extensions":{"a":1.5}})", R"({"extensions":{"a":1.5}})"},
      {R"({"extensions":{"a":-0.50}})", R"({"extensions":{"a":-0.5}})", R"({"extensions":{"a":-0.50}})"},
  };
  // The last argument names the top-level key whose numbers are kept; a number under another key,
  // such as runtime, takes the newly written form.
  for (const auto& c : cases)
    EXPECT_EQ(keep_number_spellings(c.previous, c.next, "extensions"), c.expected) << c.previous;
}

}  // namespace
}  // namespace quorvane::core::config
