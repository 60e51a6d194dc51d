// The channel's configuration record, read strictly (unknown keys fail), and the
// resolution of the bot token from the configuration or the environment.
#include <cstdlib>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"
#include "ext/channels/internal.hpp"
#include "extensions/read_config.hpp"

namespace quorvane::core::json {

// Turns the extension's JSON configuration into typed records and finds the bot token they point
// to. The two specialisations map JSON keys to struct members, and load_channels_config reads
// through them, turning a failure into an ExtensionError. resolve_bot_token then works on a loaded
// record, handing both ways of naming a variable to read_variable.
template <>
struct Record<ext::channels::TelegramChannelConfig> {
  using T = ext::channels::TelegramChannelConfig;
  static constexpr std::string_view name = "TelegramChannelConfig";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled, defaulted), field("botToken", &T::bot_token),
      field("botTokenEnv", &T::bot_token_env), field("allowedChatIds", &T::allowed_chat_ids, defaulted),
      field("allowAllChats", &T::allow_all_chats, defaulted),
      field("registerCommands", &T::register_commands, defaulted), field("streaming", &T::streaming, defaulted),
      field("workingDir", &T::working_dir), field("requestTimeoutSecs", &T::request_timeout_secs, defaulted),
      field("pollTimeoutSecs", &T::poll_timeout_secs, defaulted),
      field("maxReplyChars", &T::max_reply_chars, defaulted));
};

template <>
struct Record<ext::channels::ChannelsConfig> {
  using T = ext::channels::ChannelsConfig;
  static constexpr std::string_view name = "ChannelsConfig";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(field("telegram", &T::telegram, defaulted));
};

}  // namespace quorvane::core::json

namespace quorvane::ext::channels {

namespace {

constexpr std::string_view kEnvPrefix = "env:";

core::ExtensionError internal(std::string text) { return core::ExtensionError::internal(std::move(text)); }

// The value of the variable `name` (trimmed, one "env:" removed), exactly as stored.
ExtResult<std::string> read_variable(std::string_view name) {
  std::string_view trimmed = base::trim_white_space(name);
  // resolve_bot_token has already cut one prefix from an inline token, so "env:env:NAME" there
  // still ends up as NAME, while a botTokenEnv of "env:NAME" loses its only prefix here.
  if (trimmed.starts_with(kEnvPrefix)) trimmed.remove_prefix(kEnvPrefix.size());
  std::string key(trimmed);
  const char* value = key.empty() ? nullptr : std::getenv(key.c_str());
  // An empty name, an unset variable and a value that is not UTF-8 all end in the same error,
  // which quotes the name and never the value.
  if (value == nullptr || !base::utf8_valid(value)) {
    return std::unexpected(internal("missing telegram token environment variable: " + key));
  }
  return std::string(value);
}

}  // namespace

ExtResult<ChannelsConfig> load_channels_config(const nlohmann::json& value) {
  // Anything but an object is refused before the record reader runs; an array, for example, gives
  // "invalid type: array, expected struct ChannelsConfig".
  if (!value.is_object()) {
    return std::unexpected(internal(std::string("invalid channels config: invalid type: ") + value.type_name() +
                                    ", expected struct ChannelsConfig"));
  }
  auto read = extensions::read_config<ChannelsConfig>(value);
  if (!read) return std::unexpected(internal("invalid channels config: " + read.error()));
  return std::move(*read);
}

// The inline token wins over botTokenEnv. A blank one counts as absent and falls through, but an
// "env:" reference whose variable is missing is an error and does not fall back.
ExtResult<std::string> resolve_bot_token(const TelegramChannelConfig& config) {
  if (config.bot_token) {
    std::string_view token = base::trim_white_space(*config.bot_token);
    if (!token.empty()) {
      if (token.size() >= kEnvPrefix.size() && token.starts_with(kEnvPrefix)) {
        return read_variable(token.substr(kEnvPrefix.size()));
      }
      return std::string(token);
    }
  }
  if (config.bot_token_env && !base::is_blank(*config.bot_token_env)) return read_variable(*config.bot_token_env);
  // No token configured is a success with an empty string, so callers must test for empty as well
  // as for an error.
  return std::string();
}

}  // namespace quorvane::ext::channels
