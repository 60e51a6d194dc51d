// The command line of `quorvane`: five subcommands with long options only, read by CLI11.
// `parse_command_line` turns the process arguments into a `Cli` record, or prints the
// parser's help, version or error text and tells the caller which exit status to end with
// (0 for help and version, 2 for a usage error). Nothing else has started at that point.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane::cli {

/// An IP socket address as `--addr` takes it: "a.b.c.d:port" or "[v6]:port"; no host names.
struct SocketAddress {
  /// The address in its canonical text form, without brackets.
  std::string ip;
  std::uint16_t port = 0;
  bool ipv6 = false;

  /// "127.0.0.1:3847" or "[::1]:3847".
  std::string to_string() const;
  bool operator==(const SocketAddress&) const = default;
};

/// Parses a socket address; nullopt for host names, missing or out-of-range ports and the like.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

/// `tui`: the interactive terminal front end.
struct TuiArgs {
  bool yolo = false;
  bool manual = false;
  bool operator==(const TuiArgs&) const = default;
};

/// `exec`: one prompt without interaction.
struct ExecArgs {
  std::string prompt;
  bool jsonl = false;
  /// Seconds for the whole wait for the answer; 0 means no limit.
  std::uint64_t timeout = 600;
  bool yolo = false;
  bool manual = false;
  bool operator==(const ExecArgs&) const = default;
};

/// `server`: the local HTTP server.
struct ServerArgs {
  SocketAddress addr{"127.0.0.1", 3847, false};
  bool operator==(const ServerArgs&) const = default;
};

/// `acp`: the Agent Client Protocol agent on standard input and output.
struct AcpArgs {
  bool operator==(const AcpArgs&) const = default;
};

/// `version`: prints the version lines.
struct VersionArgs {
  bool operator==(const VersionArgs&) const = default;
};

/// The subcommand, in the order the help lists them.
using CliCommand = std::variant<TuiArgs, ExecArgs, ServerArgs, AcpArgs, VersionArgs>;

/// The parsed command line; no subcommand means `tui` without flags.
struct Cli {
  std::optional<CliCommand> command;
  bool operator==(const Cli&) const = default;
};

/// The parser printed its help, version or error text; the process ends with `status`.
struct ParseStop {
  int status = 0;
};

/// Matches `argv` (argv[0] is the program) against the grammar. Help and version text go
/// to `out`, usage errors to `err`.
std::expected<Cli, ParseStop> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                 std::ostream& err);

}  // namespace quorvane::cli
