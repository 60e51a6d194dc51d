// Where the checked-in test data lives. Only this file is compiled with the checkout's
// absolute path, so a clone in another folder misses the compiler cache for it alone.
#include <cstdlib>
#include <string>

#include "testing/temp_dir.hpp"

std::string quorvane::testing::data_dir() {
  if (const char* dir = std::getenv("QUORVANE_TEST_DATA_DIR"); dir != nullptr && *dir != '\0') return dir;
  return QUORVANE_TEST_DATA_DIR;
}
