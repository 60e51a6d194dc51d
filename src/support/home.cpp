// Data directory paths over the one home-directory rule of base/home.hpp.
#include "support/home.hpp"

#include "base/home.hpp"

namespace quorvane::support {

std::filesystem::path resolve_home_dir() { return base::resolve_home_dir(); }

std::filesystem::path data_dir() { return base::resolve_home_dir() / ".quorvane"; }

std::filesystem::path extension_data_dir(std::string_view extension_id) {
  return base::resolve_home_dir() / ".quorvane" / "extensions_data_dir" / std::filesystem::path(extension_id);
}

}  // namespace quorvane::support
