// A bracketed paste: its text goes into the composer, a long one as a placeholder that is
// expanded again on submission; an empty paste is the user asking for the clipboard's
// image, which becomes a PNG attachment of the next prompt.
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/tui/app.hpp"
#include "cli/tui/image.hpp"
#include "log/log.hpp"

namespace quorvane::cli::tui {

namespace {

// Pasted text longer than this is shown as a placeholder.
constexpr std::uint64_t kInlinePasteChars = 600;
// Images a prompt carries at most (the command actor refuses more).
constexpr std::size_t kMaxAttachments = 4;

std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<core::MessageAttachment> image_attachment(App& app, Clipboard& clipboard) {
  auto image = clipboard.read_image();
  if (image && !image->refused.empty()) {
    log::warn("quorvane::tui::clipboard_image", "clipboard image exceeds size limit",
              {{"width", image->width}, {"height", image->height}});
    app.status = image->refused;
    return std::nullopt;
  }
  if (!image || image->rgba.empty()) return std::nullopt;
  if (image->rgba.size() > kMaxImageBytes) {
    log::warn("quorvane::tui::clipboard_image", "clipboard image exceeds size limit", {{"bytes", image->rgba.size()}});
    app.status = fmt::format("Image too large to attach: {}×{} pixels", image->width, image->height);
    return std::nullopt;
  }
  constexpr std::uint64_t limit = std::uint64_t{1} << 32;
  if (image->width >= limit || image->height >= limit) return std::nullopt;
  std::uint64_t pixels = image->width * image->height;
  if (image->height != 0 && pixels / image->height != image->width) return std::nullopt;
  if (pixels > std::numeric_limits<std::uint64_t>::max() / 4 || pixels * 4 > image->rgba.size()) return std::nullopt;
  auto png = encode_png_rgba(*image);
  if (!png || png->size() > kMaxImageBytes) return std::nullopt;
  return pasted_image_attachment(base64_encode(*png));
}

}  // namespace

core::MessageAttachment pasted_image_attachment(std::string base64_png) {
  return core::MessageAttachment{"Pasted image.png", std::move(base64_png), "image/png"};
}

void handle_paste(App& app, std::string_view text, Clipboard& clipboard) {
  if (text.empty()) {
    auto attachment = image_attachment(app, clipboard);
    if (!attachment) return;
    if (app.attachments.size() >= kMaxAttachments) {
      app.status = "Max 4 images";
      return;
    }
    app.attachments.push_back(std::move(*attachment));
    return;
  }
  std::string normalized = normalize_line_ends(text);
  std::uint64_t chars = base::utf8_count(normalized);
  if (chars <= kInlinePasteChars) {
    insert_str(app, normalized);
    return;
  }
  std::string placeholder = fmt::format("[Pasted Content {} chars]", chars);
  app.pasted_blocks.push_back({placeholder, std::move(normalized)});
  insert_str(app, placeholder);
}

}  // namespace quorvane::cli::tui
