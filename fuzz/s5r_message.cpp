// Fuzz harness of the s5r message reader: a frame payload read as a message is written in a
// form that reads back to the same message, and that form writes again to the same bytes.
#include <string>

#include "extension_sdk/s5r/wire.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  std::string_view payload = fuzz::as_text(data, size);
  auto message = extension_sdk::deserialize_wire_message(payload);
  if (!message) return 0;
  const std::string written = extension_sdk::serialize_wire_message(*message);
  auto again = extension_sdk::deserialize_wire_message(written);
  fuzz::require(again.has_value(), "a written s5r message does not read back", payload, written);
  fuzz::require(*again == *message, "an s5r message changes when written and read back", payload, written);
  const std::string rewritten = extension_sdk::serialize_wire_message(*again);
  fuzz::require(rewritten == written, "an s5r message writes otherwise the second time", written, rewritten);
  return 0;
}
