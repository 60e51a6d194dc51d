// Alternative argument keys of the built-in tools.
#include "tools/tool_args.hpp"

namespace quorvane::tools {

// Renames alternative keys to their main names in a copy made at the first match; with no match,
// or for a non-object, the optional is empty.
std::expected<std::optional<nlohmann::json>, std::string> fold_alternative_keys(
    const nlohmann::json& object, std::span<const AlternativeKey> keys) {
  if (!object.is_object()) return std::optional<nlohmann::json>{};
  std::optional<nlohmann::json> folded;
  for (const auto& key : keys) {
    // Once a copy exists, lookups use it, so a second alternative for the same main key is refused
    // as a duplicate.
    const nlohmann::json& current = folded ? *folded : object;
    auto alternative = current.find(key.alternative);
    if (alternative == current.end()) continue;
    if (current.contains(key.main)) return std::unexpected("duplicate field `" + std::string(key.main) + "`");
    if (!folded) folded = object;
    auto value = std::move((*folded)[std::string(key.alternative)]);
    folded->erase(std::string(key.alternative));
    (*folded)[std::string(key.main)] = std::move(value);
  }
  return folded;
}

}  // namespace quorvane::tools
