// The host capability router: the order of its checks, every error code with its message,
// the descriptors, the workspace read and event emit capabilities, and the blocking bridge.
#include "extensions/host_router.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "support/async/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::extensions {
namespace {

using C = ExtensionCapability;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

// Sets the caller and its capabilities and leaves the rest at defaults: no event sender, session
// store, session control or working directory. The backend_unavailable cases rely on those gaps.
HostInvocationContext context_with(std::vector<C> caps) {
  HostInvocationContext context;
  context.caller_extension_id = "ext";
  context.declared_capabilities = std::move(caps);
  return context;
}

// Checks a refusal in full, including that it is neither retryable nor carries a hint. An empty
// message skips the text comparison, for cases that pin down just the code. The ASSERT leaves this
// helper only, so a calling loop goes on to its next case.
void expect_error(const HostResult& result, std::string_view code, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << result->dump();
  EXPECT_EQ(result.error().code, code);
  if (!message.empty()) { EXPECT_EQ(result.error().message, message); }
  EXPECT_FALSE(result.error().retryable);
  EXPECT_FALSE(result.error().hint.has_value());
}

// Each case breaks more than one rule where it can, and the code that comes back shows which check
// ran first. The order is cancellation, known name, declared capability, then input before
// backend. For example, "{" is broken JSON, yet without session_state the answer is
// permission_denied.
TEST(HostRouter, ChecksRunInOrderWithTheirCodes) {
  HostRouter router;
  auto all = context_with({C::SessionState, C::SessionControl, C::MainModel, C::SmallModel, C::SessionHistory,
                           C::EmitEvents, C::WorkspaceRead});
  // A copy, so that cancelling it leaves `all` usable for the other cases.
  auto cancelled = all;
  support::CancellationToken token;
  token.cancel();
  cancelled.cancel = token;
  auto only_main = context_with({C::MainModel});
  struct Case {
    std::string name;
    std::string input;
    // Points at the contexts above, which must outlive the table.
    const HostInvocationContext* context;
    std::string code;
    std::string message;
  };
  // The near-miss names show how names are matched. "main_chat2" is unknown although it begins
  // like a real name, while "session.states" and "session.control.restart" belong to a known
  // family and end as not_implemented. Likewise "{} x" fails on the text after the value, but
  // whitespace around "{}" is accepted and the check moves on to event_type.
  std::vector<Case> cases = {
      {"quorvane.nothing", "{}", &cancelled, "cancelled", "invoke cancelled"},
      {"quorvane.nothing", "{}", &all, "unknown_capability", "unknown quorvane capability: quorvane.nothing"},
      {"quorvane.llm.main_chat2", "{}", &all, "unknown_capability", "unknown quorvane capability: quorvane.llm.main_chat2"},
      {"quorvane.session.stat", "{}", &all, "unknown_capability", "unknown quorvane capability: quorvane.session.stat"},
      {"quorvane.process.spawn", "{}", &all, "unknown_capability", "unknown quorvane capability: quorvane.process.spawn"},
      {"quorvane.session.state.read", "{", &only_main, "permission_denied",
       "quorvane.session.state.read requires declared capability session_state"},
      {"quorvane.session.control.restart", "{}", &only_main, "permission_denied",
       "quorvane.session.control.restart requires declared capability session_control"},
      {"quorvane.session.control.restart", "{}", &all, "not_implemented",
       "capability not implemented: quorvane.session.control.restart"},
      {"quorvane.session.states", "{}", &all, "not_implemented", "capability not implemented: quorvane.session.states"},
      {"quorvane.event.emit", "{} x", &all, "invalid_input", ""},
      {"quorvane.event.emit", " \n{}\n ", &all, "invalid_input", "event_type required"},
      {"quorvane.event.emit", "[1]", &all, "invalid_input", "event_type required"},
      {"quorvane.event.emit", std::string(200, '[') + std::string(200, ']'), &all, "invalid_input", ""},
      {"quorvane.event.emit", R"({"event_type":"a"})", &all, "backend_unavailable", "event_tx not configured in context"},
      {"quorvane.llm.main_chat", R"({"messages":[]})", &all, "backend_unavailable", "main_llm not configured"},
      {"quorvane.llm.small_chat", R"({"messages":[]})", &all, "backend_unavailable", "small_llm not configured"},
      {"quorvane.session.read_events", R"({"session_id":"s"})", &all, "backend_unavailable",
       "session_read not configured"},
      {"quorvane.session.state.read", R"({"key":"k"})", &all, "backend_unavailable", "session_store_dir missing"},
      {"quorvane.session.control.create", "{}", &all, "backend_unavailable", "session_ops not available in context"},
      {"quorvane.session.control.dispose", "{}", &all, "backend_unavailable", "session_ops not available in context"},
      {"quorvane.workspace.read", R"({"path":"a"})", &all, "backend_unavailable", "working_dir not set"},
  };
  for (const Case& c : cases) {
    // The input is cut to 20 characters because one case is 400 brackets long.
    SCOPED_TRACE(c.name + " " + c.input.substr(0, 20));
    expect_error(invoke_capability(router, c.name, c.input, *c.context), c.code, c.message);
  }
}

TEST(HostRouter, DescriptorsFollowTheDeclaredKinds) {
  // The result follows the order of this list, not a fixed one. ProcessSpawn adds no descriptor
  // and SessionState adds two, read and write, so four kinds happen to give four names.
  auto descriptors = capability_descriptors({C::WorkspaceRead, C::ProcessSpawn, C::MainModel, C::SessionState});
  std::vector<std::string> names;
  for (const auto& d : descriptors) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"quorvane.workspace.read", "quorvane.llm.main_chat",
                                             "quorvane.session.state.read", "quorvane.session.state.write"}));
  EXPECT_EQ(descriptors[0].input_schema, (nlohmann::json{{"type", "object"}}));
  EXPECT_EQ(descriptors[1].description, "Chat with the host-configured main LLM (session active model)");
  EXPECT_EQ(descriptors[1].input_schema,
            (nlohmann::json{{"type", "object"}, {"properties", {{"messages", {{"type", "array"}}}}}}));
  EXPECT_TRUE(descriptors[1].supports_stream);
  EXPECT_TRUE(descriptors[1].cancelable);
  EXPECT_FALSE(descriptors[2].supports_stream);
}

class WorkspaceRead : public ::testing::Test {
 protected:
  // Goes through the full router with serialised input, so the name, permission and parsing checks
  // apply here too.
  HostResult read(nlohmann::json input) {
    return invoke_capability(router_, "quorvane.workspace.read", input.dump(), context_);
  }
  // Must stay declared before router_, whose initialiser uses its path.
  TempDir dir_;
  HostRouter router_{dir_.path().string()};
  // The working directory is still unset; each test chooses its own root before the first read.
  HostInvocationContext context_ = context_with({C::WorkspaceRead});
};

TEST_F(WorkspaceRead, StaysInsideTheWorkingDirectory) {
  write_file(dir_ / "work/src/main.rs", "fn main() {}");
  write_file(dir_ / "outside.txt", "secret");
  // Three kinds of link: a directory link inside the root, which may be passed through; a file
  // link to a target inside the root, refused because the last component is a link; and a file
  // link to a target outside, refused for leaving the root. The different messages show that the
  // location check comes before the link check.
  std::filesystem::create_directory_symlink(dir_ / "work/src", dir_ / "work/linked");
  std::filesystem::create_symlink(dir_ / "work/src/main.rs", dir_ / "work/direct.rs");
  std::filesystem::create_symlink(dir_ / "outside.txt", dir_ / "work/escape.txt");
  std::filesystem::create_directory(dir_ / "work/folder");
  // The root is a subdirectory of the temporary directory, so outside.txt really exists and
  // escape.txt is not refused merely for a missing target.
  context_.working_dir = (dir_ / "work").string();

  for (std::string path : {"src/main.rs", "src/./main.rs", "src//main.rs", "linked/main.rs"}) {
    SCOPED_TRACE(path);
    auto result = read({{"path", path}});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ((*result)["content"], "fn main() {}");
  }
  struct Case {
    nlohmann::json path;
    std::string code;
    std::string message;
  };
  // Any ".." component is refused from the text of the path alone. "src/.." would end at the root
  // itself, and "a" in "a/../b" does not exist, yet both give permission_denied rather than
  // io_error. The NUL case passes the length 3 explicitly, as a plain literal would end at the NUL
  // and become "a".
  std::vector<Case> cases = {
      {"../x", "permission_denied", "path escapes workspace root"},
      {"a/../b", "permission_denied", "path escapes workspace root"},
      {"src/..", "permission_denied", "path escapes workspace root"},
      {"/etc/passwd", "invalid_input", "absolute paths are not allowed"},
      {"", "invalid_input", "empty path"},
      {std::string("a\0b", 3), "invalid_input", "path contains NUL"},
      {5, "invalid_input", "path required"},
      {"direct.rs", "permission_denied", "symlink paths are not readable via workspace.read"},
      {"escape.txt", "permission_denied", "path outside working directory"},
      {"missing.txt", "io_error", "No such file or directory"},
      {"folder", "io_error", "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.dump());
    expect_error(read({{"path", c.path}}), c.code, c.message);
  }
}

// The limit is inclusive: five bytes pass with max_bytes 5 and fail with 4. Zero is a real limit,
// not a way to say unlimited, so just the empty file passes under it.
TEST_F(WorkspaceRead, LimitsAndDecoding) {
  context_.working_dir = dir_.path().string();
  write_file(dir_ / "empty.txt", "");
  write_file(dir_ / "five.txt", "12345");
  // One byte more than 1048576, the smallest size that goes over the cap.
  write_file(dir_ / "big.txt", std::string(1048577, 'a'));
  // The byte e9 opens a three-byte UTF-8 sequence, and nothing follows it, so the text is invalid.
  write_file(dir_ / "latin1.txt", "caf\xe9");
  EXPECT_TRUE(read({{"path", "empty.txt"}, {"max_bytes", 0}}).has_value());
  expect_error(read({{"path", "five.txt"}, {"max_bytes", 0}}), "file_too_large", "file size 5 exceeds max_bytes 0");
  EXPECT_TRUE(read({{"path", "five.txt"}, {"max_bytes", 5}}).has_value());
  expect_error(read({{"path", "five.txt"}, {"max_bytes", 4}}), "file_too_large", "file size 5 exceeds max_bytes 4");
  // Out-of-range or mistyped limits fall back to (or are capped at) one mebibyte.
  for (nlohmann::json limit : {nlohmann::json(5000000), nlohmann::json(-1), nlohmann::json("4")}) {
    // The three limits end in the same message by different ways: 5000000 is capped, while -1 and
    // the string "4" are ignored. Had "4" been read as a number, the message would name max_bytes
    // 4.
    expect_error(read({{"path", "big.txt"}, {"max_bytes", limit}}), "file_too_large",
                 "file size 1048577 exceeds max_bytes 1048576");
  }
  expect_error(read({{"path", "latin1.txt"}}), "io_error", "stream did not contain valid UTF-8");
  // A named pipe is no regular file: refused without blocking on it.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the test.
  expect_error(read({{"path", "pipe"}}), "io_error", "not a regular file");
}

TEST(HostRouter, EmitDeliversDeclaredEvents) {
  HostRouter router;
  auto context = context_with({C::EmitEvents});
  context.declared_events = declared_events_map({{"note", 64, 2, true}});
  auto [tx, rx] = support::unbounded_queue<core::EventPayload>();
  context.event_sender = tx;
  struct Case {
    nlohmann::json input;
    std::uint32_t version;  // 0: refused
    std::string error;
  };
  // A version that is negative, fractional or a string counts as 1 instead of being refused.
  // 4294967298 is 2^32 + 2 and arrives as 2, its low 32 bits, which the declaration allows. The
  // plain 3 is passed on unchanged and fails against the declared 2.
  std::vector<Case> cases = {
      {{{"event_type", "note"}, {"schema_version", 2}, {"payload", {{"a", 1}}}}, 2, ""},
      {{{"event_type", "note"}, {"schema_version", -1}}, 1, ""},
      {{{"event_type", "note"}, {"schema_version", 1.5}}, 1, ""},
      {{{"event_type", "note"}, {"schema_version", "2"}}, 1, ""},
      {{{"event_type", "note"}, {"schema_version", 4294967298ULL}}, 2, ""},
      {{{"event_type", "note"}, {"schema_version", 3}}, 0, "extension error: schema_version 3 exceeds declared 2 for note"},
      {{{"event_type", "other"}}, 0, "extension error: undeclared extension event type: other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto result = invoke_capability(router, "quorvane.event.emit", c.input.dump(), context);
    // No accepted row expects version 0, so it can mark the refused ones. The emitter's own text
    // is passed through under the code emit_failed.
    if (c.version == 0) {
      expect_error(result, "emit_failed", c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, (nlohmann::json{{"ok", true}}));
    // Taking the event out after each accepted row leaves the queue empty for the next one.
    auto sent = rx.try_recv();
    ASSERT_TRUE(sent.has_value());
    const auto& event = std::get<core::payload::ExtensionEvent>(*sent);
    EXPECT_EQ(event.schema_version, c.version);
    // A missing payload is delivered as null, not left out or refused.
    EXPECT_EQ(event.payload, c.input.contains("payload") ? c.input["payload"] : nlohmann::json(nullptr));
  }
}

// `work` is a factory rather than one shared awaitable, because an awaitable can be consumed only
// once and every run_blocking call needs its own.
TEST(HostRouter, BlockingBridgeWorksFromAnyThread) {
  auto work = []() -> support::Awaitable<int> {
    // The short sleep forces a real suspension, so the bridge has to resume the coroutine and
    // cannot pass by finishing it in one go.
    co_await support::sleep_for(std::chrono::milliseconds(1));
    co_return 42;
  };
  EXPECT_EQ(run_blocking(work()), 42);  // a plain thread
  support::Runtime runtime(2);
  // A worker of another runtime.
  auto from_worker = [](decltype(work) make) -> support::Awaitable<int> { co_return run_blocking(make()); };
  // Here run_blocking blocks a thread that is itself running a coroutine of `runtime`. The factory
  // is passed as a parameter, which keeps it in the coroutine frame.
  EXPECT_EQ(runtime.block_on(from_worker(work)), 42);
  // Several threads at once.
  std::vector<std::future<int>> results;
  // The async policy asks for separate threads; a deferred task would run inside get(), one after
  // another. The reference to `work` stays valid because the futures are waited for below.
  for (int i = 0; i < 4; ++i) results.push_back(std::async(std::launch::async, [&] { return run_blocking(work()); }));
  for (auto& r : results) EXPECT_EQ(r.get(), 42);
}

}  // namespace
}  // namespace quorvane::extensions
