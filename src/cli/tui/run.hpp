// The terminal front end that `quorvane tui` runs: one task that owns the terminal and the
// front end's state, joins server messages and terminal input, turns every user action into
// a client request, and redraws the inline viewport after each batch of work. The terminal
// is put back as it was on every way out.
#pragma once

#include <expected>
#include <string>

#include "support/async/awaitable.hpp"

namespace quorvane::client {
class Client;
}

namespace quorvane::cli::tui {

/// Runs until the user quits (status 0), the terminal input ends or hangs up (status 1,
/// after "[TUI] exited abnormally: event stream ended" on standard error) or SIGTERM, SIGINT
/// or SIGQUIT arrives (128 + the signal). An error when start-up fails, the server's message stream
/// ends, a request fails or the terminal cannot be written.
support::Awaitable<std::expected<int, std::string>> run_tui(client::Client client);

}  // namespace quorvane::cli::tui
