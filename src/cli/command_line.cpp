// The command-line grammar on CLI11. The subcommand and option help texts are shown to
// users as written here; numbers and addresses are checked by our own validators, because
// the parser's number conversion also takes hexadecimal, octal and signed forms that the
// command line must refuse.
#include "cli/command_line.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <ostream>

#include <CLI/CLI.hpp>

#include "core/version.hpp"

namespace quorvane::cli {

namespace {

// Decimal digits with one optional leading "+", like every unsigned number the program reads.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // A port is plain digits: no sign.
  if (text.empty() || text.front() == '+') return std::nullopt;
  auto value = parse_unsigned(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

std::string SocketAddress::to_string() const {
  std::string text = ipv6 ? "[" + ip + "]" : ip;
  text += ':';
  text += std::to_string(port);
  return text;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress address;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    address.ipv6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  address.port = *port;
  unsigned char bytes[16];
  char canonical[INET6_ADDRSTRLEN] = {};
  int family = address.ipv6 ? AF_INET6 : AF_INET;
  // inet_pton takes only numeric forms (four dotted decimals without leading zeros for IPv4),
  // so host names never reach a resolver.
  if (host.find('%') != std::string::npos || inet_pton(family, host.c_str(), bytes) != 1) return std::nullopt;
  if (inet_ntop(family, bytes, canonical, sizeof canonical) == nullptr) return std::nullopt;
  address.ip = canonical;
  return address;
}

std::expected<Cli, ParseStop> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                 std::ostream& err) {
  CLI::App app("AI coding agent platform", "quorvane");
  app.set_version_flag("-V,--version", "quorvane " + std::string(core::version()));
  app.require_subcommand(0, 1);

  TuiArgs tui;
  auto* tui_cmd = app.add_subcommand("tui", "启动交互式终端 UI（默认）");
  tui_cmd->add_flag("--yolo", tui.yolo, "工具审批：跳过 Ask，自动放行（覆盖 config 中的 approvalMode）");
  tui_cmd->add_flag("--manual", tui.manual, "工具审批：敏感操作需确认（覆盖 config）");

  ExecArgs exec;
  std::string timeout_text = "600";
  auto* exec_cmd = app.add_subcommand("exec", "执行单次提示（无头模式）");
  exec_cmd->add_option("--prompt", exec.prompt, "提示文本")->required()->type_name("PROMPT");
  exec_cmd->add_flag("--jsonl", exec.jsonl, "输出模式：jsonl");
  exec_cmd->add_option("--timeout", timeout_text, "超时时间（秒）")
      ->type_name("TIMEOUT")
      ->default_str("600")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (parse_unsigned(value, UINT64_MAX)) return {};
            return "invalid value '" + value + "': expected an unsigned 64-bit integer";
          },
          "", "u64"));
  exec_cmd->add_flag("--yolo", exec.yolo);
  exec_cmd->add_flag("--manual", exec.manual);

  ServerArgs server;
  std::string addr_text = "127.0.0.1:3847";
  auto* server_cmd = app.add_subcommand("server", "启动 HTTP/SSE 后端服务器");
  server_cmd->add_option("--addr", addr_text, "监听地址")
      ->type_name("ADDR")
      ->default_str("127.0.0.1:3847")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (parse_socket_address(value)) return {};
            return "invalid socket address syntax: '" + value + "'";
          },
          "", "socket address"));

  auto* acp_cmd = app.add_subcommand("acp", "启动 ACP (Agent Client Protocol) stdio 服务器");
  auto* version_cmd = app.add_subcommand("version", "显示版本信息");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e, out, err);
    // Help and version output end normally; every other parser stop is a usage error.
    return std::unexpected(ParseStop{code == 0 ? 0 : 2});
  }

  Cli cli;
  if (tui_cmd->parsed()) {
    cli.command = tui;
  } else if (exec_cmd->parsed()) {
    exec.timeout = *parse_unsigned(timeout_text, UINT64_MAX);
    cli.command = std::move(exec);
  } else if (server_cmd->parsed()) {
    server.addr = *parse_socket_address(addr_text);
    cli.command = server;
  } else if (acp_cmd->parsed()) {
    cli.command = AcpArgs{};
  } else if (version_cmd->parsed()) {
    cli.command = VersionArgs{};
  }
  return cli;
}

}  // namespace quorvane::cli
