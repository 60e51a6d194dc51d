// Fuzz harness of the tool-argument repair: whatever text a model streams as a call's
// arguments, the repair never fails, its value nests no deeper than the free-value limit
// (so every event that carries it stores and reads back), and the value's compact text
// reads back as the same value. A text that reads as it stands is taken unchanged.
#include <cstdint>
#include <string>

#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"
#include "fuzz_check.hpp"
#include "session/pipeline/json_repair.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::fuzz;
  namespace json = quorvane::core::json;
  namespace pl = quorvane::session::pipeline;
  const std::string_view text = as_text(data, size);

  const pl::RepairedArguments repaired = pl::repair_tool_json("fuzz", text);
  require(!json::nests_deeper_than(repaired.value, json::kMaxFreeValueDepth), "repaired value nests too deeply",
          json::value_to_compact(repaired.value).substr(0, 200));
  require(!(repaired.too_deep && repaired.truncated), "a value both too deep and truncated");
  if (repaired.too_deep) require(repaired.value == nlohmann::json::object(), "too deep, yet not the empty object");

  const std::string compact = json::value_to_compact(repaired.value);
  auto back = json::parse_free(compact);
  require(back.has_value(), "repaired value does not read back", compact, back ? "" : back.error().to_string());
  require(json::value_to_compact(*back) == compact, "repaired value reads back as another", compact,
          json::value_to_compact(*back));

  if (auto as_is = json::parse_free(text)) {
    require(json::value_to_compact(*as_is) == compact && !repaired.truncated, "a readable text was changed", compact,
            json::value_to_compact(*as_is));
  }
  return 0;
}
