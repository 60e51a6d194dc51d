// Random version-4 UUIDs, the form of every identifier the program makes (event ids,
// message ids, shell ids, temporary file names).
#pragma once

#include <string>

namespace quorvane::base {

/// A new random version-4 UUID in its 36-character hyphenated lower-case form, from the
/// operating system's entropy source.
std::string new_uuid_v4();

}  // namespace quorvane::base
