// Throughput of the session log line format: reading and writing event lines of a generated,
// realistic session log (mostly streamed text deltas and tool results), in bytes per second,
// next to nlohmann::json's parse and dump of the same lines as the reference.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/event.hpp"
#include "core/event_line.hpp"

namespace {

namespace core = quorvane::core;

// Joins random words up to the wanted length and cuts the result so that it stays valid UTF-8. The
// text can come out up to two bytes shorter than asked.
std::string random_text(std::mt19937& rng, std::size_t length) {
  static const std::string words[] = {"the",  "function", "returns", "a",    "value", "when",  "called",
                                      "with", "src/main.cpp", "\"quoted\"", "error:", "line\n", "\tindent",
                                      "café", "{}",   "=>",      "if",    "(x)", "return;"};
  std::string out;
  // Both bounds of this distribution are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  while (out.size() < length) {
    out += words[pick(rng)];
    out += ' ';
  }
  // The cut can fall inside the two-byte "é". The next two steps drop trailing continuation bytes
  // and then a lead byte, so a half character goes, and so does a whole "é" that happens to stand
  // last.
  out.resize(length);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

// A session log: per turn a user message, many text and thinking deltas, a few tool calls
// with results of a few hundred to a few thousand bytes.
const std::vector<std::string>& session_lines() {
  static const std::vector<std::string> lines = [] {
    // A fixed seed gives the same text lengths and words on each run with the same standard
    // library.
    std::mt19937 rng(42);
    std::vector<std::string> out;
    std::uint64_t seq = 1;
    // Numbers the events from 1 in the order they are added and keeps only the written line, so
    // the order of the calls below is the order of the log.
    auto add = [&](std::optional<std::string> turn, core::EventPayload p) {
      core::Event e = core::Event::create("5f1c2a3b-0000-4000-8000-123456789abc", std::move(turn), std::move(p));
      e.seq = seq++;
      std::string line;
      (void)e.write_json(line);
      out.push_back(std::move(line));
    };
    add(std::nullopt, core::payload::SessionStarted{"/home/ada/project", "model-large", {}, {}, {}});
    std::uniform_int_distribution<int> deltas(20, 60), delta_len(4, 40), result_len(200, 4000);
    // Makes 40 turns of 3 steps. Outside the deltas that is 1 + 40 × 3 + 120 × 4 = 601 lines; with
    // 20 to 60 deltas per step, the log has between 3,001 and 7,801 lines.
    for (int turn = 0; turn < 40; ++turn) {
      std::string turn_id = core::new_uuid_v4();
      add(turn_id, core::payload::TurnStarted{});
      add(turn_id, core::payload::UserMessage{core::new_uuid_v4(), random_text(rng, 120), {}});
      for (int step = 0; step < 3; ++step) {
        std::string message_id = core::new_uuid_v4();
        add(turn_id, core::payload::AssistantMessageStarted{message_id});
        // The number of deltas is drawn once per step. Each one whose countdown value divides by
        // five is a thinking delta, so 20 deltas give 4 thinking and 16 text ones.
        for (int d = deltas(rng); d > 0; --d) {
          if (d % 5 == 0) add(turn_id, core::payload::ThinkingDelta{message_id, random_text(rng, delta_len(rng))});
          else add(turn_id, core::payload::AssistantTextDelta{message_id, random_text(rng, delta_len(rng))});
        }
        add(turn_id, core::payload::AssistantMessageCompleted{message_id, random_text(rng, 600), random_text(rng, 200)});
        // The counter holds the number the next event will get, which makes the call id unique in
        // the log. The request and its completion must carry the same id.
        std::string call_id = "call_" + std::to_string(seq);
        nlohmann::json args = {{"path", "src/lib/module.cpp"}, {"offset", 120}, {"limit", 200}};
        add(turn_id, core::payload::ToolCallRequested{call_id, "read", args});
        core::ToolResult result = core::ToolResult::create(random_text(rng, result_len(rng)), false,
                                                           {{"ui_summary", "Read 200 lines"}});
        result.call_id = call_id;
        result.duration_ms = 12;
        add(turn_id, core::payload::ToolCallCompleted{call_id, "read", result, args.dump(), args});
      }
      add(turn_id, core::payload::TurnCompleted{"end_turn"});
    }
    return out;
  }();
  return lines;
}

std::int64_t total_bytes(const std::vector<std::string>& lines) {
  std::int64_t n = 0;
  // The stored lines have no newline, so one byte is added for each.
  for (const auto& l : lines) n += static_cast<std::int64_t>(l.size()) + 1;
  return n;
}

void BM_EventLineParse(benchmark::State& state) {
  const auto& lines = session_lines();
  for (auto _ : state) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The index starts at 0 while line numbers start at 1, hence the i + 1.
      auto e = core::event_log::parse_event_line(lines[i], "bench.jsonl", i + 1);
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(lines));
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_EventLineParse);

// The events are parsed before the loop, so only writing is timed. Each stored line must parse,
// because the result is dereferenced directly.
void BM_EventLineWrite(benchmark::State& state) {
  const auto& lines = session_lines();
  std::vector<core::Event> events;
  for (std::size_t i = 0; i < lines.size(); ++i) events.push_back(*core::event_log::parse_event_line(lines[i], "b", i));
  std::string out;
  for (auto _ : state) {
    for (const auto& e : events) {
      // One buffer serves all events: clearing it empties the text but in practice keeps the
      // memory, so allocations fade once the longest line has been written.
      out.clear();
      (void)e.write_json(out);
      out.push_back('\n');
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(lines));
}
BENCHMARK(BM_EventLineWrite);

void BM_NlohmannParse(benchmark::State& state) {
  const auto& lines = session_lines();
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto v = nlohmann::json::parse(l);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(lines));
}
BENCHMARK(BM_NlohmannParse);

void BM_NlohmannDump(benchmark::State& state) {
  const auto& lines = session_lines();
  std::vector<nlohmann::json> values;
  for (const auto& l : lines) values.push_back(nlohmann::json::parse(l));
  for (auto _ : state) {
    for (const auto& v : values) {
      // Each dump returns a new string, so this reference includes an allocation per line that the
      // reused buffer of BM_EventLineWrite mostly avoids.
      std::string s = v.dump();
      benchmark::DoNotOptimize(s.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(lines));
}
BENCHMARK(BM_NlohmannDump);

}  // namespace

BENCHMARK_MAIN();
