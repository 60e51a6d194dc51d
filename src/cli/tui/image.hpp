// Clipboard images: PNG decoding to RGBA and encoding back, Base64 text, and the system
// clipboard read through the desktop's helper program (wl-paste under Wayland, xclip under
// X11), bounded in time and size.
#pragma once

#include "cli/tui/clipboard.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::cli::tui {

/// The largest image taken from the clipboard, as raw RGBA bytes and as PNG bytes: what a
/// prompt attachment may hold.
inline constexpr std::size_t kMaxImageBytes = 4 * 1024 * 1024;

/// The PNG bytes of an 8-bit RGBA image; nullopt when it cannot be encoded.
std::optional<std::string> encode_png_rgba(const ClipboardImage& image);

/// A PNG as RGBA pixels; nullopt when it does not decode. A picture whose header declares
/// more pixels than an attachment may hold is not decoded: it comes back with `refused` set.
std::optional<ClipboardImage> decode_image_rgba(std::string_view bytes);

/// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::string_view bytes);

/// The clipboard of the desktop session the terminal runs in: `wl-paste --type image/png`
/// when WAYLAND_DISPLAY is set, else `xclip -selection clipboard -t image/png -o` when
/// DISPLAY is set, else no image. A helper that is missing, runs longer than 2 s or prints
/// more than an attachment may hold counts as an empty clipboard.
class SystemClipboard : public Clipboard {
 public:
  std::optional<ClipboardImage> read_image() override;
};

/// A clipboard whose image was read beforehand (so the read can run off the run loop).
class PreparedClipboard : public Clipboard {
 public:
  explicit PreparedClipboard(std::optional<ClipboardImage> image) : image_(std::move(image)) {}
  std::optional<ClipboardImage> read_image() override { return std::move(image_); }

 private:
  std::optional<ClipboardImage> image_;
};

/// Runs `argv` with standard output read for at most `limit` and at most `max_bytes`
/// bytes; the output, or nullopt when the program could not start, failed, timed out or
/// printed more.
std::optional<std::string> run_helper_output(const std::vector<std::string>& argv, int limit_ms, std::size_t max_bytes);

}  // namespace quorvane::cli::tui
