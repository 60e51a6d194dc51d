// Fuzz harness of the configuration document reader: a document (or project overlay) that
// reads is written in canonical form, which reads back and writes again to the same text,
// and which differs from itself in no number form.
#include <string>

#include "core/config/config.hpp"
#include "fuzz_check.hpp"

namespace {

template <class Doc>
void check_round_trip(std::string_view text) {
  using quorvane::fuzz::require;
  auto doc = Doc::from_json(text);
  if (!doc) return;
  std::string canonical = doc->to_json_pretty();
  auto again = Doc::from_json(canonical);
  require(again.has_value(), "canonical document does not read back", canonical,
          again ? "" : again.error().to_string());
  std::string rewritten = again->to_json_pretty();
  require(rewritten == canonical, "canonical document changes when read and written again", canonical, rewritten);
  require(quorvane::core::config::same_but_for_number_forms(canonical, rewritten),
          "a document differs from itself in its numbers", canonical);
  // Whatever the answer for the user's own text, comparing it must not fail.
  (void)quorvane::core::config::same_but_for_number_forms(text, canonical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = quorvane::fuzz::as_text(data, size);
  check_round_trip<quorvane::core::config::Config>(text);
  check_round_trip<quorvane::core::config::ConfigOverlay>(text);
  return 0;
}
