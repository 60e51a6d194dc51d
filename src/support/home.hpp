// Where the user's home directory is and where the program and each extension keep their
// data. Every call looks at the environment afresh, so tests can redirect the home
// directory with QUORVANE_TEST_HOME.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorvane::support {

/// The home directory by the program's one rule (base::resolve_home_dir):
/// QUORVANE_TEST_HOME, then QUORVANE_HOME_DIR (each when set, valid UTF-8 and not empty),
/// then HOME (set and not empty), then the user database entry of the real user, then ".".
std::filesystem::path resolve_home_dir();

/// The program's data directory, `<home>/.quorvane`.
std::filesystem::path data_dir();

/// The data directory of one extension, `<home>/.quorvane/extensions_data_dir/<id>`
/// (computed only; the extension host creates it).
std::filesystem::path extension_data_dir(std::string_view extension_id);

}  // namespace quorvane::support
