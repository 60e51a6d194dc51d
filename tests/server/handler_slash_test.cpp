// Extension slash commands through the actor: what each kind of result turns into (client
// messages, a reply text, a turn), and the storage directory an extension is given only
// with the session-state capability.
#include <gtest/gtest.h>

#include "extensions/extension.hpp"
#include "handler_fixture.hpp"

namespace quorvane::server::handler {
namespace {

using testing::ActorHarness;
using testing::answer;
using extensions::ExtensionCommandResult;

// Runs extension commands end to end with stub extensions: a test registers one with the runner,
// opens a session, submits a prompt to the actor, then checks the outcome, the client messages or
// the stored events. `AnswerHandler` chooses its result by command name, and for names other than
// `show` and `go` it reports whether the context carried a session directory. `SilentHandler`
// sleeps far longer than any timeout set here, so the actor's time limit, not the handler, ends
// the command. The last two tests use it to check that limit and that other requests are served
// meanwhile.
class AnswerHandler final : public extensions::CommandHandler {
 public:
  support::Awaitable<extensions::ExtResult<ExtensionCommandResult>> call(std::string name, std::string arguments,
                                                                         std::string, extensions::CommandContext context) override {
    ExtensionCommandResult result;
    if (name == "show") {
      result.content = "bad news";
      result.is_error = true;
      result.status_update = extensions::CommandStatusUpdate{"state", "worried"};
    } else if (name == "go") {
      result.kind = ExtensionCommandResult::Kind::StartTurn;
      // Blank on purpose: with no instructions from the handler, the turn has to take its text
      // from the prompt the user typed.
      result.content = "  ";
    } else {
      result.kind = ExtensionCommandResult::Kind::Handled;
      result.content = context.session_dir ? "dir" : "no dir";
    }
    co_return result;
  }
};

// An extension made of the constructor's data: each name becomes a command with its own
// `AnswerHandler`, and `caps` is what it declares as required. Two instances that differ in `caps`
// show what a capability changes for the same handler.
class CommandExtension final : public extensions::Extension {
 public:
  CommandExtension(std::string id, std::vector<std::string> names, std::vector<extensions::ExtensionCapability> caps)
      : id_(std::move(id)), names_(std::move(names)), caps_(std::move(caps)) {}
  std::string id() const override { return id_; }
  std::vector<extensions::ExtensionCapability> required_capabilities() const override { return caps_; }
  void register_into(extensions::ExtensionRegistry& registry) override {
    for (const auto& name : names_) {
      // The nullopt declares no argument, which is why the listing below expects false for `show`.
      core::extension::CommandDefinition definition{name, "does " + name, std::nullopt};
      registry.commands.push_back({definition, std::make_shared<AnswerHandler>()});
    }
  }

 private:
  std::string id_;
  std::vector<std::string> names_;
  std::vector<extensions::ExtensionCapability> caps_;
};

TEST(HandlerSlash, ExtensionResultsBecomeMessagesRepliesOrTurns) {
  ActorHarness h;
  ASSERT_TRUE(h.run(h.core.runner->register_extension(
      std::make_shared<CommandExtension>("plain", std::vector<std::string>{"show", "go", "where"},
                                         std::vector<extensions::ExtensionCapability>{}))));
  // `where2` needs a name of its own, because the catalogue keeps only the first command of a
  // given name and the test calls both handlers.
  ASSERT_TRUE(h.run(h.core.runner->register_extension(std::make_shared<CommandExtension>(
      "stateful", std::vector<std::string>{"where2"},
      std::vector<extensions::ExtensionCapability>{extensions::ExtensionCapability::SessionState}))));
  std::string id = h.create_session();

  // Upper case on purpose: the name is folded before the command is looked up, and the payload
  // below carries `show`.
  auto shown = h.run(h.actor.submit_prompt(id, "/SHOW", {}));
  ASSERT_TRUE(shown);
  // The reply text gets an "Error: " prefix, while the client message keeps the handler's text as
  // it was and carries the failure as a flag.
  EXPECT_EQ(*shown, SlashCommandOutcome::message("Error: bad news"));
  auto result = h.wait_message<core::ExtensionCommandResultPayload>();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (core::ExtensionCommandResultPayload{"show", "bad news", true}));
  auto status = h.wait_message<core::StatusItemUpdatePayload>();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (core::StatusItemUpdatePayload{"state", "worried"}));

  EXPECT_EQ(*h.run(h.actor.submit_prompt(id, "/where", {})), SlashCommandOutcome::message("no dir"));
  EXPECT_EQ(*h.run(h.actor.submit_prompt(id, "/where2", {})), SlashCommandOutcome::message("dir"));

  // Blank instructions: the turn's text is the command line as typed.
  h.model.enqueue(answer("going"));
  // The two blanks matter. Text rebuilt from name and trimmed arguments would read "/go now", so
  // finding "/go  now" in the log shows that the typed line was kept.
  auto went = h.run(h.actor.submit_prompt(id, "/go  now", {}));
  ASSERT_TRUE(went);
  EXPECT_TRUE(std::holds_alternative<SlashCommandOutcome::TurnStarted>(went->value));
  ASSERT_TRUE(h.idle(id));
  bool found = false;
  for (const auto& e : h.stored(id)) {
    // Each user message overwrites `found`, so the last one in the log decides.
    if (const auto* m = std::get_if<core::payload::UserMessage>(&e.payload)) found = m->text == "/go  now";
  }
  EXPECT_TRUE(found);

  auto listed = h.run(h.actor.list_commands(id));
  ASSERT_TRUE(listed);
  // Two builtins, three commands of `plain` and one of `stateful`. Index 2 is the first place
  // after the builtins.
  ASSERT_EQ(listed->size(), 6u);
  EXPECT_EQ((*listed)[2], (SlashCommandEntry{"show", "does show", false, "extension"}));
}

// A command handler that never answers.
class SilentHandler final : public extensions::CommandHandler {
 public:
  support::Awaitable<extensions::ExtResult<ExtensionCommandResult>> call(std::string, std::string, std::string,
                                                                         extensions::CommandContext) override {
    // An hour is far beyond the 100 ms and 8000 ms limits used below. Awaiting the sleep suspends
    // the coroutine instead of blocking a runtime thread.
    auto sleeping = support::sleep_for(std::chrono::hours(1));
    co_await std::move(sleeping);
    co_return ExtensionCommandResult{};
  }
};

class SilentExtension final : public extensions::Extension {
 public:
  std::string id() const override { return "silent"; }
  std::vector<extensions::ExtensionCapability> required_capabilities() const override { return {}; }
  void register_into(extensions::ExtensionRegistry& registry) override {
    registry.commands.push_back({{"hang", "never answers", std::nullopt}, std::make_shared<SilentHandler>()});
  }
};

// A handler that never answers fails the command once its time is up, and the actor serves
// the next request.
TEST(HandlerSlash, AnExtensionCommandThatNeverAnswersTimesOut) {
  // Pins the default of 30 seconds, which the test then replaces with 100 ms so that it need not
  // wait that long.
  EXPECT_EQ(ActorOptions{}.extension_command_timeout, std::chrono::milliseconds(30000));
  ActorOptions options;
  options.extension_command_timeout = std::chrono::milliseconds(100);
  ActorHarness h(options);
  ASSERT_TRUE(h.run(h.core.runner->register_extension(std::make_shared<SilentExtension>())));
  std::string id = h.create_session();
  auto started = std::chrono::steady_clock::now();
  auto hung = h.run(h.actor.submit_prompt(id, "/hang", {}));
  // A loose bound that tolerates a slow machine yet still tells a 100 ms timeout from the
  // handler's hour.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().to_string(), "Hook timed out after 100ms");
  auto listed = h.run(h.actor.list_commands(id));
  EXPECT_TRUE(listed);
}

// While a command's handler hangs, the actor serves every other front end: the call runs as
// tracked background work, and its caller alone waits for it.
TEST(HandlerSlash, AHangingExtensionCommandStallsNoOtherRequest) {
  ActorOptions options;
  // The limit must exceed the 200 ms pause plus the 5 s bound below. Were the actor blocked by the
  // hung command, the next request would wait about 7.8 s and break that bound.
  options.extension_command_timeout = std::chrono::milliseconds(8000);
  ActorHarness h(options);
  ASSERT_TRUE(h.run(h.core.runner->register_extension(std::make_shared<SilentExtension>())));
  std::string id = h.create_session();
  // The outer coroutine only spawns the submission on the runtime and hands back its task, so
  // `run` returns while the command still hangs. Actor and session go in as parameters because a
  // coroutine keeps those in its frame; captures would live in the temporary lambda, which is gone
  // before the task ends.
  auto hanging = h.run([](ActorHandle actor, std::string session) -> support::Awaitable<support::TaskHandle<bool>> {
    co_return support::spawn_named("hung command", [](ActorHandle a, std::string s) -> support::Awaitable<bool> {
      auto submitting = a.submit_prompt(s, "/hang", {});
      auto submitted = co_await std::move(submitting);
      co_return submitted.has_value();
    }(std::move(actor), std::move(session)));
  }(h.actor, id));
  // Gives the background submission time to reach the actor. Without the pause the requests below
  // could be served before the command hangs, and the test would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto started = std::chrono::steady_clock::now();
  auto created = h.run(h.actor.create_session(h.work.string()));
  ASSERT_TRUE(created);
  auto listed = h.run(h.actor.list_commands(id));
  EXPECT_TRUE(listed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The command must still be pending here, otherwise the two calls above were not shown to run
  // alongside it.
  EXPECT_FALSE(hanging.is_finished());
  hanging.abort();
}

}  // namespace
}  // namespace quorvane::server::handler
