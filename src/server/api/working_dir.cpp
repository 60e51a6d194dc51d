// The working-directory check shared by the front ends.
#include "server/api/working_dir.hpp"

#include <filesystem>
#include <system_error>

#include "support/async/blocking.hpp"

namespace quorvane::server {

std::optional<std::string> working_dir_problem(const std::string& working_dir) {
  std::filesystem::path path(working_dir);
  if (working_dir.empty() || !path.is_absolute()) {
    return "working directory must be an absolute path: " + working_dir;
  }
  // The file system reads a path only up to a NUL: "/dir\0rest" would pass as "/dir".
  std::error_code ec;
  if (working_dir.find('\0') != std::string::npos || !std::filesystem::is_directory(path, ec)) {
    return "working directory is not an existing directory: " + working_dir;
  }
  return std::nullopt;
}

support::Awaitable<std::optional<std::string>> check_working_dir(std::string working_dir) {
  auto checking = support::run_blocking([working_dir] { return working_dir_problem(working_dir); });
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::optional<std::string>("working directory could not be checked");
  co_return std::move(*checked);
}

}  // namespace quorvane::server
