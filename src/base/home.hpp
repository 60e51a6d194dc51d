// The one rule for where the user's home directory is, shared by logging, configuration,
// storage and the extension data directories. Every call looks at the environment afresh,
// so tests can redirect the home directory with QUORVANE_TEST_HOME.
#pragma once

#include <filesystem>

namespace quorvane::base {

/// The home directory: QUORVANE_TEST_HOME, then QUORVANE_HOME_DIR (each when set, valid
/// UTF-8 and not empty), then HOME (set and not empty), then the user database entry of the
/// real user, then ".". Never fails.
std::filesystem::path resolve_home_dir();

}  // namespace quorvane::base
