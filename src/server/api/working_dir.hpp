// The one rule for the folder a front end opens a session in: an absolute path naming an
// existing directory. Sessions run their tools there, so a relative path (which would mean
// the server's own current directory) or a missing folder is refused before anything is
// created for it. The HTTP create route and the ACP `session/new` both ask it.
//
//   auto problem = co_await server::check_working_dir(dir);   // none: the folder is usable
#pragma once

#include <optional>
#include <string>

#include "support/async/awaitable.hpp"

namespace quorvane::server {

/// Why `working_dir` cannot hold a session, or none when it can. Reads the file system.
std::optional<std::string> working_dir_problem(const std::string& working_dir);

/// `working_dir_problem` on the blocking pool; a check that cannot run counts as a problem.
support::Awaitable<std::optional<std::string>> check_working_dir(std::string working_dir);

}  // namespace quorvane::server
