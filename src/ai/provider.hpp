// The model provider interface: every part of the agent that talks to a language model hands
// a provider-neutral conversation and the tool definitions to an `LlmProvider` and reads back
// a stream of `LlmEvent`s from an unbounded queue. The factory turns one resolved model
// selection into a provider (OpenAI-compatible, Anthropic or Google). Consumers read the
// receiver with `co_await receiver.recv()` on the runtime; nullopt is the end of the stream.
#pragma once

#include "core/config/resolve.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai/llm_error.hpp"
#include "core/llm/message.hpp"
#include "core/tool_result.hpp"
#include "support/async/queue.hpp"

namespace quorvane::ai {

/// One item of a provider stream.
struct LlmEvent {
  /// The next piece of the answer's visible text.
  struct TextDelta {
    std::string text;
    bool operator==(const TextDelta&) const = default;
  };
  /// The next piece of the model's reasoning text.
  struct ThinkingDelta {
    std::string text;
    bool operator==(const ThinkingDelta&) const = default;
  };
  /// The model starts a tool call; `arguments` is the argument text that came with the start.
  struct ToolCallStart {
    std::string call_id;
    std::string name;
    std::string arguments;
    bool operator==(const ToolCallStart&) const = default;
  };
  /// The next piece of a started call's argument text.
  struct ToolCallDelta {
    std::string call_id;
    std::string arguments_delta;
    bool operator==(const ToolCallDelta&) const = default;
  };
  /// The model finished; the provider's stop reason as written, or "stop".
  struct Stop {
    std::string reason;
    bool operator==(const Stop&) const = default;
  };
  /// The request failed, or the provider reported an error inside its stream.
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };

  std::variant<TextDelta, ThinkingDelta, ToolCallStart, ToolCallDelta, Stop, Error> value;

  /// The alternative `T` when this event holds one, else nullptr.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  /// Whether this event holds the alternative `T`.
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  /// A one-line structural form ("TextDelta(\"hi\")"), for tests and debug logs.
  std::string debug_string() const;

  bool operator==(const LlmEvent&) const = default;
};

/// The sending end of one request's event queue.
using LlmEventSender = support::UnboundedSender<LlmEvent>;
/// The receiving end of one request's event queue; dropping it stops the request.
using LlmEventReceiver = support::Receiver<LlmEvent>;

/// A new event queue: its sending and its receiving end.
inline std::pair<LlmEventSender, LlmEventReceiver> make_event_queue() {
  return support::unbounded_queue<LlmEvent>();
}

/// The limits of a provider's model.
struct ModelLimits {
  /// The context window in tokens.
  std::uint64_t context_limit = 0;
  /// The output-token limit of one request.
  std::uint64_t max_tokens = 0;
  bool operator==(const ModelLimits&) const = default;
};

/// Everything a provider is built from: one resolved model selection of the configuration.
using ProviderSettings = core::config::ResolvedModel;
/// The wire protocol of an OpenAI-compatible provider.
using OpenAiApiMode = core::config::ApiMode;
using core::config::PromptCacheRetention;
using core::config::ThinkingLevel;

/// A language-model provider; immutable and shared between threads.
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  /// Starts one streaming request and returns its event receiver at once (no network work
  /// happens here). Every failure of the request arrives as an `Error` event; the stream
  /// ends with one `Stop` or one `Error`, then the end of the queue. Dropping the receiver
  /// stops the request.
  virtual std::expected<LlmEventReceiver, LlmError> stream(std::vector<core::llm::LlmMessage> messages,
                                                           std::vector<core::ToolDefinition> tools) = 0;

  /// `stream` with a tool list the caller keeps and shares (none: no tools). A provider that
  /// only reads the list takes it as it is, without a copy per request; by default a copy
  /// goes to `stream`.
  virtual std::expected<LlmEventReceiver, LlmError> stream_shared(
      std::vector<core::llm::LlmMessage> messages, std::shared_ptr<const std::vector<core::ToolDefinition>> tools) {
    return stream(std::move(messages), tools ? *tools : std::vector<core::ToolDefinition>{});
  }

  /// The limits of the provider's model.
  virtual ModelLimits model() const = 0;
};

/// Builds providers from resolved model selections; the live configuration holder uses it
/// at start-up and on every configuration change.
class LlmProviderFactory {
 public:
  virtual ~LlmProviderFactory() = default;
  /// A provider for `settings` (read, not kept), or the HTTP client's creation failure.
  virtual std::expected<std::shared_ptr<LlmProvider>, LlmError> build(const ProviderSettings& settings) const = 0;
};

/// The factory that builds the real providers: "anthropic" gives the Anthropic provider,
/// "google_genai" and "gemini" the Google provider, every other kind the OpenAI-compatible one.
class DefaultLlmProviderFactory final : public LlmProviderFactory {
 public:
  std::expected<std::shared_ptr<LlmProvider>, LlmError> build(const ProviderSettings& settings) const override;
};

/// What `DefaultLlmProviderFactory::build` does, as a plain function.
std::expected<std::shared_ptr<LlmProvider>, LlmError> build_llm_provider(const ProviderSettings& settings);

}  // namespace quorvane::ai
