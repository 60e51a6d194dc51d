// Paste: text always goes into the composer (long text as a placeholder), an empty paste
// attaches the clipboard's image, with the Part's size checks; PNG and Base64; the
// clipboard helper's time and size bounds.
#include <chrono>

#include <gtest/gtest.h>

#include "cli/tui/app.hpp"
#include "cli/tui/image.hpp"

namespace quorvane::cli::tui {
namespace {

// Pastes into an App through handle_paste, with the clipboard handed in as a PreparedClipboard
// that holds a chosen picture or none, and checks the composer's text, the attachments and the
// status. The picture made here has four bytes per pixel, all of the same value. The later tests
// call the PNG, Base64 and helper functions directly, and one passes a refused decode result on to
// handle_paste to see that its reason reaches the status.
ClipboardImage image(std::uint64_t w, std::uint64_t h) { return {w, h, std::vector<std::uint8_t>(w * h * 4, 7)}; }

TEST(Paste, TextIsInsertedWithLineEndsNormalised) {
  App app;
  PreparedClipboard clipboard(image(2, 2));
  handle_paste(app, "a\r\nb\rc", clipboard);
  EXPECT_EQ(app.input, "a\nb\nc");
  EXPECT_TRUE(app.attachments.empty()) << "pasted text is never dropped for an image";
}

TEST(Paste, LongTextBecomesAPlaceholderCountedInCharacters) {
  App app;
  PreparedClipboard none(std::nullopt);
  handle_paste(app, std::string(600, 'a'), none);
  EXPECT_EQ(app.input.size(), 600u);
  App wide;
  std::string text;
  // The character takes two bytes, so 601 of them are 1202 bytes; the placeholder must say 601.
  // take_input puts the full text back in its place.
  for (int i = 0; i < 601; ++i) text += "é";
  handle_paste(wide, text, none);
  EXPECT_EQ(wide.input, "[Pasted Content 601 chars]");
  EXPECT_EQ(take_input(wide), text);
}

TEST(Paste, EmptyPasteAttachesTheClipboardImageUpToFour) {
  App app;
  for (int i = 0; i < 4; ++i) {
    PreparedClipboard clipboard(image(3, 2));
    handle_paste(app, "", clipboard);
  }
  ASSERT_EQ(app.attachments.size(), 4u);
  EXPECT_EQ(app.attachments[0].filename, "Pasted image.png");
  EXPECT_EQ(app.attachments[0].media_type, "image/png");
  EXPECT_TRUE(app.attachments[0].content.starts_with("iVBORw0KGgo")) << "Base64 of a PNG signature";
  PreparedClipboard fifth(image(3, 2));
  handle_paste(app, "", fifth);
  EXPECT_EQ(app.attachments.size(), 4u);
  EXPECT_EQ(app.status, "Max 4 images");
}

TEST(Paste, ImageSizeLimitsAreInclusive) {
  App app;
  PreparedClipboard exact(image(1024, 1024));
  handle_paste(app, "", exact);
  EXPECT_EQ(app.attachments.size(), 1u) << "exactly 4 MiB of pixels is taken";
  ClipboardImage over = image(1024, 1024);
  // One byte over 4 MiB, with the declared size unchanged, so the limit has to look at the data
  // too.
  over.rgba.push_back(0);
  PreparedClipboard too_big(std::move(over));
  handle_paste(app, "", too_big);
  EXPECT_EQ(app.attachments.size(), 1u);
  // 5000 x 5000 pixels would need 100,000,000 bytes, but only 16 are there; such a picture is not
  // attached.
  ClipboardImage lying{5000, 5000, std::vector<std::uint8_t>(16, 0)};
  PreparedClipboard bad(std::move(lying));
  handle_paste(app, "", bad);
  EXPECT_EQ(app.attachments.size(), 1u);
}

TEST(Images, PngRoundTripAndBase64) {
  auto png = encode_png_rgba(image(3, 2));
  ASSERT_TRUE(png);
  auto decoded = decode_image_rgba(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->rgba, image(3, 2).rgba);
  EXPECT_FALSE(decode_image_rgba("not a png"));
  // One byte gives two characters and two padding signs, two bytes give three and one, three bytes
  // need no padding.
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
}

// A PNG whose header declares `w` x `h` pixels around the data of a 2x2 picture.
std::string png_declaring(std::uint32_t w, std::uint32_t h) {
  auto png = encode_png_rgba(image(2, 2));
  EXPECT_TRUE(png);
  std::string bytes = png.value_or("");
  // In a PNG the width stands at bytes 16 to 19 and the height at 20 to 23, highest byte first:
  // 8000 is written as 00 00 1F 40. The header's checksum is not recomputed.
  for (int i = 0; i < 4; ++i) {
    bytes[16 + i] = static_cast<char>((w >> (24 - 8 * i)) & 0xFF);
    bytes[20 + i] = static_cast<char>((h >> (24 - 8 * i)) & 0xFF);
  }
  return bytes;
}

TEST(Images, ImagesTooLargeAreRefusedBeforeTheyAreDecoded) {
  auto started = std::chrono::steady_clock::now();
  // A refusal is not an empty result: it carries the declared size and a reason but no pixels,
  // which lets handle_paste tell the user why.
  auto refused = decode_image_rgba(png_declaring(8000, 8000));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->rgba.empty()) << "nothing is decoded";
  EXPECT_EQ(refused->width, 8000u);
  EXPECT_EQ(refused->refused, "Image too large to attach: 8000×8000 pixels");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  App app;
  PreparedClipboard clipboard(std::move(refused));
  handle_paste(app, "", clipboard);
  EXPECT_TRUE(app.attachments.empty());
  EXPECT_EQ(app.status, "Image too large to attach: 8000×8000 pixels") << "the user is told, not only the log";

  // 1024 x 1025 x 4 is 4,198,400 bytes, 4096 more than the limit.
  auto limit = decode_image_rgba(png_declaring(1024, 1025));
  ASSERT_TRUE(limit);
  EXPECT_FALSE(limit->refused.empty()) << "one row past 4 MiB of pixels";
}

TEST(ClipboardHelper, MissingSlowAndOversizedHelpersGiveNothing) {
  // The numbers are the time allowed in milliseconds and the most bytes taken. Output over the
  // limit gives nothing at all, not its first bytes.
  EXPECT_FALSE(run_helper_output({"quorvane-no-such-helper"}, 2000, 100));
  EXPECT_EQ(run_helper_output({"printf", "abc"}, 2000, 100), "abc");
  EXPECT_FALSE(run_helper_output({"printf", "abcdef"}, 2000, 5));
  auto started = std::chrono::steady_clock::now();
  // The helper would run for 30 seconds, so returning within 10 shows it is not waited for after
  // its 300 ms.
  EXPECT_FALSE(run_helper_output({"sleep", "30"}, 300, 100));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace quorvane::cli::tui
