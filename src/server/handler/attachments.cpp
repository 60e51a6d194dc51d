// Attachment limits of a prompt.
#include "server/handler/attachments.hpp"

#include <fmt/format.h>

namespace quorvane::server::handler {

// Checks the count before any size, and both limits are inclusive: four attachments of exactly
// 4194304 bytes pass, while a fifth fails whatever its size. The first oversized index ends the
// scan; an empty list passes.
std::expected<void, std::string> check_attachment_limits(const std::vector<core::MessageAttachment>& attachments) {
  if (attachments.size() > kMaxAttachments) {
    return std::unexpected(fmt::format("at most {} attachments allowed", kMaxAttachments));
  }
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    if (attachments[i].content.size() > kMaxAttachmentBytes) {
      return std::unexpected(fmt::format("attachment {} exceeds size limit of {} bytes", i, kMaxAttachmentBytes));
    }
  }
  return {};
}

}  // namespace quorvane::server::handler
