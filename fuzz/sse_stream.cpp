// Fuzz harness of the streamed-reply decoder: a reply body runs through the stream reader
// and one provider's event decoder twice, once whole and once cut into chunks at arbitrary
// points (inside characters and lines too); the events and the result must be the same.
//
// Input: byte 0 picks the provider decoder and whether the body ends where the connection
// closes; byte 1 seeds the chunk lengths; the rest is the body.
#include <memory>
#include <string>
#include <vector>

#include "ai/anthropic.hpp"
#include "ai/event_sink.hpp"
#include "ai/google.hpp"
#include "ai/openai.hpp"
#include "ai/request_driver.hpp"
#include "core/json/nlohmann.hpp"
#include "fuzz_check.hpp"

namespace quorvane::fuzz {
namespace {

using ai::EventSink;

ai::ReplyReaderFactory reader_for(unsigned provider) {
  switch (provider % 4) {
    case 0: return ai::openai_reply_reader(ai::OpenAiApiMode::chat_completions);
    case 1: return ai::openai_reply_reader(ai::OpenAiApiMode::responses);
    case 2: {
      auto state = std::make_shared<ai::AnthropicStreamState>();
      return ai::sse_reply_reader(
          [state](std::string_view name, const nlohmann::json& data, EventSink& sink) {
            return ai::decode_anthropic_event(*state, name, data, sink);
          },
          true);
    }
    default: {
      auto state = std::make_shared<ai::GoogleStreamState>();
      return ai::sse_reply_reader(
          [state](std::string_view, const nlohmann::json& data, EventSink& sink) {
            return ai::parse_google_chunk(*state, data, sink);
          },
          false);
    }
  }
}

// Every event and the result of one read, as text.
std::string run(unsigned mode, std::string_view body, const std::vector<std::size_t>& cuts) {
  auto [sender, receiver] = ai::make_event_queue();
  EventSink sink(sender);
  ai::ResponseHead head{200, "https://models.example/v1/stream?key=secret", "text/event-stream", std::nullopt,
                        (mode & 4u) != 0};
  auto reader = reader_for(mode)(head, sink);
  std::size_t at = 0;
  bool going = true;
  for (std::size_t len : cuts) {
    if (!going || at >= body.size()) break;
    going = reader->on_chunk(body.substr(at, len));
    at += len;
  }
  if (going && at < body.size()) reader->on_chunk(body.substr(at));
  auto result = reader->finish();
  std::string out;
  while (auto event = receiver.try_recv()) {
    out += event->debug_string();
    out += '\n';
  }
  out += result ? std::string("ok") : "error: " + result.error().to_string();
  return out;
}

}  // namespace
}  // namespace quorvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::fuzz;
  if (size < 2) return 0;
  unsigned mode = data[0];
  std::uint32_t seed = data[1] * 2654435761u + 1;
  std::string_view body = as_text(data + 2, size - 2);

  std::vector<std::size_t> cuts;
  for (std::size_t total = 0; total < body.size();) {
    seed = seed * 1103515245u + 12345u;
    // Mostly short chunks, so that characters and lines are cut; now and then a long one.
    std::size_t len = (seed >> 16) % 8 == 0 ? 1 + (seed >> 8) % 700 : 1 + (seed >> 20) % 7;
    cuts.push_back(len);
    total += len;
  }
  std::string whole = run(mode, body, {body.size()});
  std::string chunked = run(mode, body, cuts);
  require(whole == chunked, "events or result depend on how the body is chunked", whole, chunked);
  return 0;
}
