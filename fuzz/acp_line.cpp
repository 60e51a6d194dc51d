// Fuzz harness of the ACP agent's reading of one editor line: a line is nothing, one error
// reply, a request, a notification or the editor's response to the agent; a request's id is
// one JSON-RPC allows, and the message it was read from, written again, reads back the same.
// The fields the handlers read from it hold too: a session id that passes the check can name
// no path outside its directory, and prompt blocks give a text with something in it or an
// "Invalid params" error.
#include <string>

#include "core/json/nlohmann.hpp"
#include "core/keys.hpp"
#include "fuzz_check.hpp"
#include "acp/connection.hpp"
#include "acp/prompt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  using acp::IncomingMessage;
  std::string_view line = fuzz::as_text(data, size);
  IncomingMessage message = acp::read_incoming_message(line);
  switch (message.kind) {
    case IncomingMessage::Kind::Nothing: return 0;
    case IncomingMessage::Kind::Reply:
      fuzz::require(message.error.code == acp::kParseError || message.error.code == acp::kInvalidRequest,
                    "a line refused before its method is neither a parse error nor an invalid request", line);
      fuzz::require(message.id.is_null() || message.id.is_string() || message.id.is_number_integer(),
                    "an error reply carries an id JSON-RPC does not allow", line);
      return 0;
    case IncomingMessage::Kind::Response:
      // The editor's answer to one of the agent's requests: kept whole, under the id it names.
      fuzz::require(message.params.is_object() && !message.params.contains("method"),
                    "a response is kept otherwise than as the whole message", line);
      fuzz::require(message.id == message.params.value("id", nlohmann::json(nullptr)),
                    "a response is filed under another id", line);
      return 0;
    case IncomingMessage::Kind::Request:
    case IncomingMessage::Kind::Notification: break;
  }
  const bool request = message.kind == IncomingMessage::Kind::Request;
  fuzz::require(!request || message.id.is_null() || message.id.is_string() || message.id.is_number_integer(),
                "a request carries an id JSON-RPC does not allow", line);
  fuzz::require(!message.params.is_null(), "params read as null", line);

  nlohmann::json again = {{"jsonrpc", "2.0"}, {"method", message.method}, {"params", message.params}};
  if (request) again["id"] = message.id;
  const std::string written = again.dump();
  IncomingMessage reread = acp::read_incoming_message(written);
  fuzz::require(reread.kind == message.kind && reread.method == message.method && reread.params == message.params &&
                    reread.id == message.id,
                "a message written again reads back otherwise", line, written);

  if (!message.params.is_object()) return 0;
  if (auto id = message.params.find("sessionId"); id != message.params.end() && id->is_string()) {
    const std::string& text = id->get_ref<const std::string&>();
    if (core::validate_session_id(text)) {
      fuzz::require(text.find('/') == std::string::npos && text.find('\0') == std::string::npos &&
                        text.find("..") == std::string::npos && text.find('\\') == std::string::npos,
                    "a session id that can leave its directory passes the check", text);
    }
  }
  if (auto blocks = message.params.find("prompt"); blocks != message.params.end()) {
    auto text = acp::prompt_text_from_blocks(*blocks);
    if (text) {
      fuzz::require(!text->empty(), "prompt blocks gave an empty prompt", line);
    } else {
      fuzz::require(text.error().code == acp::kInvalidParams, "prompt blocks refused otherwise than Invalid params",
                    line, text.error().message);
    }
  }
  return 0;
}
