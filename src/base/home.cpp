// Home directory resolution.
#include "base/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace quorvane::base {
namespace {

// Finds the home directory by trying sources in a fixed order, where a source that is unset, empty
// or unusable gives way to the next. Nothing is cached between calls.
std::optional<std::string> utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !utf8_valid(value)) return std::nullopt;
  return std::string(value);
}

// One lookup of the real user's entry, with the buffer size the system suggests.
std::optional<std::string> passwd_home() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggestion, hence the fixed size. An entry too large for the
  // buffer makes getpwuid_r fail, which counts as no entry.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr)
    return std::nullopt;
  if (result->pw_dir == nullptr || *result->pw_dir == '\0') return std::nullopt;
  return std::string(result->pw_dir);
}

}  // namespace

std::filesystem::path resolve_home_dir() {
  if (auto home = utf8_variable("QUORVANE_TEST_HOME")) return *home;
  if (auto home = utf8_variable("QUORVANE_HOME_DIR")) return *home;
  // Unlike the two variables above, HOME is taken without a UTF-8 check.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  if (auto home = passwd_home()) return *home;
  return ".";
}

}  // namespace quorvane::base
