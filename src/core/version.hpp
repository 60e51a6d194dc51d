// The program's version and the client/server protocol version, set once by the build.
#pragma once

#include <string_view>

namespace quorvane::core {

/// The release version, e.g. "0.2.15" (the project version of the build).
std::string_view version();

/// The version of the protocol spoken between clients and the server.
inline constexpr int kProtocolVersion = 1;

}  // namespace quorvane::core
