// The Telegram channel extension ("quorvane-channels"): one Telegram bot connected to the
// agent. A long-poll task reads the bot's new messages, lets through the chats the
// configuration allows, answers "/start" and "/help" itself, and runs every other text
// message as a turn of a session kept per chat; the turn's answer goes back into the chat,
// split into pieces of at most `maxReplyChars` characters (and of what Telegram takes).
// The messages of one chat are handled one after another; chats go on beside each other, so
// a turn that waits for an approval on the workstation holds back only its own chat, which
// is told so.
//
// The bot token lives in the configuration or in an environment variable; it appears in the
// request URL only, never in a log line, an error text or a chat reply.
//
// Layout of this directory: `config.cpp` (configuration record, token resolution),
// `bot_api.cpp` (the Bot API client over libcurl), `poll.cpp` (the poll task and the reply
// sender), `extension.cpp` (the extension object).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

namespace quorvane::extensions {
class Extension;
struct BuiltinDescriptor;
}

namespace quorvane::ext::channels {

/// The extension's id.
inline constexpr std::string_view kExtensionId = "quorvane-channels";

/// How long one message's turn may run before it is aborted and the chat is told so; the
/// same limit `exec` gives a run by default.
inline constexpr std::chrono::seconds kTurnTimeout{600};

/// The built-in extension object.
std::shared_ptr<extensions::Extension> create_channels_extension();
/// What the extension says about itself (id, default, capabilities, tools, constructor).
const extensions::BuiltinDescriptor& descriptor();

}  // namespace quorvane::ext::channels
