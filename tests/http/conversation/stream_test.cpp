// The conversation stream over a real session store: cursor rules, replay, the catch-up
// filter, keep-alives, the backlog cap and the ways a stream ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/json/nlohmann.hpp"
#include "core/payload.hpp"
#include "http/conversation/conversation_fixture.hpp"
#include "http/conversation/sse.hpp"
#include "http/conversation/stream.hpp"
#include "support/async.hpp"
#include "testing/temp_dir.hpp"
#include "server/api/session_access.hpp"
#include "server/server_event_bus.hpp"
#include "storage/read_model.hpp"
#include "support/async/cancel.hpp"

namespace quorvane::http::conversation {
namespace {

using namespace std::chrono_literals;
using testing::as_message;
using testing::event_data;
using testing::event_of;

const std::string kUser = R"({"type":"user_message","message_id":"u1","text":"hi","attachments":[]})";
// The cursor here is "0" whatever the session has stored; the tests below expect it even after
// event 1 was stored.
const std::string kRehydrate0 = R"({"sessionId":"s1","cursor":{"value":"0"},"delta":{"kind":"rehydrateRequired"}})";

// A real file store and fan-out behind one stream. The two are fed separately: `store` writes only
// to the repository, and a test publishes to the fan-out itself, so it can choose which events
// arrive as replay, as live, or as both. The fixture must outlive its streams, because a source
// callback refers to it.
struct StreamFixture {
  support::Runtime runtime{2};
  quorvane::testing::TempDir dir;
  std::shared_ptr<storage::SessionRepository> repository = storage::make_file_session_repository(dir / "projects");
  std::shared_ptr<server::ClientFanout> fanout = std::make_shared<server::ClientFanout>();
  std::optional<server::LiveMessageView> live;

  StreamFixture() {
    auto created = runtime.block_on(repository->create_session("s1", "/w", "m", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(created);
  }

  // The event goes in without a sequence number and the repository assigns it, counting from 1 in
  // a new session.
  core::Event store(std::string payload, std::optional<std::string> turn = "t1") {
    auto stored = runtime.block_on(repository->append_event(event_of(payload, std::nullopt, turn)));
    EXPECT_TRUE(stored);
    return *stored;
  }

  // The callbacks hold the repository through their own shared pointer. Tests reset `fanout` and
  // expect the stream to end, so an open stream must not keep the fan-out alive.
  StreamSources sources() {
    StreamSources s;
    s.fanout = fanout;
    auto repo = repository;
    s.events_after = [repo](std::string id, std::string cursor) {
      return repo->read_events_after(std::move(id), std::move(cursor));
    };
    s.latest_cursor = [repo](std::string id) { return repo->latest_cursor(std::move(id)); };
    s.read_model = [repo](std::string id) -> support::Awaitable<std::expected<storage::SessionReadModel, std::string>> {
      auto loading = repo->load_read_model(std::move(id));
      auto model = co_await std::move(loading);
      if (!model) co_return std::unexpected(model.error().to_string());
      co_return std::move(*model);
    };
    // Reads the member at the time of the call, so a test sets `live` before it opens the stream.
    s.peek_live = [this](const std::string&) { return live; };
    return s;
  }

  // Opening already subscribes to the fan-out. What a test publishes between `open` and
  // `run_stream` waits in the stream's queue and is not lost.
  std::unique_ptr<ConversationStream> open(std::optional<std::string> cursor, StreamOptions options = {}) {
    auto opened = runtime.block_on(open_conversation_stream(sources(), "s1", std::move(cursor), options));
    EXPECT_TRUE(opened);
    return opened ? std::move(*opened) : nullptr;
  }
};

// Collects what a stream writes; `stop_after` chunks end it (the client goes away).
struct Collector {
  std::mutex mutex;
  std::vector<std::string> chunks;
  // The sink returns false with the chunk that reaches this number. With 2 the first chunk returns
  // true and the second false; with the default 0 the first one already ends the stream.
  std::size_t stop_after = 0;

  ConversationStream::Sink sink() {
    // Captures `this`, so the collector has to live until the run is over.
    return [this](std::string chunk) -> support::Awaitable<bool> {
      std::lock_guard lock(mutex);
      chunks.push_back(std::move(chunk));
      co_return chunks.size() < stop_after;
    };
  }
  std::vector<std::string> data() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    // A keep-alive is shortened to ":" so that tests can tell it from an event.
    for (const auto& c : chunks) out.push_back(c == kKeepAliveComment ? std::string(":") : event_data(c));
    return out;
  }
};

// The last token passed to `run` is never cancelled, so in these tests a client leaves only by its
// sink returning false. The stream is a raw pointer and must be kept by the caller until the run
// ends.
support::Awaitable<void> run_stream(ConversationStream* stream, ConversationStream::Sink sink,
                                    support::CancellationToken shutdown = {}) {
  auto running = stream->run(std::move(sink), std::move(shutdown), support::CancellationToken{});
  co_await std::move(running);
}

TEST(ConversationStream, UnusableCursorAsksForTheSnapshotThenGoesLive) {
  // Not a number, empty, negative, a sign without digits, a leading space, and 2^64, which is one
  // more than the largest 64-bit value.
  for (std::string cursor : {"abc", "", "-1", "+", " 7", "18446744073709551616"}) {
    StreamFixture f;
    f.store(kUser);
    auto stream = f.open(cursor);
    Collector out;
    out.stop_after = 2;
    // Queued before the run starts. It must follow the reload request, as a bad cursor does not
    // stop live delivery.
    f.fanout->publish(as_message(event_of(R"({"type":"assistant_text_delta","message_id":"m","delta":"x"})", 9)));
    f.runtime.block_on(run_stream(stream.get(), out.sink()));
    auto data = out.data();
    ASSERT_EQ(data.size(), 2u) << cursor;
    EXPECT_EQ(data[0], kRehydrate0) << cursor;
    EXPECT_EQ(data[1], R"({"sessionId":"s1","cursor":{"value":"9"},"delta":{"kind":"patchBlock","blockId":"m","textDelta":"x"}})");
  }
  // The limits of what is accepted: a leading plus sign, and the largest unsigned 64-bit value.
  EXPECT_TRUE(is_valid_stream_cursor("+7"));
  EXPECT_TRUE(is_valid_stream_cursor("18446744073709551615"));
}

TEST(ConversationStream, ReplaysFinishedBlocksThenOnlyNewerLiveEvents) {
  StreamFixture f;
  f.store(kUser);                                                                      // 1
  f.store(R"({"type":"assistant_message_started","message_id":"m1"})");               // 2
  f.store(R"({"type":"assistant_message_completed","message_id":"m1","text":"Hey"})");  // 3
  // m2 has started but not finished, so the store has no text for it. That text can only come from
  // the live view set next.
  f.store(R"({"type":"assistant_message_started","message_id":"m2"})");               // 4
  f.live = server::LiveMessageView{"m2", "so far", "why"};
  // The client already has event 1, so the replay covers 2 to 4.
  auto stream = f.open("1");
  // Published while the replay was being read: the duplicate of 4 is dropped, 5 passes.
  f.fanout->publish(as_message(event_of(R"({"type":"assistant_text_delta","message_id":"m2","delta":"a"})", 4)));
  f.fanout->publish(as_message(event_of(R"({"type":"assistant_text_delta","message_id":"m2","delta":"b"})", 5)));
  // An event of another session on the same fan-out; none of the expected chunks comes from it.
  f.fanout->publish(as_message(event_of(R"({"type":"turn_started"})", 1, "t", "stranger")));
  Collector out;
  // Three replayed events, two chunks for the live text and thinking of m2, and the one newer
  // event. The live chunks carry cursor 4, the last replayed sequence, so a client that reconnects
  // there does not skip event 5.
  out.stop_after = 6;
  f.runtime.block_on(run_stream(stream.get(), out.sink()));
  auto data = out.data();
  const std::vector<std::string> expected = {
      R"({"sessionId":"s1","cursor":{"value":"2"},"delta":{"kind":"appendBlock","block":{"kind":"assistant","id":"m1","text":"","status":"streaming"}}})",
      R"({"sessionId":"s1","cursor":{"value":"3"},"delta":{"kind":"appendBlock","block":{"kind":"assistant","id":"m1","text":"Hey","status":"complete"}}})",
      R"({"sessionId":"s1","cursor":{"value":"4"},"delta":{"kind":"appendBlock","block":{"kind":"assistant","id":"m2","text":"","status":"streaming"}}})",
      R"({"sessionId":"s1","cursor":{"value":"4"},"delta":{"kind":"patchBlock","blockId":"m2","textDelta":"so far"}})",
      R"({"sessionId":"s1","cursor":{"value":"4"},"delta":{"kind":"thinkingDelta","blockId":"m2","delta":"why"}})",
      R"({"sessionId":"s1","cursor":{"value":"5"},"delta":{"kind":"patchBlock","blockId":"m2","textDelta":"b"}})",
  };
  EXPECT_EQ(data, expected);
}

// What waits for the user, and an interrupted turn's reload, are replayed as they went live.
TEST(ConversationStream, ReplaySendsApprovalsAndAnAbortAsLive) {
  StreamFixture f;
  f.store(R"({"type":"tool_call_requested","call_id":"c1","tool_name":"shell","arguments":{"command":"ls"}})");  // 1
  f.store(R"({"type":"tool_approval_requested","call_id":"c1","tool_name":"shell","prompt":"Run?","rule_key":"shell:shell","source":"core","arguments":{}})");  // 2
  // An answer is sent as pending false, and the block's metadata is not simply dropped.
  f.store(R"({"type":"tool_approval_resolved","call_id":"c1","decision":"deny_once"})");  // 3
  // This reload carries the event's own cursor 4, unlike the one for an unusable cursor.
  f.store(R"({"type":"turn_aborted_context"})");                                        // 4
  // Cursor "0" is valid and replays the session from its first event.
  auto stream = f.open("0");
  Collector out;
  out.stop_after = 4;
  f.runtime.block_on(run_stream(stream.get(), out.sink()));
  const std::vector<std::string> expected = {
      R"({"sessionId":"s1","cursor":{"value":"1"},"delta":{"kind":"appendBlock","block":{"kind":"toolCall","id":"c1","name":"shell","arguments":"$ ls","text":"","status":"streaming","argumentsJson":{"command":"ls"}}}})",
      R"({"sessionId":"s1","cursor":{"value":"2"},"delta":{"kind":"patchToolMetadata","blockId":"c1","metadata":{"toolGateApproval":{"pending":true,"prompt":"Run?","ruleKey":"shell:shell"}}}})",
      R"({"sessionId":"s1","cursor":{"value":"3"},"delta":{"kind":"patchToolMetadata","blockId":"c1","metadata":{"toolGateApproval":{"pending":false}}}})",
      R"({"sessionId":"s1","cursor":{"value":"4"},"delta":{"kind":"rehydrateRequired"}})",
  };
  EXPECT_EQ(out.data(), expected);
}

TEST(ConversationStream, ValidCursorWithNothingAfterItStreamsLiveWithoutDuplicateCheck) {
  StreamFixture f;
  f.store(kUser);
  // Event 1 is the last one stored, so nothing follows cursor 5 and the replay is empty.
  auto stream = f.open("+5");
  EXPECT_TRUE(stream->initial_events().empty());
  // With no replayed sequence there is nothing to compare live events with. Event 1 therefore
  // passes, although it is below the cursor the client sent.
  EXPECT_FALSE(stream->projector().last_replayed_seq());
  Collector out;
  out.stop_after = 1;
  f.fanout->publish(as_message(event_of(kUser, 1)));
  f.runtime.block_on(run_stream(stream.get(), out.sink()));
  EXPECT_EQ(out.data().at(0),
            R"({"sessionId":"s1","cursor":{"value":"1"},"delta":{"kind":"appendBlock","block":{"kind":"user","id":"u1","text":"hi"}}})");
}

TEST(ConversationStream, QuietStreamSendsKeepAlivesAndAnEventRestartsTheTimer) {
  StreamFixture f;
  // Without a cursor the stream starts live and sends no reload request, so the first chunk is the
  // published event.
  auto stream = f.open(std::nullopt, StreamOptions{80ms, kMaxQueuedStreamItems});
  Collector out;
  out.stop_after = 3;
  auto started = std::chrono::steady_clock::now();
  std::thread publisher([&] {
    // The event comes 20ms into the first 80ms interval, before a keep-alive is due.
    std::this_thread::sleep_for(20ms);
    f.fanout->publish(as_message(event_of(kUser, 1)));
  });
  f.runtime.block_on(run_stream(stream.get(), out.sink()));
  publisher.join();
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto data = out.data();
  ASSERT_EQ(data.size(), 3u);
  EXPECT_NE(data[0].find("appendBlock"), std::string::npos);
  EXPECT_EQ(data[1], ":");
  EXPECT_EQ(data[2], ":");
  // Both keep-alives follow the event, and each needs a full quiet interval: 2 times 80ms is
  // 160ms.
  EXPECT_GE(elapsed, 160ms);
}

TEST(ConversationStream, ClientThatStopsReadingIsCutOffWithRehydrate) {
  StreamFixture f;
  // At most three items may wait, so a few publications are enough to pass the cap.
  auto stream = f.open(std::nullopt, StreamOptions{kKeepAliveInterval, 3});
  auto [release, released] = support::oneshot<bool>();
  // The sink is copied when it is passed to `run_stream`, so the receiver is held through a shared
  // pointer that the copies have in common.
  auto gate = std::make_shared<support::OneshotReceiver<bool>>(std::move(released));
  std::vector<std::string> chunks;
  // Set on a runtime thread and polled by the driver, hence atomic.
  std::atomic<bool> blocked{false};
  ConversationStream::Sink sink = [&, gate](std::string chunk) -> support::Awaitable<bool> {
    chunks.push_back(std::move(chunk));
    // Only the first write waits for the gate. Later ones return at once, so the final event can
    // get out after the release.
    if (chunks.size() == 1) {
      blocked = true;
      auto waiting = gate->recv();
      co_await std::move(waiting);  // the client does not read
    }
    co_return true;
  };
  std::thread driver([&] {
    f.fanout->publish(as_message(event_of(kUser, 1)));
    while (!blocked) std::this_thread::sleep_for(1ms);
    // Past the cap the stream leaves the fan-out (a publication then prunes it), although
    // its writer is still stuck.
    auto give_up = std::chrono::steady_clock::now() + 5s;
    // A stream that has left is removed during a publication, so the loop has to keep publishing
    // to see the count fall. After ten events it slows down to give the stream's task time to run.
    for (std::uint64_t seq = 2; f.fanout->subscriber_count() > 0 && std::chrono::steady_clock::now() < give_up; ++seq) {
      f.fanout->publish(as_message(event_of(kUser, seq)));
      if (seq > 10) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(f.fanout->subscriber_count(), 0u);
    // Lets the stuck write return. Without it the last event could not be written and the run
    // would not end normally.
    release.send(true);
  });
  f.runtime.block_on(run_stream(stream.get(), sink));
  driver.join();
  // The event that was stuck and then the reload request. What was queued in between is dropped,
  // as the reload covers it.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(event_data(chunks[1]), kRehydrate0);
}

// A text delta of `bytes` bytes for message m1.
core::ServerMessage text_delta(std::size_t bytes) {
  core::Event event = core::Event::create("s1", std::string("t1"),
                                          core::payload::AssistantTextDelta{"m1", std::string(bytes, 'x')});
  return as_message(std::move(event));
}

// The byte bound, not the item cap, ends a stream whose client stopped reading during a long
// reply: a few hundred kilobytes of deltas are far below the item cap.
TEST(ConversationStream, ClientThatStopsReadingDuringALongReplyIsCutOffByBytes) {
  StreamFixture f;
  StreamOptions options;
  // 65536 bytes hold the text of 16 deltas of 4096 bytes. The item cap keeps its default and is
  // not meant to be reached.
  options.max_queued_bytes = 64 * 1024;
  auto stream = f.open(std::nullopt, options);
  auto [release, released] = support::oneshot<bool>();
  auto gate = std::make_shared<support::OneshotReceiver<bool>>(std::move(released));
  std::vector<std::string> chunks;
  std::atomic<bool> blocked{false};
  ConversationStream::Sink sink = [&, gate](std::string chunk) -> support::Awaitable<bool> {
    chunks.push_back(std::move(chunk));
    if (chunks.size() == 1) {
      blocked = true;
      auto waiting = gate->recv();
      co_await std::move(waiting);  // the client does not read
    }
    co_return true;
  };
  // Changed only by the driver thread and read after the join, so it needs no atomic.
  std::size_t published = 0;
  std::thread driver([&] {
    f.fanout->publish(as_message(event_of(kUser, 1)));
    while (!blocked) std::this_thread::sleep_for(1ms);
    auto give_up = std::chrono::steady_clock::now() + 5s;
    while (f.fanout->subscriber_count() > 0 && std::chrono::steady_clock::now() < give_up) {
      f.fanout->publish(text_delta(4096));
      // The first twenty go out without a pause to fill the bound quickly; then the loop slows
      // down so that the stream's task can act.
      if (++published > 20) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(f.fanout->subscriber_count(), 0u);
    release.send(true);
  });
  f.runtime.block_on(run_stream(stream.get(), sink));
  driver.join();
  // About 17 deltas fill the bound; the stream task may run late on a busy machine, but the
  // item cap would take ten thousand.
  EXPECT_LT(published, options.max_queued_items / 10);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(event_data(chunks[1]), kRehydrate0);
}

// A client that reads gets a message larger than the whole bound, and the deltas around it.
TEST(ConversationStream, OneMessageLargerThanTheByteBoundStillReachesAReadingClient) {
  StreamFixture f;
  StreamOptions options;
  // The large delta below has 102400 bytes against a bound of 16384, so it could not fit even into
  // an empty queue if the bound were applied to a single message.
  options.max_queued_bytes = 16 * 1024;
  auto stream = f.open(std::nullopt, options);
  f.fanout->publish(as_message(event_of(R"({"type":"assistant_message_started","message_id":"m1"})", 2)));
  f.fanout->publish(text_delta(100));
  f.fanout->publish(text_delta(100 * 1024));
  f.fanout->publish(text_delta(100));
  // Closes the source before the run starts. The stream must first deliver what is queued and then
  // end, because the collector's limit of 100 chunks is not reached.
  f.fanout.reset();
  Collector out;
  out.stop_after = 100;
  f.runtime.block_on(run_stream(stream.get(), out.sink()));
  // Adds up text sizes and does not count chunks, so the result does not depend on how the deltas
  // are divided among chunks.
  std::size_t text = 0;
  for (const auto& data : out.data()) {
    EXPECT_EQ(data.find("rehydrateRequired"), std::string::npos);
    auto event = nlohmann::json::parse(data);
    if (event["delta"]["kind"] == "patchBlock") text += event["delta"]["textDelta"].get<std::string>().size();
  }
  // 100 + 102400 + 100 bytes, so nothing was lost or sent twice.
  EXPECT_EQ(text, 100u * 1024u + 200u);
}

// A burst of deltas far beyond the byte bound arrives while the writer is still busy with
// what came before, and the client takes every write: the backlog is the writer's own, and
// the client gets the whole burst. The same burst towards a client whose write waits past
// `stalled_write` ends that stream.
TEST(ConversationStream, ABurstPastTheBoundReachesAClientThatTakesEveryWrite) {
  for (const bool client_reads : {true, false}) {
    SCOPED_TRACE(client_reads ? "reading client" : "stalled client");
    StreamFixture f;
    StreamOptions options;
    // The burst has 16 deltas of 4096 bytes, 65536 in all, which is four times this bound.
    options.max_queued_bytes = 16 * 1024;
    options.stalled_write = 100ms;
    auto stream = f.open(std::nullopt, options);
    // These two flags fix the order: the burst starts after the first write has begun, and that
    // write does not go on until the burst is complete.
    std::atomic<bool> first_taken{false};
    std::atomic<bool> burst_sent{false};
    std::vector<std::string> chunks;
    ConversationStream::Sink sink = [&](std::string chunk) -> support::Awaitable<bool> {
      chunks.push_back(std::move(chunk));
      if (chunks.size() == 1) {
        first_taken = true;
        // The writer is held on its first write while the burst arrives: a busy writer
        // for a client that reads, a write the client does not take for one that does not.
        while (!burst_sent) {
          // Waits through the runtime, so its thread stays free for other tasks.
          auto tick = support::sleep_for(1ms);
          co_await std::move(tick);
        }
        // With a limit of 100ms for a waiting write, 20ms stays below it and 300ms goes well past
        // it.
        auto pause = support::sleep_for(client_reads ? 20ms : 300ms);
        co_await std::move(pause);
        if (!client_reads) {
          // The next arrival finds the write waiting past the limit.
          f.fanout->publish(text_delta(100));
          // Keeps the write open a little longer, so that the stream can react to this arrival
          // while the write is still waiting.
          auto still = support::sleep_for(100ms);
          co_await std::move(still);
        }
      }
      co_return chunks.size() < 1000;
    };
    std::thread driver([&] {
      f.fanout->publish(as_message(event_of(R"({"type":"assistant_message_started","message_id":"m1"})", 2)));
      while (!first_taken) std::this_thread::sleep_for(1ms);
      for (int i = 0; i < 16; ++i) f.fanout->publish(text_delta(4096));
      burst_sent = true;
      // The sink publishes through the fan-out after about 300ms and holds for another 100ms, so
      // the fan-out has to stay until then; 600ms leaves room. For the reading client the time
      // lets the burst drain before the source closes.
      std::this_thread::sleep_for(client_reads ? 200ms : 600ms);
      f.fanout.reset();
    });
    f.runtime.block_on(run_stream(stream.get(), sink));
    driver.join();
    std::size_t text = 0;
    bool reload = false;
    for (const auto& chunk : chunks) {
      const auto data = event_data(chunk);
      if (data.find("rehydrateRequired") != std::string::npos) {
        reload = true;
        continue;
      }
      auto event = nlohmann::json::parse(data);
      if (event["delta"]["kind"] == "patchBlock") text += event["delta"]["textDelta"].get<std::string>().size();
    }
    // The same burst ends in a reload request for the stalled client and in none for the reading
    // one.
    EXPECT_EQ(reload, !client_reads);
    // A stalled client reloads instead, so how much text it received is not checked.
    if (client_reads) { EXPECT_EQ(text, 16u * 4096u); }
  }
}

// A client that takes nothing at all, not even the last event, does not keep the stream and
// what its write holds: the stream ends once the grace after falling behind is over.
TEST(ConversationStream, ClientThatNeverReadsAgainIsClosedAfterTheGrace) {
  StreamFixture f;
  StreamOptions options;
  options.max_queued_bytes = 16 * 1024;
  // Kept short, as the test has to wait it out.
  options.overflow_grace = 50ms;
  auto stream = f.open(std::nullopt, options);
  // Nothing is ever sent through `never`. It stays in scope to the end, so the sink's wait is not
  // completed during the run.
  auto [never, never_sent] = support::oneshot<bool>();
  auto gate = std::make_shared<support::OneshotReceiver<bool>>(std::move(never_sent));
  std::atomic<bool> blocked{false};
  ConversationStream::Sink sink = [&, gate](std::string) -> support::Awaitable<bool> {
    blocked = true;
    auto waiting = gate->recv();
    co_await std::move(waiting);
    co_return true;
  };
  std::thread driver([&] {
    f.fanout->publish(as_message(event_of(kUser, 1)));
    while (!blocked) std::this_thread::sleep_for(1ms);
    auto give_up = std::chrono::steady_clock::now() + 5s;
    // Publishes until the stream has left the fan-out, with a time limit so that the driver thread
    // can be joined in any case.
    while (f.fanout->subscriber_count() > 0 && std::chrono::steady_clock::now() < give_up) {
      f.fanout->publish(text_delta(4096));
      std::this_thread::sleep_for(1ms);
    }
  });
  // That this returns is the main check: the sink never finishes its write, so only the end of the
  // grace can end the run.
  f.runtime.block_on(run_stream(stream.get(), sink));
  driver.join();
  EXPECT_EQ(f.fanout->subscriber_count(), 0u);
  (void)never;
}

TEST(ConversationStream, EndsOnShutdownAndWhenTheFanOutIsGone) {
  {
    StreamFixture f;
    auto stream = f.open(std::nullopt);
    support::CancellationToken shutdown;
    std::thread stopper([&] {
      // A short delay, so that the cancel normally finds the stream already waiting for events.
      std::this_thread::sleep_for(20ms);
      shutdown.cancel();
    });
    Collector out;
    out.stop_after = 100;
    f.runtime.block_on(run_stream(stream.get(), out.sink(), shutdown));
    stopper.join();
    // Shutdown ends the stream without a closing event or a reload request.
    EXPECT_TRUE(out.data().empty());
  }
  {
    StreamFixture f;
    auto stream = f.open(std::nullopt);
    f.fanout->publish(as_message(event_of(kUser, 1)));
    // The event published just before is still in the stream's queue and has to be delivered
    // before the stream ends.
    f.fanout.reset();
    Collector out;
    out.stop_after = 100;
    f.runtime.block_on(run_stream(stream.get(), out.sink()));
    EXPECT_EQ(out.data().size(), 1u);
  }
}

// A stream's queue in the fan-out is freed when the stream ends, also when nothing is
// published afterwards (an idle server), and when it is dropped without ever running.
TEST(ConversationStream, LeavesTheFanOutWhenItEndsWithoutAPublication) {
  StreamFixture f;
  // A plain subscriber held for the whole test, so the count should end at one and not at zero.
  auto stays = f.fanout->subscribe();
  auto ran = f.open(std::nullopt);
  auto never_ran = f.open(std::nullopt);
  // The subscriber above and the two streams, neither of which has run: opening alone takes a
  // place.
  EXPECT_EQ(f.fanout->subscriber_count(), 3u);
  support::CancellationToken shutdown;
  // Cancelled in advance, so the run ends without any event being published.
  shutdown.cancel();
  Collector out;
  out.stop_after = 100;
  f.runtime.block_on(run_stream(ran.get(), out.sink(), shutdown));
  ran.reset();
  // No publication has happened since, so the place was given up by the stream itself and not by
  // pruning.
  EXPECT_EQ(f.fanout->subscriber_count(), 2u);
  never_ran.reset();
  EXPECT_EQ(f.fanout->subscriber_count(), 1u);
}

TEST(ConversationStream, UnknownSessionDoesNotOpen) {
  StreamFixture f;
  // Calls the open function directly, because the fixture's `open` would record the expected
  // refusal as a failure.
  auto opened = f.runtime.block_on(open_conversation_stream(f.sources(), "nope", std::nullopt));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), StreamOpenError::SessionNotFound);
}

}  // namespace
}  // namespace quorvane::http::conversation
