// The command-line grammar: what parses into which record, what stops with which status,
// and the help texts users see.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.hpp"

namespace quorvane::cli {
namespace {

// Drives `parse_command_line` in process and checks what comes back together with what was written
// to the two streams. `parse` turns a list of words into an argument vector and gathers the result
// and both texts in a `Parsed`, which the first three tests read. Accepted cases compare whole
// records, so a changed default fails them just as a misread option does. Refused cases look for
// status 2 with text on the error stream alone. The last test calls `parse_socket_address`
// directly.
struct Parsed {
  // Help and version requests also arrive as a `ParseStop`, with status 0, so a missing `Cli` does
  // not by itself mean an error.
  std::expected<Cli, ParseStop> result;
  std::string out;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  // The parser gets a program name as its first word, so the cases list just what a user types
  // after it. The insertion has to come before the pointers below are taken, because it moves the
  // strings.
  args.insert(args.begin(), "quorvane");
  std::vector<const char*> argv;
  // These pointers borrow from `args`, which must stay unchanged until the parser returns. No
  // closing null pointer is added; the count alone bounds the array.
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  auto result = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
  return {std::move(result), out.str(), err.str()};
}

TEST(CommandLine, ParsesEachSubcommandWithItsOptions) {
  struct Case {
    std::vector<std::string> args;
    Cli expected;
  };
  // The records are filled by position: `ExecArgs` is prompt, jsonl, timeout, yolo, manual, with
  // 600 as the timeout when none is given. A leading plus is accepted, and 18446744073709551615 is
  // the largest unsigned 64-bit value. `tui --yolo --manual` parses without complaint here, so
  // refusing the pair is not the grammar's job.
  const Case cases[] = {
      {{}, Cli{}},
      {{"tui"}, Cli{TuiArgs{}}},
      {{"tui", "--yolo", "--manual"}, Cli{TuiArgs{true, true}}},
      {{"exec", "--prompt", "hi"}, Cli{ExecArgs{"hi", false, 600, false, false}}},
      {{"exec", "--prompt=a b", "--jsonl", "--timeout", "0", "--yolo"}, Cli{ExecArgs{"a b", true, 0, true, false}}},
      {{"exec", "--timeout", "+7", "--manual", "--prompt", "/x"}, Cli{ExecArgs{"/x", false, 7, false, true}}},
      {{"exec", "--prompt", "x", "--timeout", "18446744073709551615"},
       Cli{ExecArgs{"x", false, 18446744073709551615ull, false, false}}},
      {{"server"}, Cli{ServerArgs{}}},
      {{"server", "--addr", "127.0.0.1:0"}, Cli{ServerArgs{{"127.0.0.1", 0, false}}}},
      {{"server", "--addr", "[::1]:8080"}, Cli{ServerArgs{{"::1", 8080, true}}}},
      {{"acp"}, Cli{AcpArgs{}}},
      {{"version"}, Cli{VersionArgs{}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_TRUE(parsed.result.has_value()) << c.args.size() << " args; stderr: " << parsed.err;
    EXPECT_EQ(*parsed.result, c.expected) << (c.args.empty() ? "" : c.args.back());
  }
}

TEST(CommandLine, UsageErrorsStopWithStatusTwoAndAMessage) {
  // Numeric limits are tried one step too far: 18446744073709551616 is one above the 64-bit
  // maximum and port 65536 one above the highest port.
  const std::vector<std::vector<std::string>> cases = {
      {"exec"},                                              // --prompt is required
      {"exec", "--jsonl"},                                   //
      {"nosuch"},                                            // unknown subcommand
      {"exec", "--prompt", "x", "--bogus"},                  // unknown option
      {"exec", "-p", "x"},                                   // no one-letter forms
      {"tui", "-y"},                                         //
      {"exec", "--prompt", "x", "--timeout", "-1"},          // not an unsigned number
      {"exec", "--prompt", "x", "--timeout", "0x10"},        //
      {"exec", "--prompt", "x", "--timeout", "1.5"},         //
      {"exec", "--prompt", "x", "--timeout", "18446744073709551616"},
      {"server", "--addr", "localhost:3847"},                // a host name is not an address
      {"server", "--addr", "127.0.0.1"},                     // no port
      {"server", "--addr", "127.0.0.1:65536"},               //
      {"server", "--addr", "::1:80"},                        // IPv6 needs brackets
      {"server", "--addr", "127.0.0.01:80"},                 //
      {"--yolo", "tui"},                                     // options belong to subcommands
      {"exec", "--prompt", "x", "extra"},                    // no positional arguments
  };
  for (const auto& args : cases) {
    auto parsed = parse(args);
    // Stops at the first case that parses, because `error()` may not be called on a result that
    // holds a value.
    ASSERT_FALSE(parsed.result.has_value()) << args.back();
    EXPECT_EQ(parsed.result.error().status, 2) << args.back();
    EXPECT_FALSE(parsed.err.empty()) << args.back();
    EXPECT_TRUE(parsed.out.empty()) << args.back();
  }
}

TEST(CommandLine, HelpAndVersionEndNormallyWithTheTextsAsWritten) {
  auto top = parse({"--help"});
  ASSERT_FALSE(top.result.has_value());
  EXPECT_EQ(top.result.error().status, 0);
  // Only fragments are looked for, so the layout around them may change while the wording may not.
  for (const char* text : {"AI coding agent platform", "启动交互式终端 UI（默认）", "执行单次提示（无头模式）",
                           "启动 HTTP/SSE 后端服务器", "启动 ACP (Agent Client Protocol) stdio 服务器", "显示版本信息"})
    EXPECT_NE(top.out.find(text), std::string::npos) << text;

  auto exec = parse({"exec", "--help"});
  ASSERT_FALSE(exec.result.has_value());
  EXPECT_EQ(exec.result.error().status, 0);
  for (const char* text : {"--prompt", "PROMPT", "提示文本", "输出模式：jsonl", "TIMEOUT", "超时时间（秒）", "600"})
    EXPECT_NE(exec.out.find(text), std::string::npos) << text;

  auto tui = parse({"tui", "--help"});
  ASSERT_FALSE(tui.result.has_value());
  EXPECT_NE(tui.out.find("工具审批：跳过 Ask，自动放行（覆盖 config 中的 approvalMode）"), std::string::npos);
  EXPECT_NE(tui.out.find("工具审批：敏感操作需确认（覆盖 config）"), std::string::npos);

  auto server = parse({"server", "--help"});
  ASSERT_FALSE(server.result.has_value());
  EXPECT_NE(server.out.find("监听地址"), std::string::npos);
  EXPECT_NE(server.out.find("127.0.0.1:3847"), std::string::npos);

  auto version = parse({"--version"});
  ASSERT_FALSE(version.result.has_value());
  EXPECT_EQ(version.result.error().status, 0);
  // The `--version` option prints this single line; the `version` subcommand prints a different
  // text with a `v` before the number, so a new version number touches both expectations.
  EXPECT_EQ(version.out, "quorvane 0.2.15\n");
}

TEST(SocketAddressText, CanonicalFormsRoundTrip) {
  EXPECT_EQ(parse_socket_address("0.0.0.0:80")->to_string(), "0.0.0.0:80");
  // A longer spelling of the same IPv6 address comes back in its shortest form, with the brackets
  // kept around it.
  EXPECT_EQ(parse_socket_address("[0:0::1]:9")->to_string(), "[::1]:9");
  EXPECT_FALSE(parse_socket_address("[::1]"));
  // A sign is refused in a port, unlike in `--timeout`, where `+7` is read as 7.
  EXPECT_FALSE(parse_socket_address("1.2.3.4:+80"));
  EXPECT_FALSE(parse_socket_address("[fe80::1%1]:80"));
}

}  // namespace
}  // namespace quorvane::cli
