// The model routes: the models the configuration offers, the main and small model in use,
// and a short test request to either provider. They only read.
#include "http/routes/models.hpp"

#include <fmt/format.h>

#include "ai/provider.hpp"
#include "core/json/json.hpp"
#include "http/body.hpp"
#include "http/errors.hpp"
#include "http/routes/routes.hpp"
#include "server/api/model_service.hpp"
#include "support/async/cancel.hpp"

namespace quorvane::http::routes::model_view {

struct ModelSummary {
  std::string profile_name;
  std::string model_id;
  std::string provider_kind;
};
// The list is wrapped in an object, so the reply is {"models": [...]} and not a bare array.
struct ModelList {
  std::vector<ModelSummary> models;
};

}  // namespace quorvane::http::routes::model_view

namespace mv = quorvane::http::routes::model_view;

template <>
struct quorvane::core::json::Record<mv::ModelSummary> {
  static constexpr std::string_view name = "ModelSummary";
  static constexpr auto fields = std::make_tuple(json::field("profileName", &mv::ModelSummary::profile_name),
                                                 json::field("modelId", &mv::ModelSummary::model_id),
                                                 json::field("providerKind", &mv::ModelSummary::provider_kind));
};
template <>
struct quorvane::core::json::Record<mv::ModelList> {
  // This name differs from the C++ type's name, so renaming the struct does not call for changing
  // it.
  static constexpr std::string_view name = "ModelListResponse";
  static constexpr auto fields = std::make_tuple(json::field("models", &mv::ModelList::models));
};
template <>
struct quorvane::core::json::Record<quorvane::http::routes::ModelTestResult> {
  static constexpr std::string_view name = "ModelTestResult";
  static constexpr auto fields =
      std::make_tuple(json::field("success", &quorvane::http::routes::ModelTestResult::success),
                      json::field("message", &quorvane::http::routes::ModelTestResult::message));
};

namespace quorvane::http::routes {

// The provider is taken by value so that the coroutine's own share keeps it alive across every
// suspension, even if the caller drops its copy.
support::Awaitable<ModelTestResult> test_provider(std::shared_ptr<ai::LlmProvider> provider,
                                                  std::chrono::steady_clock::duration timeout) {
  const auto start = std::chrono::steady_clock::now();
  // One deadline covers the whole stream, so a provider that trickles events cannot extend the
  // test. With 60 seconds allowed and events arriving at 20 and 40 seconds, the third wait gets
  // only the last 20.
  const auto deadline = start + timeout;
  std::vector<core::llm::LlmMessage> conversation{core::llm::LlmMessage::text(core::llm::LlmRole::User, "Hi")};
  auto stream = provider->stream(std::move(conversation), {});
  if (!stream) co_return ModelTestResult{false, stream.error().to_string()};
  ai::LlmEventReceiver events = std::move(*stream);
  std::optional<std::string> error;
  // A provider ends every stream it completed with a stop or an error; a stream that just
  // ends was cut short, and the model did not answer.
  bool finished = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Checked before each wait, so the wait below is given a positive time. A timeout of zero
    // fails here before anything is read.
    if (now >= deadline) {
      co_return ModelTestResult{
          false, fmt::format("Model test timed out after {}ms",
                             std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())};
    }
    auto receiving = events.recv();
    auto waiting = support::with_timeout(deadline - now, std::move(receiving));
    auto received = co_await std::move(waiting);
    if (!received) continue;  // the deadline passed; reported above
    // Two layers are unwrapped: the outer one is empty when the time ran out, the inner one when
    // the stream has closed.
    if (!*received) break;    // the stream ended
    // Only the first error is kept, and reading goes on to the end of the stream, so later errors
    // do not replace its text.
    if (auto* failed = (*received)->get_if<ai::LlmEvent::Error>(); failed && !error) error = failed->message;
    // A stop does not leave the loop. A provider that sends one but does not close its stream
    // still runs into the deadline and fails the test.
    if ((*received)->is<ai::LlmEvent::Stop>() || (*received)->is<ai::LlmEvent::Error>()) finished = true;
  }
  // The error is tested first because an error event also sets finished; in the other order its
  // text would still win, but a stop after an error must not turn the result into a success.
  if (error) co_return ModelTestResult{false, std::move(*error)};
  if (!finished) co_return ModelTestResult{false, "LLM stream ended unexpectedly"};
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) elapsed = {};
  // The cast drops fractions: 12.9 milliseconds is reported as "ok (12ms)", and anything under one
  // as "ok (0ms)".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  co_return ModelTestResult{true, fmt::format("ok ({}ms)", ms)};
}

namespace {

// Takes the entry by value so its strings can be moved into the reply.
mv::ModelSummary summary(server::ModelEntry entry) {
  return mv::ModelSummary{std::move(entry.profile_name), std::move(entry.model_id), std::move(entry.provider_kind)};
}

support::Awaitable<Response> list_models(HttpState state, Request) {
  auto models = state.actor.models();
  // The service pointer can be null, so each handler in this group tests it before use and answers
  // with the same code.
  if (!models) co_return service_unavailable("models_unavailable", "model service");
  mv::ModelList list;
  for (auto& entry : models->offered_models()) list.models.push_back(summary(std::move(entry)));
  co_return json_reply(list);
}

support::Awaitable<Response> current_model(HttpState state, Request) {
  auto models = state.actor.models();
  if (!models) co_return service_unavailable("models_unavailable", "model service");
  // The model is asked for on each request and not kept here, so the reply follows whatever the
  // service reports at that moment.
  co_return json_reply(summary(models->model_in_use(server::ModelRole::main)));
}

support::Awaitable<Response> current_small_model(HttpState state, Request) {
  auto models = state.actor.models();
  if (!models) co_return service_unavailable("models_unavailable", "model service");
  co_return json_reply(summary(models->model_in_use(server::ModelRole::small)));
}

support::Awaitable<Response> test_model(HttpState state, Request) {
  auto models = state.actor.models();
  if (!models) co_return service_unavailable("models_unavailable", "model service");
  // No timeout is passed, so the default kModelTestTimeout applies. A failed test is still a
  // normal JSON reply, with success false and the reason in message.
  auto testing = test_provider(models->provider(server::ModelRole::main));
  auto result = co_await std::move(testing);
  co_return json_reply(result);
}

support::Awaitable<Response> test_small_model(HttpState state, Request) {
  auto models = state.actor.models();
  if (!models) co_return service_unavailable("models_unavailable", "model service");
  auto testing = test_provider(models->provider(server::ModelRole::small));
  auto result = co_await std::move(testing);
  co_return json_reply(result);
}

}  // namespace

std::vector<Route> model_routes() {
  return {
      Route{"GET", "/api/models/current", current_model, {}},
      Route{"GET", "/api/models", list_models, {}},
      Route{"POST", "/api/models/test", test_model, {}},
      Route{"GET", "/api/models/small/current", current_small_model, {}},
      Route{"POST", "/api/models/small/test", test_small_model, {}},
  };
}

}  // namespace quorvane::http::routes
