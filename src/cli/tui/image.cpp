// PNG codec (stb), Base64, and the clipboard helper process.
#include "cli/tui/image.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

// Moves pictures between the desktop clipboard, PNG bytes and RGBA pixels.
// SystemClipboard::read_image picks a helper program from the environment, run_helper_output
// spawns it and collects what it prints under a deadline and a byte cap, and decode_image_rgba
// checks the declared size before expanding those bytes to pixels. encode_png_rgba goes the other
// way, and base64_encode turns bytes into text. Failures come back as nullopt, while a picture
// with too many pixels comes back as an image with `refused` set.
extern char** environ;

namespace quorvane::cli::tui {

namespace {

// How long the clipboard helper may run, and how much of its output is read: one byte
// past the attachment limit tells that it printed too much.
constexpr int kHelperTimeoutMs = 2000;
constexpr std::size_t kHelperOutputLimit = kMaxImageBytes + 1;

// Output callback for the stb writer: `context` is the std::string being filled. It appends, so
// the result does not depend on how many pieces the writer hands over.
void append_to_string(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::optional<std::string> encode_png_rgba(const ClipboardImage& image) {
  // The width bound keeps the row stride, width * 4, inside an int: 536870911 * 4 = 2147483644.
  if (image.width == 0 || image.height == 0 || image.width > 0x7fffffff / 4 || image.height > 0x7fffffff) return std::nullopt;
  // The writer reads four bytes per pixel, so a shorter buffer would be read past its end; 2×2
  // pixels need 16 bytes. Extra bytes are ignored.
  if (image.rgba.size() < image.width * image.height * 4) return std::nullopt;
  std::string out;
  int ok = stbi_write_png_to_func(&append_to_string, &out, static_cast<int>(image.width), static_cast<int>(image.height), 4,
                                  image.rgba.data(), static_cast<int>(image.width * 4));
  if (!ok) return std::nullopt;
  return out;
}

std::optional<ClipboardImage> decode_image_rgba(std::string_view bytes) {
  // stb takes the length as an int, so a larger size would not survive the cast below.
  if (bytes.empty() || bytes.size() > 0x7fffffff) return std::nullopt;
  int w = 0, h = 0, channels = 0;
  // The header says how large the pixels would be; a picture too large is refused before
  // anything is decoded (a small file may declare a huge picture).
  if (!stbi_info_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                             &channels) ||
      w <= 0 || h <= 0)
    return std::nullopt;
  // Widened to 64 bits first, because the product can overflow an int. 1024×1024 gives exactly
  // 4194304 bytes and passes; 1025×1024 gives 4198400 and is refused.
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4 > kMaxImageBytes) {
    // This result has a value but no pixels, so callers must look at `refused` before using
    // `rgba`.
    ClipboardImage refused;
    refused.width = static_cast<std::uint64_t>(w);
    refused.height = static_cast<std::uint64_t>(h);
    refused.refused = fmt::format("Image too large to attach: {}×{} pixels", w, h);
    return refused;
  }
  // The final 4 makes stb expand any PNG to RGBA, which is why the copy below can count w * h * 4
  // bytes; `channels` only receives the file's own count.
  unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                static_cast<int>(bytes.size()), &w, &h, &channels, 4);
  if (!pixels) return std::nullopt;
  ClipboardImage image;
  image.width = static_cast<std::uint64_t>(w);
  image.height = static_cast<std::uint64_t>(h);
  image.rgba.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  stbi_image_free(pixels);
  return image;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char stop bytes from 0x80 up being sign-extended over the other bits.
    // "Man" becomes 0x4D616E, which splits into 19, 22, 5, 46: "TWFu".
    auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
             static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  // One or two bytes remain, and missing low bits stay zero: "M" gives "TQ==", "Ma" gives "TWE=".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// `argv` must hold at least the program name, which is looked up on PATH. The limit covers the
// whole run, not each read.
std::optional<std::string> run_helper_output(const std::vector<std::string>& argv, int limit_ms, std::size_t max_bytes) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the helper; the copy made on descriptor
  // 1 does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With input and errors on /dev/null, the helper cannot take keystrokes from the terminal or
  // write messages over the screen.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The helper starts with the default signal dispositions, whatever this process ignores.
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec; SIGPIPE is the one reset here.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this process held a write end, the read would never see end of file and the loop would
  // run until the deadline.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  bool failed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      failed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    // An interrupted wait goes round again with the remaining time recomputed, so signals do not
    // extend the deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      failed = true;
      break;
    }
    // `out` never exceeds max_bytes here, so the subtraction cannot wrap and at least one byte is
    // requested. With a cap of 10 and 10 bytes held, one more is asked for, and its arrival proves
    // the overrun.
    ssize_t n = read(fds[0], buffer, std::min(sizeof buffer, max_bytes - out.size() + 1));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) {
      failed = true;
      break;
    }
  }
  close(fds[0]);
  // Must come before waitpid, which would otherwise block on a helper that is still running.
  if (failed) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::optional<ClipboardImage> SystemClipboard::read_image() {
  std::vector<std::string> argv;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* display = std::getenv("DISPLAY");
  // A variable set to an empty string counts as unset; Wayland wins when both are set.
  if (wayland && *wayland) {
    argv = {"wl-paste", "--type", "image/png"};
  } else if (display && *display) {
    argv = {"xclip", "-selection", "clipboard", "-t", "image/png", "-o"};
  } else {
    return std::nullopt;
  }
  // Passes kMaxImageBytes itself, since run_helper_output already reads one byte past its cap.
  auto png = run_helper_output(argv, kHelperTimeoutMs, kHelperOutputLimit - 1);
  if (!png || png->empty()) return std::nullopt;
  return decode_image_rgba(*png);
}

}  // namespace quorvane::cli::tui
