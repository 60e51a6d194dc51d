// Writing and reading projection snapshot texts.
#include "storage/snapshot_json.hpp"

namespace quorvane::storage {

std::string write_snapshot_text(const SessionProjectionSnapshot& snapshot) {
  std::string out;
  core::json::write_pretty(out, snapshot);
  return out;
}

std::expected<SessionProjectionSnapshot, core::json::JsonError> read_snapshot_text(std::string_view text) {
  return core::json::read<SessionProjectionSnapshot>(text);
}

}  // namespace quorvane::storage
