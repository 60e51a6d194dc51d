// The environment variables a configuration names as secret sources, which child processes
// must not inherit.
#include <gtest/gtest.h>

#include "core/config/env_refs.hpp"

namespace quorvane::core::config {
namespace {

// Runs one JSON configuration through Config::from_json and checks the exact list that
// referenced_env_vars returns for it. Profiles and extension settings share the document, so the
// test also covers how names from both places are merged.
TEST(ConfigEnvRefs, KeyReferencesBareNamesDefaultsAndExtensionSettings) {
  // A profile key counts when it has the env: prefix, with blanks around it ignored, or is a bare
  // name such as MY_BARE_KEY. The literal key and the ! command add nothing, nor does the setting
  // value A=B.
  auto config = Config::from_json(R"({
    "profiles": [
      {"name":"router","providerKind":"openai","baseUrl":"https://r.example","apiKey":" env:OPENROUTER_API_KEY ","models":[]},
      {"name":"bare","providerKind":"openai","baseUrl":"https://b.example","apiKey":"MY_BARE_KEY","models":[]},
      {"name":"literal","providerKind":"openai","baseUrl":"https://l.example","apiKey":"sk-literal","models":[]},
      {"name":"cmd","providerKind":"openai","baseUrl":"https://c.example","apiKey":"!pass show key","models":[]},
      {"name":"claude","providerKind":"anthropic","baseUrl":"https://a.example","models":[]}
    ],
    "extensions": {
      "quorvane-web-tools": {"search": {"braveApiKeyEnv": "BRAVE_KEY", "serperApiKeyEnv": "env:SERPER_KEY",
                                        "braveApiKey": "literal-not-a-name"}},
      "quorvane-channels": {"telegram": [{"botToken": "env:TG_TOKEN", "botTokenEnv": null}]},
      "other": {"note": "mentions env: nothing", "badEnv": "A=B", "Env": "NOT_A_SETTING_NAME"}
    }
  })");
  ASSERT_TRUE(config) << config.error().to_string();
  // Order is part of the check: the names come out sorted. ANTHROPIC_API_KEY stems from the
  // anthropic profile, which has no apiKey.
  EXPECT_EQ(referenced_env_vars(*config),
            (std::vector<std::string>{"ANTHROPIC_API_KEY", "BRAVE_KEY", "MY_BARE_KEY", "OPENROUTER_API_KEY", "SERPER_KEY",
                                      "TG_TOKEN"}));
}

}  // namespace
}  // namespace quorvane::core::config
