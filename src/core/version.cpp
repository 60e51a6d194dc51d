// Only this file carries the version on its command line, so a release bump recompiles it
// alone.
#include "core/version.hpp"

std::string_view quorvane::core::version() { return QUORVANE_VERSION; }
