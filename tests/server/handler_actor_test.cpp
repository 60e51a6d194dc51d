// The command actor end to end: requests of the in-process front end go through the actor,
// the dispatcher and the handlers into a real session store and turn scheduler, and the
// model is the scripted server speaking the Chat Completions wire format.
#include <future>

#include <gtest/gtest.h>

#include "core/keys.hpp"
#include "extensions/fakes.hpp"
#include "handler_fixture.hpp"
#include "server/api/config_change.hpp"
#include "server/child_session.hpp"
#include "server/handler/recap_text.hpp"
#include "server/session_operations.hpp"

namespace quorvane::server::handler {
namespace {

using namespace std::chrono_literals;
using testing::ActorHarness;
using testing::answer;
using testing::slow_answer;

// One small image description; five copies of it go just over the limit of four.
core::MessageAttachment attachment() { return core::MessageAttachment{"a.png", "abc", "image/png"}; }

// The text of a Chat Completions message (plain or as parts).
std::string content_text(const nlohmann::json& message) {
  // The message must have a "content" key: looking up a missing key in a const JSON object is
  // undefined behaviour.
  const auto& content = message["content"];
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  // A part without text, such as an image, adds an empty string. Every part must be an object,
  // since value() throws on anything else.
  for (const auto& part : content) text += part.value("text", "");
  return text;
}

// Reads the stored events and not the published ones, so the result shows, in log order, what a
// later load of the session would find, including text that joined a running turn.
std::vector<std::string> user_texts(ActorHarness& h, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : h.stored(id)) {
    if (const auto* m = std::get_if<core::payload::UserMessage>(&e.payload)) out.push_back(m->text);
  }
  return out;
}

TEST(HandlerActor, PromptDuringATurnInjectWithoutATurnAndTooManyAttachments) {
  ActorHarness h;
  h.model.set_fallback(answer("ok"));
  std::string id = h.create_session();

  // A refused request is seen twice by the front end: as the returned error and as a published
  // error with a numeric code. Both are checked in these tests because they are produced for
  // different listeners.
  auto inject = h.request(op::Inject{"anyone?"});
  ASSERT_FALSE(inject);
  EXPECT_EQ(inject.error().to_string(), "No active turn");
  EXPECT_TRUE(h.published_error(40400, "No active turn"));

  // The count is checked before any turn is started, which the request count of zero below
  // confirms.
  auto five = h.request(op::Prompt{"look", std::vector<core::MessageAttachment>(5, attachment())});
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().to_string(), "Invalid request: at most 4 attachments allowed");
  EXPECT_TRUE(h.published_error(-32603, "Invalid request: at most 4 attachments allowed"));
  EXPECT_EQ(h.model.request_count(), 0u);

  // The slow answer keeps the first turn open while the second prompt is sent; with a quick one
  // that prompt could simply start a turn of its own.
  h.model.enqueue(slow_answer("a rather long answer to the first prompt", 60ms));
  ASSERT_TRUE(h.request(op::Prompt{"first", {}}));
  ASSERT_TRUE(h.core.scheduler->has_active_turn(id));
  // The request itself succeeds because its text was accepted, yet the busy error is still
  // published. A caller that looks only at the returned value does not learn that a turn was
  // running.
  auto again = h.request(op::Prompt{"second", {attachment()}});
  EXPECT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(h.published_error(40900, "A turn is already running"));
  ASSERT_TRUE(h.idle(id));
  // The running turn took the text; the attachment was not handed on.
  EXPECT_EQ(user_texts(h, id), (std::vector<std::string>{"first", "second"}));
  for (const auto& e : h.stored(id)) {
    if (const auto* m = std::get_if<core::payload::UserMessage>(&e.payload)) { EXPECT_TRUE(m->attachments.empty()); }
  }
}

// A slash command sent as a prompt while a turn runs waits in the queue and runs as that
// command once the turn is over: the model selection asks its question, and the model never
// sees the text. Input queued behind the command still runs after it.
TEST(HandlerActor, ASlashCommandQueuedBehindATurnRunsAsThatCommand) {
  ActorHarness h;
  h.model.set_fallback(answer("ok"));
  std::string id = h.create_session();
  h.model.enqueue(slow_answer("a rather long answer to the first prompt", 60ms));
  // submit_prompt returns what became of the text, which the test needs. It also queues input for
  // the next turn, while op::Prompt in the test above handed it to the running one.
  ASSERT_TRUE(h.run(h.actor.submit_prompt(id, "first", {})));
  ASSERT_TRUE(h.core.scheduler->has_active_turn(id));
  auto queued = h.run(h.actor.submit_prompt(id, "/model", {}));
  ASSERT_TRUE(queued) << queued.error().to_string();
  EXPECT_EQ(*queued, SlashCommandOutcome::message("queued for next turn"));
  auto behind = h.run(h.actor.submit_prompt(id, "after", {}));
  ASSERT_TRUE(behind);
  EXPECT_EQ(*behind, SlashCommandOutcome::message("queued for next turn"));

  auto target = h.wait_message<core::UiRequest>([](const core::UiRequest& r) { return r.request_id == "model.target"; });
  ASSERT_TRUE(target);
  // Waits for the second text before asking for idleness. Between the first turn and the one for
  // "after" the session may be idle for a moment, and idle alone could be satisfied too early.
  ASSERT_TRUE(ActorHarness::eventually([&] { return user_texts(h, id).size() == 2; }));
  ASSERT_TRUE(h.idle(id));
  EXPECT_EQ(user_texts(h, id), (std::vector<std::string>{"first", "after"}));
  // Every request is searched, because a command stored as a user message would also turn up in
  // the history sent with the later turn.
  for (const auto& request : h.model.requests()) EXPECT_EQ(request.body.find("/model"), std::string::npos);
}

// The actor holds no handle of its own queue: once every outside handle is gone, it ends
// and lets go of the core it held.
TEST(HandlerActor, TheActorEndsOnceEveryOutsideHandleIsGone) {
  ActorHarness h;
  // The harness keeps its own core alive throughout, so its release could not be observed. This
  // copy gets a runner of its own, and the weak pointer tells when the last holder of that runner
  // is gone.
  auto core = std::make_shared<ServerCore>(h.core);
  core->runner = std::make_shared<extensions::ExtensionRunner>();
  std::weak_ptr<extensions::ExtensionRunner> runner = core->runner;
  // Moving the core in leaves the test without a strong reference. Had it kept one, the runner
  // could never expire.
  auto second = h.run([](std::shared_ptr<ServerCore> c, std::shared_ptr<ClientFanout> f) -> support::Awaitable<ActorHandle> {
    co_return spawn_actor(std::move(c), std::move(f));
  }(std::move(core), h.fanout));
  // The call is meant to fail, but with an error about the session. Any text other than
  // "unavailable" proves that the actor was running and answered.
  auto answered = h.run(second.repair_stale_turn("no-such-session"));
  ASSERT_FALSE(answered);
  EXPECT_NE(answered.error().to_string(), "Command actor is unavailable");
  EXPECT_FALSE(runner.expired());
  // Assigning an empty handle drops the last outside one. The actor ends on its own time, hence
  // the polling on the next line.
  second = ActorHandle();
  EXPECT_TRUE(ActorHarness::eventually([&] { return runner.expired(); }));
}

// An abort of an idle parent stops its running child, and an abort of a child by its own id
// succeeds although the stopped child is recycled meanwhile.
TEST(HandlerActor, AbortStopsTheChildrenOfAnIdleParentAndAChildByItsOwnId) {
  ActorHarness h;
  h.model.set_fallback(answer("ok"));
  child_session::start_completion_watcher(h.core.child_sessions, h.core.scheduler);
  SessionOperations ops(h.core.session_manager, h.core.scheduler, h.core.child_sessions);
  std::string parent = h.create_session();
  for (bool by_parent : {true, false}) {
    // The model's counter runs on through both rounds and also counts turns of the parent, so
    // progress is measured against its value at the start of the round.
    const auto before = h.model.request_count();
    // The answer stops after its first piece for 30 seconds, so within the test only the abort can
    // end the child's turn.
    h.model.enqueue(testing::qt::scripted::openai_chat({.text = "never finished"}).stall_after(1, 30s));
    ChildSessionSpec spec;
    spec.agent_name = "explorer";
    spec.tool_call_id = "call-1";
    spec.source_extension = "quorvane-agent-tools";
    auto child = h.run(ops.create_child(parent, spec));
    ASSERT_TRUE(child);
    ASSERT_TRUE(h.run(ops.submit({parent, *child, "work", std::nullopt, std::nullopt, false, true})));
    // Once the request has reached the model the child's turn is really under way, and the abort
    // has something to stop.
    ASSERT_TRUE(ActorHarness::eventually([&] { return h.model.request_count() > before; }));
    // Only the round that aborts through the parent needs this: with a turn of its own, the parent
    // would not be the idle case under test.
    if (by_parent) { ASSERT_FALSE(h.core.scheduler->has_active_turn(parent)); }
    auto aborted = h.run(h.actor.abort_turn(by_parent ? parent : *child));
    EXPECT_TRUE(aborted) << (by_parent ? "parent: " : "child: ") << aborted.error().to_string();
    EXPECT_TRUE(h.idle(*child));
    // The cascade released the child it stopped.
    if (by_parent) { EXPECT_TRUE(ActorHarness::eventually([&] { return !h.core.session_manager->is_registered(*child); })); }
    // The watcher may start a turn in the parent to tell it of the stopped child. Waiting for it
    // here keeps it from taking the stalled answer that the next round queues for its own child.
    EXPECT_TRUE(h.idle(parent));
  }
}

// The same catalogue goes out in two forms, as the return value of the actor call and as a
// published message with a different entry type, so each is checked. The order, compact before
// model, is part of the check.
TEST(HandlerActor, CatalogueWithoutExtensionsIsTheTwoBuiltins) {
  ActorHarness h;
  std::string id = h.create_session();
  const std::vector<SlashCommandEntry> builtins = {
      {"compact", "Compact the current session context", false, "builtin"},
      {"model", "Select the active AI model", false, "builtin"}};
  auto listed = h.run(h.actor.list_commands(id));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, builtins);

  ASSERT_TRUE(h.request(op::ListCommands{}));
  auto list = h.wait_message<core::ExtensionCommandListPayload>();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->commands.size(), 2u);
  EXPECT_EQ(list->commands[0], (core::CommandDescriptor{"compact", "Compact the current session context", false, "builtin"}));
  EXPECT_EQ(list->commands[1], (core::CommandDescriptor{"model", "Select the active AI model", false, "builtin"}));
}

TEST(HandlerActor, InteractiveModelSelectionAsksTwoQuestionsThenAppliesAndSaves) {
  ActorHarness h;
  h.create_session();
  // Without an argument the command only opens a dialogue: the request returns at once, and the
  // choice is carried by the UI messages that follow. Their request ids name the step,
  // "model.target" and then "model.model".
  ASSERT_TRUE(h.request(op::Prompt{"/model", {}}));
  auto target = h.wait_message<core::UiRequest>([](const core::UiRequest& r) { return r.request_id == "model.target"; });
  ASSERT_TRUE(target);
  EXPECT_EQ(target->kind, core::UiRequestKind::Select);
  EXPECT_EQ(target->message, "Select which model to change:");
  EXPECT_EQ(target->options, (std::vector<std::string>{"Main model", "Small model"}));
  EXPECT_EQ(target->timeout_secs, 300u);

  // An answer to the wrong question keeps the pending step.
  auto wrong = h.request(op::UiResponse{"model.model", UiAnswer{UiAnswer::Selected{"scripted/m2"}}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "Invalid request: Unexpected UI response request ID: model.model");

  ASSERT_TRUE(h.request(op::UiResponse{"model.target", UiAnswer{UiAnswer::Selected{"Small model"}}}));
  auto choice = h.wait_message<core::UiRequest>([](const core::UiRequest& r) { return r.request_id == "model.model"; });
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->message, "Select a model for the small model:");
  // The list offers broken-1 as well, although no provider can be built for it. Whether a model
  // works is found out only when it is chosen.
  EXPECT_EQ(choice->options, (std::vector<std::string>{"scripted/m1", "scripted/m2", "scripted/broken-1"}));
  EXPECT_EQ(choice->timeout_secs, 300u);

  ASSERT_TRUE(h.request(op::UiResponse{"model.model", UiAnswer{UiAnswer::Selected{"scripted/m2"}}}));
  auto done = h.wait_message<core::ExtensionCommandResultPayload>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->command_name, "model");
  EXPECT_EQ(done->content, "Small model set to scripted/m2. it will work for next turn.");
  // The answer "Small model" from the first step must be remembered through the second, whose own
  // answer names only the model.
  EXPECT_EQ(h.core.live_config->current_config()->small.model_id, "m2");
  auto saved = storage::config::load_config_file(h.config_path);
  // Two checks in one: the file could be read, and it held a document. Only then may it be
  // dereferenced twice below.
  ASSERT_TRUE(saved && *saved);
  // The choice "scripted/m2" is stored as two fields, profile and model, since a model id alone
  // would not say which profile it belongs to.
  EXPECT_EQ((*saved)->active_small_profile, "scripted");
  EXPECT_EQ((*saved)->active_small_model, "m2");

  // The last answer closed the dialogue, so the same id is now told "No pending" and not
  // "Unexpected", the wording for an open dialogue waiting on another step.
  auto late = h.request(op::UiResponse{"model.model", UiAnswer{UiAnswer::Selected{"scripted/m1"}}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "Invalid request: No pending UI request: model.model");
}

TEST(HandlerActor, ModelWhoseProviderCannotBeBuiltChangesNothingInMemoryOrOnDisk) {
  ActorHarness h;
  std::string before = quorvane::testing::read_file(h.config_path);
  // Kept as a pointer so that the later comparison proves the very same client is still in use,
  // not an equal one built anew.
  auto main_before = h.core.live_config->main_llm();

  auto broken = h.request(op::SelectModel{"scripted/broken-1"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(),
            "Invalid request: Failed to apply config: failed to build LLM provider: Transport error: no client for broken-1");
  EXPECT_EQ(h.core.live_config->current_config()->main.model_id, "m1");
  EXPECT_EQ(h.core.live_config->main_llm(), main_before);
  // Four places must agree after the failure: the live configuration, its client, the manager's
  // document and the file, the last compared byte for byte.
  EXPECT_EQ(h.core.config_manager->document().user.active_model, "m1");
  EXPECT_EQ(quorvane::testing::read_file(h.config_path), before);
  EXPECT_FALSE(h.has_message<core::ExtensionCommandResultPayload>());

  // A text without a slash is answered with a published hint while the request itself succeeds. A
  // well-formed name that does not exist fails the request instead.
  ASSERT_TRUE(h.request(op::SelectModel{"scripted"}));
  EXPECT_TRUE(h.published_error(-32603, "Invalid format. Use `profile/model` or `/model` for interactive selection."));
  auto missing = h.request(op::SelectModel{"scripted/m9"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Invalid request: Model not found in profile scripted: m9");
}

TEST(HandlerActor, SavedSelectionHoldsOnlyTheUsersOwnDocument) {
  // The callback alters the prepared configuration before the test begins: a timeout of 7 through
  // the overlay and an approval mode through the override, neither belonging to the user's
  // document.
  ActorHarness h({}, [](core::config::PreparedConfig& p) {
    core::config::ConfigOverlay overlay;
    overlay.runtime.emplace();
    overlay.runtime->shell_timeout_secs = 7;
    p.overlay = overlay;
    p.approval_override = core::config::ApprovalMode::yolo;
  });
  ASSERT_TRUE(h.request(op::SelectModel{"scripted/m2"}));
  EXPECT_EQ(h.core.live_config->current_config()->main.model_id, "m2");
  // The new selection is resolved together with the overlay and the override, so both remain in
  // force after the change.
  EXPECT_EQ(h.core.live_config->current_config()->shell_timeout_secs, 7u);
  EXPECT_EQ(h.core.live_config->current_config()->approval_mode, core::config::ApprovalMode::yolo);
  auto saved = storage::config::load_config_file(h.config_path);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->active_model, "m2");
  // Saving the resolved values instead would write the 7 into the user's file, where it would
  // outlast the overlay it came from.
  EXPECT_FALSE((*saved)->runtime.shell_timeout_secs);
  EXPECT_FALSE((*saved)->runtime.approval_mode);
  auto done = h.wait_message<core::ExtensionCommandResultPayload>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->content, "Main model set to scripted/m2. it will work for next turn.");
}

// The slash command's choice is a configuration change like the HTTP ones: the extensions
// hear of it, so one that refused its settings at an earlier change is offered them again.
TEST(HandlerActor, AModelChosenByTheSlashCommandIsTakenToTheExtensions) {
  ActorHarness h;
  auto probe = std::make_shared<extensions::testing::FakeExtension>(
      "probe", std::vector<extensions::ExtensionCapability>{},
      [](extensions::ExtensionRegistry& r) { r.status_items.push_back({"probe", "text", std::nullopt, 0}); });
  auto source = std::make_shared<extensions::testing::ListSource>(std::vector<std::shared_ptr<extensions::Extension>>{probe});
  ASSERT_TRUE(h.run(h.core.runner->register_extensions({source}, extensions::LoadContext{})).empty());

  // The refusal affects only the extension: the configuration change below still succeeds, and the
  // probe still lists the settings it was offered.
  probe->configure_result = std::unexpected(extensions::ExtensionError::internal("not now"));
  ConfigChange settings;
  settings.edit = [](core::config::PreparedConfig& next) -> std::expected<void, std::string> {
    next.user.extensions = core::config::ExtensionSettings{{"probe", {{"level", 2}}}};
    return {};
  };
  ASSERT_TRUE(h.run(change_config(h.core, settings)));
  const std::vector<nlohmann::json> offered{{{"level", 2}}};
  // Exactly one offer so far. The second must come from the model choice below and not from a
  // retry in between.
  ASSERT_EQ(probe->configured, offered);
  probe->configure_result = {};

  h.create_session();
  ASSERT_TRUE(h.request(op::Prompt{"/model", {}}));
  ASSERT_TRUE(h.wait_message<core::UiRequest>([](const core::UiRequest& r) { return r.request_id == "model.target"; }));
  ASSERT_TRUE(h.request(op::UiResponse{"model.target", UiAnswer{UiAnswer::Selected{"Main model"}}}));
  ASSERT_TRUE(h.wait_message<core::UiRequest>([](const core::UiRequest& r) { return r.request_id == "model.model"; }));
  ASSERT_TRUE(h.request(op::UiResponse{"model.model", UiAnswer{UiAnswer::Selected{"scripted/m2"}}}));
  ASSERT_TRUE(h.wait_message<core::ExtensionCommandResultPayload>());
  // The same settings twice: the model choice did not alter them, they are offered again only
  // because the first offer was refused.
  EXPECT_EQ(probe->configured, (std::vector<nlohmann::json>{offered[0], offered[0]}));

  // Taken now: a further choice has nothing new to tell.
  ASSERT_TRUE(h.request(op::SelectModel{"scripted/m1"}));
  // Still two, so settings that were accepted are not repeated at each change.
  EXPECT_EQ(probe->configured.size(), 2u);
}

TEST(HandlerActor, CompactDuringATurnWithABadArgumentAndWithNothingToDo) {
  ActorHarness h;
  h.model.set_fallback(answer("ok"));
  std::string id = h.create_session();

  // The argument is judged before anything is compacted, and the refusal is both returned and
  // published.
  auto bad = h.request(op::Prompt{"/compact abc", {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Invalid request: compact expects an optional non-negative integer");
  EXPECT_TRUE(h.published_error(-32603, "Invalid request: compact expects an optional non-negative integer"));

  // Having nothing to do is no failure of the request: it is published with a code of its own. The
  // attempt still shows as a started and a skipped event, but no boundary is stored.
  ASSERT_TRUE(h.request(op::Compact{}));
  EXPECT_TRUE(h.published_error(40000, "Nothing to compact"));
  ASSERT_TRUE(ActorHarness::eventually([&] { return h.saw_event<core::payload::CompactionSkipped>(id); }));
  EXPECT_TRUE(h.saw_event<core::payload::CompactionStarted>(id));
  EXPECT_FALSE(h.stored_payload<core::payload::CompactBoundaryCreated>(id));
  // Through submit_prompt the same result comes back as an ordinary message for the caller to
  // show.
  auto slash = h.run(h.actor.submit_prompt(id, "/compact", {}));
  ASSERT_TRUE(slash);
  EXPECT_EQ(*slash, SlashCommandOutcome::message("Nothing to compact"));

  h.model.enqueue(slow_answer("a rather long answer to the prompt", 60ms));
  ASSERT_TRUE(h.request(op::Prompt{"hello", {}}));
  // While the slow answer keeps the turn open, the command is refused at once. It is not queued,
  // unlike the /model sent through submit_prompt earlier.
  auto during = h.request(op::Prompt{"/compact", {}});
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().to_string(), "Cannot compact while a turn is running");
  EXPECT_TRUE(h.published_error(40900, "Cannot compact while a turn is running"));
  ASSERT_TRUE(h.idle(id));
}

TEST(HandlerActor, ForkRefusesABadCursorAndRecordsTheCopiedConversation) {
  ActorHarness h;
  std::string id = h.create_session();
  h.model.enqueue(answer("hello back"));
  ASSERT_TRUE(h.request(op::Prompt{"hello", {}}));
  ASSERT_TRUE(h.idle(id));

  // "abc" is not a sequence number. The error arrives with its own wording and without the
  // "Invalid request" prefix many others carry.
  auto bad = h.request(op::ForkSession{id, std::string("abc")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid fork cursor: abc");
  // The in-process fork and the route's are one operation: a missing source is not found.
  auto missing = h.request(op::ForkSession{"00000000-0000-4000-8000-000000000000", std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Session not found: 00000000-0000-4000-8000-000000000000");

  // Read while the session is idle and before the fork, so it is a fixed picture to compare the
  // copy with.
  auto source = h.run(h.core.repository->load_read_model(id));
  ASSERT_TRUE(source);
  ASSERT_TRUE(h.request(op::ForkSession{id, std::nullopt}));
  // The request returns no id; the front end learns of the new session from this message, which
  // also carries its snapshot.
  auto resumed = h.wait_message<core::SessionResumedPayload>();
  ASSERT_TRUE(resumed);
  std::string fork = resumed->session_id;
  EXPECT_NE(fork, id);
  auto forked = h.stored_payload<core::payload::SessionForked>(fork);
  ASSERT_TRUE(forked);
  EXPECT_EQ(forked->source_session_id, id);
  // Without a cursor the fork reaches to the end of the source, and the cursor recorded is the
  // source's latest sequence number.
  EXPECT_EQ(forked->source_cursor, core::cursor_to_string(source->latest_seq));
  // ASSERT, because the loop below indexes both lists with one counter.
  ASSERT_EQ(forked->retained_messages.size(), source->messages.size());
  for (std::size_t i = 0; i < source->messages.size(); ++i) {
    EXPECT_EQ(forked->retained_messages[i], source->messages[i].message);
  }
  auto prompt = h.stored_payload<core::payload::SystemPromptConfigured>(fork);
  ASSERT_TRUE(prompt);
  // The fork takes over the system prompt fingerprint. The source has one to dereference because
  // it has already run a turn.
  EXPECT_EQ(prompt->fingerprint, *source->system_prompt_fingerprint);
  EXPECT_EQ(resumed->snapshot.messages.size(), source->messages.size());

  // A cursor before the first answer keeps only what was stored up to it.
  std::uint64_t user_seq = 0;
  // Leaves the number of the last user message; there is only one here.
  for (const auto& e : h.stored(id)) {
    if (std::holds_alternative<core::payload::UserMessage>(e.payload)) user_seq = *e.seq;
  }
  // A leading plus sign is accepted, and the cursor is recorded as it was written: for a sequence
  // number of 3 the fork stores "+3", not "3".
  auto cut = h.run(h.actor.fork_session(id, "+" + std::to_string(user_seq)));
  ASSERT_TRUE(cut);
  auto cut_forked = h.stored_payload<core::payload::SessionForked>(*cut);
  ASSERT_TRUE(cut_forked);
  EXPECT_EQ(cut_forked->source_cursor, "+" + std::to_string(user_seq));
  // The message at the cursor is itself kept; the answer, stored after it, is not.
  ASSERT_EQ(cut_forked->retained_messages.size(), 1u);
  EXPECT_EQ(cut_forked->retained_messages[0].role, core::llm::LlmRole::User);
}

TEST(HandlerActor, RecapStoresTheCleanedAnswerToTheExactPromptSent) {
  ActorHarness h;
  std::string id = h.create_session();
  h.model.enqueue(answer("hi there"));
  ASSERT_TRUE(h.request(op::Prompt{"hello", {}}));
  ASSERT_TRUE(h.idle(id));

  // The blanks around the answer are deliberate: the stored text is expected to keep them.
  h.model.enqueue(answer("  You were saying hello. "));
  auto recap = h.request(op::Recap{});
  ASSERT_TRUE(recap) << recap.error().to_string();
  auto stored = h.stored_payload<core::payload::RecapGenerated>(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text, "  You were saying hello. ");
  EXPECT_EQ(stored->source, "manual");

  auto body = h.model.requests().back().json();
  const auto& messages = body["messages"];
  // System prompt, question, answer and the recap instruction, which goes last and in the user's
  // role. No tools are offered with it.
  ASSERT_EQ(messages.size(), 4u) << body.dump();
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(content_text(messages[1]), "hello");
  EXPECT_EQ(content_text(messages[2]), "hi there");
  EXPECT_EQ(messages[3]["role"], "user");
  EXPECT_EQ(content_text(messages[3]), kRecapPrompt);
  EXPECT_FALSE(body.contains("tools"));
}

TEST(HandlerActor, RecapRunsInTheBackgroundAndASecondOneForTheSessionIsBusy) {
  ActorHarness h;
  std::string id = h.create_session();
  h.model.enqueue(answer("hi there"));
  ASSERT_TRUE(h.request(op::Prompt{"hello", {}}));
  ASSERT_TRUE(h.idle(id));

  h.model.enqueue(slow_answer("a recap that takes its time to arrive", 150ms));
  // The request blocks until the recap is finished, so it needs a thread of its own. The future is
  // declared after the harness the lambda refers to, and therefore goes, waiting for the thread,
  // before the harness does.
  auto first = std::async(std::launch::async, [&] { return h.request(op::Recap{}); });
  // The first request was the prompt, the second is the recap. From here on the recap is known to
  // be in progress.
  ASSERT_TRUE(h.model.wait_for_requests(2, 5s));

  // Other commands are served while the model answers.
  ASSERT_TRUE(h.request(op::ListSessions{}));
  EXPECT_TRUE(h.wait_message<core::SessionListPayload>());
  std::string busy = "session busy: " + id;
  auto second = h.request(op::Recap{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Invalid request: " + busy);
  // Compaction is held off by the same running recap. The returned error has the "Invalid request"
  // prefix, the published one only the bare text.
  auto compaction = h.run(h.actor.compact(id, {}));
  ASSERT_FALSE(compaction);
  EXPECT_EQ(compaction.error().to_string(), "Invalid request: " + busy);
  EXPECT_TRUE(h.published_error(40900, busy));
  // Nothing is stored yet, so both refusals came while the first recap was still waiting for its
  // answer.
  EXPECT_FALSE(h.stored_payload<core::payload::RecapGenerated>(id));

  EXPECT_TRUE(first.get());
  EXPECT_TRUE(h.stored_payload<core::payload::RecapGenerated>(id));
  // Neither refused command reached the model.
  EXPECT_EQ(h.model.request_count(), 2u);
}

TEST(HandlerActor, RecapTimerFiresOnceAfterACompletedTurnOfTheActiveSession) {
  ActorOptions options;
  // Long enough for the check right after the turn to find the timer still waiting, short enough
  // to be awaited.
  options.recap_delay = 300ms;
  ActorHarness h(options);
  std::string id = h.create_session();
  // Answers are used in the order queued: this one for the prompt, the next for the recap.
  h.model.enqueue(answer("hi there"));
  h.model.enqueue(answer("recap"));
  auto started = h.run(h.actor.start_turn(id, "hello", {}));
  ASSERT_TRUE(started);
  // Waits for the end of the turn itself, so the count that follows is taken just after the timer
  // could have started.
  auto outcome = h.run(started->done.recv());
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(std::holds_alternative<TurnOutcome::Completed>(outcome->value));
  EXPECT_EQ(std::get<TurnOutcome::Completed>(outcome->value).finish_reason, "stop");

  EXPECT_EQ(h.model.request_count(), 1u);
  ASSERT_TRUE(h.model.wait_for_requests(2, 5s));
  ASSERT_TRUE(ActorHarness::eventually([&] { return h.stored_payload<core::payload::RecapGenerated>(id).has_value(); }));
  // Three times the delay: a timer set going again by the recap would fire within it and raise the
  // count to three.
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(h.model.request_count(), 2u);
}

TEST(HandlerActor, DeleteProjectCountsItsSessionsAndShutdownStopsTheActor) {
  ActorHarness h;
  std::string a = h.create_session();
  std::string b = h.create_session();
  // This session lies in another directory and must survive the deletion below.
  auto other = h.run(h.actor.create_session((h.dir / "elsewhere").string()));
  ASSERT_TRUE(other);
  // A directory without sessions is no error; it simply counts zero.
  auto none = h.run(h.actor.delete_project((h.dir / "nowhere").string()));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  auto deleted = h.run(h.actor.delete_project(h.work.string()));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 2u);
  auto left = h.run(h.core.session_manager->list_sessions());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().session_id, *other);

  // Here the actor is told to stop while its handle lives on, so later calls through that handle
  // must be answered with an error instead of waiting forever.
  ASSERT_TRUE(h.run(h.actor.shutdown()));
  auto after = h.run(h.actor.create_session(h.work.string()));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "Command actor is unavailable");
  (void)a;
  (void)b;
}

}  // namespace
}  // namespace quorvane::server::handler
