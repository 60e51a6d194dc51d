// The limits on a prompt's attachments, checked before a prompt does anything else: at most
// four attachments, each with at most 4 MiB of content.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "core/payload_turn.hpp"

namespace quorvane::server::handler {

/// The most attachments one prompt may carry.
inline constexpr std::size_t kMaxAttachments = 4;
/// The most content bytes of one attachment.
inline constexpr std::size_t kMaxAttachmentBytes = 4194304;

/// Nothing, or the invalid-request text: "at most 4 attachments allowed", or "attachment {i}
/// exceeds size limit of 4194304 bytes" for the first attachment (counted from 0) over it.
std::expected<void, std::string> check_attachment_limits(const std::vector<core::MessageAttachment>& attachments);

}  // namespace quorvane::server::handler
