// The peer end to end over a socket pair: outbound calls and how they end (result, failure,
// time-out, closed input, caller cancel), inbound dispatch (handlers, cancels, missing
// handlers, skipped frames, the task bound) and the separation of the two id spaces.
#include <atomic>
#include <thread>
#include <stdexcept>

#include "extension_sdk/runtime/task_utils.hpp"
#include "log/log.hpp"
#include "peer_fixture.hpp"

namespace quorvane::extension_sdk::testing {
namespace {

// Drives a peer through real socket frames and checks what its callers, its handlers and the other
// side each observe. Tests install handlers, start the read loop and then run a coroutine on the
// fixture's runtime; the other end is a second peer or a raw transport whose frames the test
// writes and reads itself. Handlers run beside the test body, so gates, atomic counters and
// polling put the steps in order before anything is asserted. Outbound calls are followed through
// the pending count, inbound ones through the inbound count and the number of live tasks. A peer
// whose conversation has not already ended is closed at the end of its test.
InvokeHandler echo_handler(std::vector<std::string>* seen_ids = nullptr) {
  return [seen_ids](InvokeMsg msg, InvokeCancelState) -> Awaitable<InvokeResult> {
    if (seen_ids) seen_ids->push_back(msg.id);
    if (msg.capability == "fail") co_return std::unexpected(ErrorPayload{"boom", "it broke"});
    if (msg.capability == "fail_bare") co_return InvokeOutput::value(nullptr);
    co_return InvokeOutput::value(nlohmann::json{{"echo", msg.input}, {"caller", msg.caller_extension_id.value_or("")}});
  };
}

TEST_F(PeerTest, InvokeReturnsTheResultUnderCountedIds) {
  auto host = make_peer();
  auto ext = make_other_peer();
  std::vector<std::string> ids;
  // The handler keeps a pointer to ids, so the vector has to outlive the calls and is read only
  // after the coroutine has received all three answers.
  ext->set_invoke_handler(echo_handler(&ids));
  host->spawn_read_loop();
  ext->spawn_read_loop();
  runtime.block_on([&]() -> Awaitable<void> {
    auto op1 = host->invoke("handler.invoke", nlohmann::json{{"x", 1}}, "ext-a", 5s);
    auto first = co_await std::move(op1);
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (nlohmann::json{{"echo", {{"x", 1}}}, {"caller", "ext-a"}}));
    auto op2 = host->invoke("fail", nullptr, std::nullopt, 5s);
    auto failed = co_await std::move(op2);
    CO_ASSERT_FALSE(failed.has_value());
    // The text of a payload error carries the message only; the code boom does not appear in it.
    EXPECT_EQ(failed.error().to_string(), "payload error: it broke");
    auto op3 = host->invoke("fail_bare", nullptr, std::nullopt, 5s);
    auto null_out = co_await std::move(op3);
    // A null output is a success in its own right. If it were taken for a missing result, value()
    // would throw here.
    EXPECT_EQ(null_out.value(), nullptr);
  }());
  // Ids count up from req-1 for each peer, and the failed second call uses up its number like the
  // others.
  EXPECT_EQ(ids, (std::vector<std::string>{"req-1", "req-2", "req-3"}));
  EXPECT_EQ(host->pending_count(), 0u);
  EXPECT_EQ(ext->inbound_count(), 0u);
  host->close();
  ext->close();
}

TEST_F(PeerTest, ResultConversionAndLateOrUnknownResults) {
  auto host = make_peer();
  auto raw = make_raw();
  host->spawn_read_loop();
  runtime.block_on([&]() -> Awaitable<void> {
    // A failed result without an error, preceded by results nobody waits for.
    auto call = support::spawn_named("call", host->invoke("x", nullptr, std::nullopt, 5s));
    // Reading the invoke first yields the id the peer chose and shows that the call is on the wire
    // before any result is sent.
    WireMessage invoke = co_await next_message(raw);
    // No call waits under req-99. Since this result reports success, handing it to the waiting
    // call by mistake would turn the expected failure below into a value.
    auto op4 = put(raw, ResultMsg{"req-99", ResultKind::InvokeResult, true, nlohmann::json(1), std::nullopt});
    co_await std::move(op4);
    auto op5 = put(raw, ResultMsg{message_id(invoke), ResultKind::InvokeResult, false, std::nullopt, std::nullopt});
    co_await std::move(op5);
    auto outcome = co_await call.join();
    CO_ASSERT_TRUE(outcome.has_value());
    // Two layers are unpacked: the outer one says whether the spawned task finished, the inner one
    // is the outcome of the call itself.
    CO_ASSERT_FALSE(outcome->has_value());
    // The result had neither output nor error, so the caller gets this fixed text instead.
    EXPECT_EQ(outcome->error().to_string(), "payload error: invoke failed");
    EXPECT_EQ(host->pending_count(), 0u);
  }());
  host->close();
}

TEST_F(PeerTest, SilentPeerTimesOutClearsItsStateAndSendsACancel) {
  auto host = make_peer();
  auto raw = make_raw();
  host->spawn_read_loop();
  // The slot is shared with the call, which publishes its request id there while it runs and
  // empties it when it ends.
  auto active = std::make_shared<ActiveRequestSlot>();
  runtime.block_on([&]() -> Awaitable<void> {
    auto call = support::spawn_named("call", host->invoke("slow", nullptr, std::nullopt, 50ms, std::nullopt, active));
    WireMessage invoke = co_await next_message(raw);
    CO_ASSERT_TRUE(std::holds_alternative<InvokeMsg>(invoke));
    // The invoke has arrived, so the id must already be in the slot. This has to be read within
    // the 50 ms before the call times out.
    EXPECT_EQ(active->get(), std::optional<std::string>("req-1"));
    auto outcome = co_await call.join();
    CO_ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().to_string(), "request timed out");
    EXPECT_EQ(host->pending_count(), 0u);
    EXPECT_EQ(active->get(), std::nullopt);
    // The other side is told that nobody waits for req-1 any more.
    WireMessage cancel = co_await next_message(raw);
    CO_ASSERT_TRUE(std::holds_alternative<CancelMsg>(cancel));
    EXPECT_EQ(std::get<CancelMsg>(cancel).id, "req-1");
    EXPECT_EQ(std::get<CancelMsg>(cancel).reason, kTimeoutCancelReason);
    // Its late result is dropped and leaves nothing behind.
    auto op6 = put(raw, ResultMsg{"req-1", ResultKind::InvokeResult, true, nlohmann::json(1), std::nullopt});
    co_await std::move(op6);
    // Gives the read loop time to take the late result; without the pause the count could be
    // checked before the frame was read.
    auto op7 = support::sleep_for(10ms);
    co_await std::move(op7);
    EXPECT_EQ(host->pending_count(), 0u);
  }());
  host->close();
}

TEST_F(PeerTest, EndOfInputFailsEveryPendingCallAndLaterCalls) {
  auto host = make_peer();
  auto raw = make_raw();
  host->spawn_read_loop();
  runtime.block_on([&]() -> Awaitable<void> {
    auto one = support::spawn_named("one", host->invoke("a", nullptr, std::nullopt, 5s));
    auto two = support::spawn_named("two", host->invoke("b", nullptr, std::nullopt, 5s));
    // Both invokes are taken off the wire before the close, so both calls are certain to be
    // waiting for a result when the input ends. Their order does not matter here.
    WireMessage first_invoke = co_await next_message(raw);
    WireMessage second_invoke = co_await next_message(raw);
    EXPECT_EQ(host->pending_count(), 2u);
    // Both descriptors of end B refer to one socket, so closing just one of them would not end the
    // host's input.
    raw.reset();  // the other side's output ends
    auto first = co_await one.join();
    auto second = co_await two.join();
    EXPECT_EQ(first->error().to_string(), "peer closed");
    EXPECT_EQ(second->error().to_string(), "peer closed");
    EXPECT_TRUE(host->is_closed());
    // A call made after the close fails with the same closed error and must not leave a pending
    // entry that nothing would ever complete.
    auto call = host->invoke("c", nullptr, std::nullopt, 5s);
    auto later = co_await std::move(call);
    EXPECT_EQ(later.error(), PeerError::closed());
    EXPECT_EQ(host->pending_count(), 0u);
  }());
}

TEST_F(PeerTest, CallerCancellationIsForwardedWhileTheCallWaitsForItsResult) {
  auto host = make_peer();
  auto raw = make_raw();
  host->spawn_read_loop();
  runtime.block_on([&]() -> Awaitable<void> {
    support::CancellationToken token;
    auto call = support::spawn_named("call", host->invoke("x", nullptr, std::nullopt, 5s, token));
    WireMessage invoke = co_await next_message(raw);
    // Cancelled only after the invoke has been read, so the call is already waiting for its result
    // and the next frame must be the cancel.
    token.cancel();
    WireMessage cancel = co_await next_message(raw);
    CO_ASSERT_TRUE(std::holds_alternative<CancelMsg>(cancel));
    EXPECT_EQ(std::get<CancelMsg>(cancel).id, message_id(invoke));
    EXPECT_EQ(std::get<CancelMsg>(cancel).reason, "caller_cancelled");
    // Cancelling does not end the call by itself. The caller still waits, and a result that
    // arrives afterwards is delivered as usual, here the value done.
    auto op10 = put(raw, ResultMsg{message_id(invoke), ResultKind::InvokeResult, true, nlohmann::json("done"), std::nullopt});
    co_await std::move(op10);
    auto outcome = co_await call.join();
    EXPECT_EQ(outcome->value(), "done");
  }());
  host->close();
}

// A handler that waits until the other side cancels it (or a second passes) and reports
// what it saw.
InvokeHandler waiting_handler(std::atomic<int>* started) {
  // The outcome of the wait is ignored because the state tells the two endings apart. If no cancel
  // arrives within the second, the reply says cancelled false with an empty reason, so a lost
  // cancel shows up as a wrong output and not as a hang.
  return [started](InvokeMsg msg, InvokeCancelState state) -> Awaitable<InvokeResult> {
    started->fetch_add(1);
    auto token = state.token();
    auto wait = support::with_timeout(1s, token.cancelled());
    auto waited = co_await std::move(wait);
    (void)waited;
    co_return InvokeOutput::value(nlohmann::json{{"cancelled", state.cancelled()}, {"reason", state.reason().value_or("")}});
  };
}

TEST_F(PeerTest, InboundCancelReachesItsInvocationEvenWhenItArrivesFirst) {
  auto ext = make_peer();
  auto raw = make_raw();
  std::atomic<int> started{0};
  ext->set_invoke_handler(waiting_handler(&started));
  ext->spawn_read_loop();
  runtime.block_on([&]() -> Awaitable<void> {
    auto op11 = put(raw, InvokeMsg{"req-1", "work"});
    co_await std::move(op11);
    // The reason sent on the wire does not reach the handler; both replies below report
    // host_cancel, whatever the frame said.
    auto op12 = put(raw, CancelMsg{"req-1", "anything"});
    co_await std::move(op12);
    // A cancel that overtakes its invoke still applies once the invoke arrives.
    auto op13 = put(raw, CancelMsg{"req-2", "early"});
    co_await std::move(op13);
    auto op14 = put(raw, InvokeMsg{"req-2", "work"});
    co_await std::move(op14);
    // The two invocations run side by side and may answer in either order, so both replies are
    // held to the same output and the id only labels a failure.
    for (int i = 0; i < 2; ++i) {
      WireMessage reply = co_await next_message(raw);
      CO_ASSERT_TRUE(std::holds_alternative<ResultMsg>(reply));
      auto& result = std::get<ResultMsg>(reply);
      EXPECT_TRUE(result.success);
      EXPECT_EQ(result.kind, ResultKind::InvokeResult);
      EXPECT_EQ(result.output, (nlohmann::json{{"cancelled", true}, {"reason", "host_cancel"}})) << result.id;
    }
    // The reply can be read before the peer has removed the entry, hence the poll instead of a
    // single check.
    auto op15 = eventually([&] { return ext->inbound_count() == 0; });
    bool cleared = co_await std::move(op15);
    EXPECT_TRUE(cleared);
  }());
  ext->close();
}

TEST_F(PeerTest, OutboundCancelNeverCancelsAnInboundCallWithTheSameId) {
  auto peer = make_peer();
  auto raw = make_raw();
  std::atomic<int> started{0};
  peer->set_invoke_handler(waiting_handler(&started));
  peer->spawn_read_loop();
  runtime.block_on([&]() -> Awaitable<void> {
    auto op16 = put(raw, InvokeMsg{"req-1", "work"});
    co_await std::move(op16);
    // The inbound req-1 must be running before the peer makes its own call, otherwise the two ids
    // would not overlap.
    auto op17 = eventually([&] { return started.load() == 1; });
    bool running = co_await std::move(op17);
    CO_ASSERT_TRUE(running);
    // The peer's own call req-1 times out and is cancelled: only the wire sees that cancel.
    auto op18 = peer->invoke("x", nullptr, std::nullopt, 20ms);
    auto own = co_await std::move(op18);
    EXPECT_EQ(own.error(), PeerError::timed_out());
    // This is the peer's first outbound call, so it is also numbered req-1. After the automatic
    // cancel of the time-out, an explicit one under the same id must leave the inbound handler
    // alone too.
    auto op19 = peer->cancel("req-1", "caller_cancelled");
    co_await std::move(op19);
    EXPECT_EQ(peer->inbound_count(), 1u);
    // Only a cancel that comes in from the other side may end the handler.
    auto op20 = put(raw, CancelMsg{"req-1"});
    co_await std::move(op20);
    // The peer's own invoke and its cancels are ahead on the wire, so other messages are skipped
    // until the handler's result turns up.
    for (;;) {
      WireMessage message = co_await next_message(raw);
      if (auto* result = std::get_if<ResultMsg>(&message)) {
        EXPECT_EQ(result->output, (nlohmann::json{{"cancelled", true}, {"reason", "host_cancel"}}));
        break;
      }
    }
  }());
  peer->close();
}

TEST_F(PeerTest, ASecondInvokeUnderTheSameIdKeepsItsRegistrationWhenTheFirstEnds) {
  auto peer = make_peer();
  auto raw = make_raw();
  std::atomic<int> started{0};
  // The gate decides when the first invocation ends, independently of any cancel, so the test
  // controls which of the two finishes first.
  auto first_gate = std::make_shared<support::CancellationToken>();
  peer->set_invoke_handler([&started, first_gate](InvokeMsg msg, InvokeCancelState state) -> Awaitable<InvokeResult> {
    started.fetch_add(1);
    if (msg.capability == "first") {
      co_await first_gate->cancelled();
    } else {
      auto token = state.token();
      auto wait = support::with_timeout(2s, token.cancelled());
      auto waited = co_await std::move(wait);
      (void)waited;
    }
    co_return InvokeOutput::value(nlohmann::json{{"who", msg.capability}, {"cancelled", state.cancelled()}});
  });
  peer->spawn_read_loop();
  runtime.block_on([&]() -> Awaitable<void> {
    auto op1 = put(raw, InvokeMsg{"dup", "first"});
    co_await std::move(op1);
    auto op2 = put(raw, InvokeMsg{"dup", "second"});
    co_await std::move(op2);
    // Both handlers must be running under the id dup at once; letting the first end earlier would
    // not test the overlap.
    auto both = eventually([&] { return started.load() == 2; });
    bool running = co_await std::move(both);
    CO_ASSERT_TRUE(running);
    // The first ends first; the cancel that follows still reaches the second.
    first_gate->cancel();
    WireMessage first = co_await next_message(raw);
    EXPECT_EQ(std::get<ResultMsg>(first).output, (nlohmann::json{{"who", "first"}, {"cancelled", false}}));
    // The end of the first may remove only its own registration. If it removed whatever was stored
    // under dup, the cancel below would find nothing, and the second would answer cancelled false
    // after its two seconds.
    EXPECT_EQ(peer->inbound_count(), 1u);
    auto op3 = put(raw, CancelMsg{"dup"});
    co_await std::move(op3);
    WireMessage second = co_await next_message(raw);
    EXPECT_EQ(std::get<ResultMsg>(second).output, (nlohmann::json{{"who", "second"}, {"cancelled", true}}));
  }());
  peer->close();
}

TEST_F(PeerTest, MissingHandlersAnswerNotSupportedAndInitializeSetsTheFlag) {
  auto peer = make_peer();
  auto raw = make_raw();
  peer->spawn_read_loop();
  runtime.block_on([&]() -> Awaitable<void> {
    InitializeMsg init{"req-1", "1", PeerInfo{"ext", "extension"}};
    co_await put(raw, init);
    WireMessage reply = co_await next_message(raw);
    // Without a handler the peer still answers, so the other side gets an error at once instead of
    // waiting for its own time-out.
    EXPECT_EQ(serialize_wire_message(reply),
              R"({"type":"result","id":"req-1","kind":"initialize_result","success":false,)"
              R"("error":{"code":"not_supported","message":"initialize handler not configured","retryable":false}})");
    // A refused initialize must not mark the peer as initialized.
    EXPECT_FALSE(peer->is_initialized());
    // The last field asks for a stream, yet with no handler the answer is a plain failed result,
    // not a failed event.
    auto op21 = put(raw, InvokeMsg{"req-2", "x", nullptr, true});
    co_await std::move(op21);
    reply = co_await next_message(raw);
    EXPECT_EQ(serialize_wire_message(reply),
              R"({"type":"result","id":"req-2","kind":"invoke_result","success":false,)"
              R"("error":{"code":"not_supported","message":"invoke handler not configured","retryable":false}})");

    // The handler runs while the flag is still false; the flag is set by the time the reply has
    // been read. It is installed after the read loop started and applies to the next initialize,
    // which reuses the id req-1.
    peer->set_initialize_handler([&](InitializeMsg msg) -> Awaitable<InitializeResult> {
      EXPECT_FALSE(peer->is_initialized());
      co_return InitializeOutput{PeerInfo{"quorvane", "host"}, std::nullopt, {CapabilityDescriptor{"cap", "d"}}, nullptr};
    });
    co_await put(raw, init);
    reply = co_await next_message(raw);
    EXPECT_TRUE(peer->is_initialized());
    // The text is compared exactly, so key order counts. Keys inside output come out in
    // alphabetical order, as the JSON library sorts them, while the envelope keeps its own order.
    // The unset optional is left out, whereas null metadata is written.
    EXPECT_EQ(serialize_wire_message(reply),
              R"({"type":"result","id":"req-1","kind":"initialize_result","success":true,"output":)"
              R"({"capabilities":[{"cancelable":false,"description":"d","input_schema":null,"name":"cap",)"
              R"("output_schema":null,"supports_stream":false}],"metadata":null,"peer":{"name":"quorvane","role":"host"}}})");
  }());
  peer->close();
}

TEST_F(PeerTest, HandlerOutcomesForStreamedAndPlainInvokes) {
  auto peer = make_peer();
  auto raw = make_raw();
  peer->set_invoke_handler([](InvokeMsg msg, InvokeCancelState) -> Awaitable<InvokeResult> {
    if (msg.capability == "fail") co_return std::unexpected(ErrorPayload{"bad", "no"});
    if (msg.capability == "events")
      co_return InvokeOutput::events({EventMsg{msg.id, EventPhase::Started}, EventMsg{msg.id, EventPhase::Completed, nullptr, 7}});
    co_return InvokeOutput::value(1);
  });
  peer->spawn_read_loop();
  runtime.block_on([&]() -> Awaitable<void> {
    struct Case {
      InvokeMsg invoke;
      std::vector<std::string> replies;
    };
    // The stream flag changes only how a failure is told: a sends a failed event, b a failed
    // result. A plain value stays a result although c asked for a stream, and the events of d go
    // out one frame each although it did not.
    std::vector<Case> cases = {
        {{"a", "fail", nullptr, true},
         {R"({"type":"event","id":"a","phase":"failed","data":null,"output":null,"error":{"code":"bad","message":"no","retryable":false}})"}},
        {{"b", "fail", nullptr, false},
         {R"({"type":"result","id":"b","kind":"invoke_result","success":false,"error":{"code":"bad","message":"no","retryable":false}})"}},
        {{"c", "value", nullptr, true}, {R"({"type":"result","id":"c","kind":"invoke_result","success":true,"output":1})"}},
        {{"d", "events", nullptr, false},
         {R"({"type":"event","id":"d","phase":"started","data":null,"output":null})",
          R"({"type":"event","id":"d","phase":"completed","data":null,"output":7})"}},
    };
    // The replies of one case are read in full before the next invoke is sent, so answers of
    // different cases cannot mix.
    for (auto& c : cases) {
      co_await put(raw, c.invoke);
      for (auto& expected : c.replies) {
        WireMessage reply = co_await next_message(raw);
        EXPECT_EQ(serialize_wire_message(reply), expected);
      }
    }
  }());
  peer->close();
}

TEST_F(PeerTest, FramesThatAreNotMessagesAreSkipped) {
  auto peer = make_peer();
  auto raw = make_raw();
  peer->set_invoke_handler(echo_handler());
  peer->spawn_read_loop();
  runtime.block_on([&]() -> Awaitable<void> {
    // Not JSON, not a message, an unknown kind, trailing text, an empty payload.
    for (std::string junk : {"nope!", "{}", R"({"type":"Invoke","id":"1"})", R"({"type":"cancel","id":"x"} x)", ""})
      write_raw(pair.b_write, std::to_string(junk.size()) + "\n" + junk);
    // Each junk frame above has a correct length header, for example 5, a newline and nope!, so
    // the stream stays aligned. An answer to this invoke shows that the reader skipped the
    // payloads and found the next header.
    auto op22 = put(raw, InvokeMsg{"req-5", "x", 5});
    co_await std::move(op22);
    WireMessage reply = co_await next_message(raw);
    EXPECT_EQ(message_id(reply), "req-5");
    EXPECT_FALSE(peer->is_closed());
  }());
  peer->close();
}

TEST_F(PeerTest, OversizeFrameEndsTheConversationWithoutWaitingForItsPayload) {
  auto peer = make_peer();
  peer->spawn_read_loop();
  runtime.block_on([&]() -> Awaitable<void> {
    auto call = support::spawn_named("call", peer->invoke("x", nullptr, std::nullopt, 5s));
    // The call has to be pending before the bad header goes out, so that its failure comes from
    // the broken conversation and not from calling a closed peer.
    auto op23 = eventually([&] { return peer->pending_count() == 1; });
    bool pending = co_await std::move(op23);
    EXPECT_TRUE(pending);
    // Only the header: a reader that tried to take 8 MiB would wait here for ever.
    write_raw(pair.b_write, "8388609\n");
    // The header announces 8 * 1024 * 1024 + 1 bytes, one past 8 MiB. The call must end as closed;
    // if the reader waited for the payload, it would end after 5 s as timed out.
    auto outcome = co_await call.join();
    EXPECT_EQ(outcome->error(), PeerError::closed());
    EXPECT_TRUE(peer->is_closed());
  }());
}

TEST_F(PeerTest, InboundTasksAreBoundedAndEntriesGoWithTheirTaskHoweverItEnds) {
  // Declared before the peer so that the log record of the throwing handler is already being
  // captured when it is written.
  log::ScopedCapture capture;
  auto peer = make_peer(PeerOptions{.max_inbound_tasks = 2});
  auto raw = make_raw();
  std::atomic<int> started{0};
  auto gate = std::make_shared<support::CancellationToken>();
  peer->set_invoke_handler([&started, gate](InvokeMsg msg, InvokeCancelState) -> Awaitable<InvokeResult> {
    started.fetch_add(1);
    // The exception leaves the handler before it produces a result, so cleanup cannot depend on a
    // normal return.
    if (msg.capability == "panic") throw std::runtime_error("handler bug");
    co_await gate->cancelled();
    co_return InvokeOutput::value(msg.id);
  });
  peer->spawn_read_loop();
  runtime.block_on([&]() -> Awaitable<void> {
    auto op24 = put(raw, InvokeMsg{"p", "panic"});
    co_await std::move(op24);
    // Zero live tasks is also true before the task has begun; the start count rules that moment
    // out.
    auto op25 = eventually([&] { return peer->inbound_tasks_alive() == 0 && started.load() == 1; });
    bool gone = co_await std::move(op25);
    EXPECT_TRUE(gone);
    EXPECT_EQ(peer->inbound_count(), 0u);
    auto logged = eventually([&] { return capture.sink().contains(log::Level::error, "background task panicked", kTaskUtilsTarget); });
    bool panicked = co_await std::move(logged);
    EXPECT_TRUE(panicked);

    for (std::string id : {"a", "b", "c"}) {
      auto op = put(raw, InvokeMsg{id, "wait"});
      co_await std::move(op);
    }
    // The count includes the throwing call, so 3 means that two of the waiting calls run and fill
    // both slots.
    auto op26 = eventually([&] { return started.load() == 3; });
    bool two = co_await std::move(op26);
    EXPECT_TRUE(two);
    // Leaves time for a third handler to start if the bound did not hold; checking at once could
    // miss it.
    auto op27 = support::sleep_for(20ms);
    co_await std::move(op27);
    EXPECT_EQ(peer->inbound_tasks_alive(), 2u);
    EXPECT_EQ(started.load(), 3);  // the third waits for a free slot
    // The gate stays cancelled, so the held-back call passes straight through once a slot is free,
    // and all three answer.
    gate->cancel();
    for (int i = 0; i < 3; ++i) {
      WireMessage reply = co_await next_message(raw);
      EXPECT_TRUE(std::holds_alternative<ResultMsg>(reply));
    }
    // The last reply may be read while its task is still ending, so the counts are polled.
    auto op28 = eventually([&] { return peer->inbound_tasks_alive() == 0 && peer->inbound_count() == 0; });
    bool idle = co_await std::move(op28);
    EXPECT_TRUE(idle);
  }());
  peer->close();
}

// The other side floods calls with large answers and reads none of them: the peer stops
// reading once the unwritten answers hold its share of memory, and answers every call it
// took once the other side reads again.
TEST_F(PeerTest, AnswersLeftUnreadStopTheReadingOnceTheyHoldThePeersShareOfMemory) {
  // The share holds four answers of 64 KiB, while 300 calls would produce 18.75 MiB. 300 is also
  // above the default task bound of 256.
  constexpr std::size_t kAnswerBytes = 64 * 1024;
  constexpr std::size_t kShare = 256 * 1024;
  constexpr int kCalls = 300;
  auto peer = make_peer(PeerOptions{.max_held_bytes = kShare});
  auto raw = make_raw();
  std::atomic<int> answered{0};
  peer->set_invoke_handler([&answered](InvokeMsg, InvokeCancelState) -> Awaitable<InvokeResult> {
    answered.fetch_add(1);
    co_return InvokeOutput::value(std::string(kAnswerBytes, 'a'));
  });
  peer->spawn_read_loop();
  // All the calls fit in the socket's buffer, written as one block: the kernel charges every
  // write its own buffer overhead, and a few hundred small writes would outgrow the buffer
  // once the peer stops reading. The thread ends before the answers are read.
  std::thread flood([&] {
    std::string bytes;
    for (int i = 0; i < kCalls; ++i) {
      std::string frame = serialize_wire_message(WireMessage(InvokeMsg{"c" + std::to_string(i), "read"}));
      bytes += std::to_string(frame.size()) + "\n" + frame;
    }
    // A write may take only part of the block, so the loop goes on from the first byte not yet
    // taken. An error ends the thread early, and the count of results at the end would then fall
    // short.
    for (std::size_t at = 0; at < bytes.size();) {
      ssize_t n = ::write(pair.b_write, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
  // Answered calls settle well below the task bound (256), which alone would let all of
  // them pile up here.
  int settled = -1;
  // Stops when two readings 50 ms apart agree, or after 400 rounds, about 20 s. Starting from -1
  // forces at least one pause. If the count goes 0, 5, 9, 9, the loop ends on the repeated 9.
  for (int i = 0; i < 400 && settled != answered.load(); ++i) {
    settled = answered.load();
    std::this_thread::sleep_for(50ms);
  }
  // Deliberately loose, since answers also sit in the socket buffer and in calls already taken. 64
  // is still far below the 300 that would be reached without a limit.
  EXPECT_LT(answered.load(), 64);
  // The limit can be overrun by calls already under way, so the check allows 64 answers on top of
  // the share: 256 KiB plus 4 MiB.
  EXPECT_LE(peer->held_bytes(), kShare + 64 * kAnswerBytes);
  flood.join();

  int results = runtime.block_on([&]() -> Awaitable<int> {
    int n = 0;
    while (n < kCalls) {
      WireMessage reply = co_await next_message(raw);
      // On a read failure next_message hands back a cancel message, so this check ends the loop
      // instead of reading a dead stream again and again.
      if (!std::holds_alternative<ResultMsg>(reply)) break;
      ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(results, kCalls) << "every call is answered once the answers are read";
  peer->close();
}

// An other side that stops reading: a frame not taken within the write deadline fails, the
// stream counts as broken, and the peer is closed (its pending calls end as "peer closed").
TEST_F(PeerTest, AFrameTheOtherSideDoesNotTakeInTimeClosesThePeer) {
  // Built by hand because the fixture's helper takes no write deadline. The pointer is kept to try
  // another write later. End B stays open but nobody reads it, so the write stalls instead of
  // failing at once.
  auto transport = std::make_shared<S5rTransport>(runtime.executor(), pair.a_write, pair.a_read, 300ms);
  auto peer = S5rPeer::create(transport);
  peer->spawn_read_loop();
  runtime.block_on([&]() -> Awaitable<void> {
    auto started = std::chrono::steady_clock::now();
    // More than the socket buffers hold: the write waits for a reader that never comes.
    auto invoking = peer->invoke("big", std::string(2 * 1024 * 1024, 'x'), std::nullopt, 30s);
    auto outcome = co_await std::move(invoking);
    CO_ASSERT_FALSE(outcome.has_value());
    // The caller whose frame got stuck sees the write error itself, not the general closed error.
    EXPECT_EQ(outcome.error().to_string(), "write frame: frame not taken within 300 ms");
    // Well below the call's own 30 s time-out, so the 300 ms write deadline must be what ended it,
    // with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(peer->is_closed());
    EXPECT_EQ(peer->pending_count(), 0u);
    // Part of the big frame may already be on the wire, so a new frame would be read as the rest
    // of it. Even these two bytes must be refused.
    auto again = transport->write_frame("{}");
    auto refused = co_await std::move(again);
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, TransportError::Kind::TimedOut) << "a broken stream takes no further frame";
  }());
}

}  // namespace
}  // namespace quorvane::extension_sdk::testing
