// Provider layer benchmarks: stream decoding throughput over a multi-megabyte recorded
// stream fed in 1-byte, 1.4 KB and 64 KB chunks, against plain memchr line splitting as the
// limit; and the time from `stream()` to the first event against the scripted model server
// on loopback, against `curl -N` reading the same reply.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ai/provider.hpp"
#include "ai/request_driver.hpp"
#include "ai/stream_decoder.hpp"
#include "testing/scripted_model_server.hpp"

namespace {

using namespace quorvane;

/// A recorded Chat Completions stream of about 4 MB: text deltas with some non-ASCII text.
const std::string& recorded_stream() {
  // The lambda runs once, on the first call, and later calls return the same string. Each
  // benchmark takes the reference before its timing loop, so building the body is not measured.
  static const std::string body = [] {
    testing::scripted::Turn turn;
    std::string text;
    while (text.size() < 1200000) text += "The quick brown fox — jumps over the lazy dog; naïve café. ";
    turn.text = text;
    turn.piece = 24;
    std::string all;
    // The server's own chunk borders are dropped by joining, so the benchmarks alone decide how
    // many bytes are fed at a time.
    for (const auto& c : testing::scripted::openai_chat(turn).chunks) all += c;
    return all;
  }();
  return body;
}

void BM_MemchrLines(benchmark::State& state) {
  const auto& body = recorded_stream();
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::size_t lines = 0;
    // Holds the start of a line whose newline has not been seen yet, across pieces of the body.
    std::string carry;
    for (std::size_t off = 0; off < body.size(); off += chunk) {
      // The minimum cuts the last piece to what is left, since the body need not be a multiple of
      // the chunk size.
      std::string_view piece(body.data() + off, std::min(chunk, body.size() - off));
      const char* p = piece.data();
      const char* end = p + piece.size();
      while (const void* hit = std::memchr(p, '\n', end - p)) {
        const char* nl = static_cast<const char*>(hit);
        // Only a line that began in an earlier piece is copied; a line lying whole in one piece is
        // used in place. With the pieces "ab" and "c\nd", carry goes from "ab" to "abc", is
        // cleared at the newline, and then keeps "d".
        if (!carry.empty()) {
          carry.append(p, nl);
          benchmark::DoNotOptimize(carry.data());
          carry.clear();
        } else {
          benchmark::DoNotOptimize(p);
        }
        ++lines;
        p = nl + 1;
      }
      carry.append(p, end);
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_SseLines(benchmark::State& state) {
  const auto& body = recorded_stream();
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // A new splitter per pass keeps an unfinished line at the end of the body from running into
    // the next pass.
    ai::SseLineSplitter splitter;
    std::size_t lines = 0;
    for (std::size_t off = 0; off < body.size(); off += chunk) {
      (void)splitter.feed(std::string_view(body.data() + off, std::min(chunk, body.size() - off)));
      // One chunk can complete many lines or none, so the splitter is drained before the next
      // feed. At one byte per chunk, most calls find nothing.
      while (auto line = splitter.next_line()) {
        benchmark::DoNotOptimize(line->data());
        ++lines;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_SseEvents(benchmark::State& state) {
  const auto& body = recorded_stream();
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // The queue's receiver is not read here, but it stays in scope until the pass ends, so the
    // sink's queue keeps its reading end while the reader works.
    auto [sender, receiver] = ai::make_event_queue();
    ai::EventSink sink(sender);
    std::size_t payloads = 0;
    // The callback gets each payload as parsed JSON, counts it and puts nothing into the sink. The
    // figure therefore covers splitting and JSON parsing, but not the making of provider events.
    ai::SseStreamReader reader({200, "http://h/", "text/event-stream", std::nullopt}, sink,
                               [&](std::string_view, const nlohmann::json& v, ai::EventSink&) {
                                 benchmark::DoNotOptimize(&v);
                                 ++payloads;
                                 return true;
                               },
                               false);
    for (std::size_t off = 0; off < body.size(); off += chunk)
      reader.on_chunk(std::string_view(body.data() + off, std::min(chunk, body.size() - off)));
    // Ends the stream after the last chunk, inside the timed part, so whatever the reader does at
    // the end counts too.
    benchmark::DoNotOptimize(reader.finish());
    benchmark::DoNotOptimize(payloads);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_MemchrLines)->Arg(1)->Arg(1400)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseLines)->Arg(1)->Arg(1400)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseEvents)->Arg(1)->Arg(1400)->Arg(65536)->Unit(benchmark::kMillisecond);

// Both statics are set up on the first call, in order: the server, then its fallback reply. No
// caller gets the server before the fallback is in place, and both latency benchmarks share the
// one instance.
testing::ScriptedModelServer& latency_server() {
  static testing::ScriptedModelServer server;
  static bool once = [] {
    testing::scripted::Turn turn;
    turn.text = "Hello there, this is the first event.";
    server.set_fallback(testing::scripted::openai_chat(turn));
    return true;
  }();
  (void)once;
  return server;
}

// Times one request from the stream() call until an event can be taken from the receiver. The
// provider is built once before the loop, so its construction is left out.
void BM_FirstEventProvider(benchmark::State& state) {
  auto& server = latency_server();
  ai::ProviderSettings s;
  s.provider_kind = "openai";
  s.base_url = server.base_url();
  s.model_id = "m";
  s.api_key = "k";
  auto provider = ai::build_llm_provider(s).value();
  for (auto _ : state) {
    auto receiver = provider->stream({}, {}).value();
    for (;;) {
      auto e = receiver.try_recv();
      if (e) break;
      // A stream that closes without an event must end the wait as well, or this loop would spin
      // for ever.
      if (e.error() == support::AsyncError::disconnected) break;
      std::this_thread::yield();
    }
    // Clean-up is kept off the clock. Replacing the receiver drops the old one, and the wait of up
    // to five seconds lets the request's tasks end, so that they don't overlap the next timed
    // request.
    state.PauseTiming();
    receiver = ai::LlmEventReceiver{};
    ai::wait_for_request_tasks(std::chrono::seconds(5));
    state.ResumeTiming();
  }
}

// The timed part starts with popen, so it includes starting the shell and curl as well as the
// request itself.
void BM_FirstByteCurlCli(benchmark::State& state) {
  auto& server = latency_server();
  std::string cmd = "curl -sN -X POST -H 'content-type: application/json' -d '{}' " + server.base_url() + "/chat/completions";
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    char buf[64];
    (void)std::fread(buf, 1, 6, p);  // "data: "
    state.PauseTiming();
    // The rest of the reply is drained before pclose, so curl can write all its output and exit
    // normally instead of meeting a closed pipe.
    while (std::fread(buf, 1, sizeof buf, p) > 0) {
    }
    pclose(p);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_FirstEventProvider)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_FirstByteCurlCli)->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
