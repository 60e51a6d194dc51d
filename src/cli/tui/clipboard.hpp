// What a paste reads from the clipboard: an image as RGBA pixels, and the clipboard it is
// read from (the system one in image.hpp, stand-ins in tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::cli::tui {

/// A clipboard image as RGBA pixels.
struct ClipboardImage {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<std::uint8_t> rgba;
  /// Set (and `rgba` empty) when the image was refused before it was decoded: what the
  /// user is told.
  std::string refused;
};

/// Where a paste looks for an image.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  /// The clipboard's image, or nullopt when it holds none or cannot be read.
  virtual std::optional<ClipboardImage> read_image() = 0;
};

}  // namespace quorvane::cli::tui
