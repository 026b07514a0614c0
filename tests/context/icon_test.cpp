/*
 * Checks the default 16 x 16 icon generated with the app context: its size and chosen pixels of
 * the drawing. It also checks that assets/icon.ico in the source tree holds exactly the bytes
 * icon_file_bytes writes for the icon, behind an ICO header with one PNG entry.
 */
#include <gtest/gtest.h>

#include <array>

#include "context/app_context.hpp"
#include "context/icon_file.hpp"
#include "sha256.hpp"

namespace kavlion::context {
namespace {

// Rows run top to bottom with four RGBA bytes per pixel, so (x 3, y 3) on a 16-wide icon starts at
// (3 * 16 + 3) * 4 = 204.
std::array<std::uint8_t, 4> pixel(const Icon& icon, std::uint32_t x, std::uint32_t y) {
    std::size_t i = (std::size_t{y} * icon.width + x) * 4;
    return {icon.rgba[i], icon.rgba[i + 1], icon.rgba[i + 2], icon.rgba[i + 3]};
}

TEST(DefaultIcon, SizeAndLook) {
    Icon icon = generate_app_context(embedded_assets()).default_icon;
    EXPECT_EQ(icon.width, 16u);
    EXPECT_EQ(icon.height, 16u);
    // 16 * 16 pixels * 4 bytes = 1024.
    ASSERT_EQ(icon.rgba.size(), 1024u);

    const std::array<std::uint8_t, 4> teal{13, 148, 136, 255}, mark{240, 253, 250, 255};
    EXPECT_EQ(pixel(icon, 0, 0)[3], 0) << "rounded corner";
    EXPECT_EQ(pixel(icon, 15, 15)[3], 0) << "rounded corner";
    EXPECT_EQ(pixel(icon, 7, 0), teal) << "edge between the corners";
    EXPECT_EQ(pixel(icon, 6, 4), teal) << "between the bars, above the arrow";
    EXPECT_EQ(pixel(icon, 3, 3), mark) << "left bar";
    EXPECT_EQ(pixel(icon, 12, 12), mark) << "right bar";
    EXPECT_EQ(pixel(icon, 5, 7), mark) << "arrow shaft";
    EXPECT_EQ(pixel(icon, 8, 5), mark) << "arrow head";
    EXPECT_EQ(pixel(icon, 10, 8), mark) << "arrow tip";
    EXPECT_EQ(pixel(icon, 10, 6), teal) << "beside the tip";
}

TEST(DefaultIcon, CommittedIconFileHoldsTheSamePixels) {
    Icon icon = generate_app_context(embedded_assets()).default_icon;
    std::string expected = icon_file_bytes(icon);
    // After a change of the pixels: cmake --build <build> --target write_icon
    EXPECT_EQ(test::read_source_file("assets/icon.ico"), expected);

    // One 16 x 16 entry of 32 bits, stored as PNG right after the directory.
    ASSERT_GT(expected.size(), 22u + 8u);
    // ICO header: reserved word 0, type 1 (icon) and an image count of 1.
    EXPECT_EQ(expected.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
    // The directory entry starts at byte 6: width, height, and at byte 12 the low byte of the bit
    // count.
    EXPECT_EQ(expected[6], 16);
    EXPECT_EQ(expected[7], 16);
    EXPECT_EQ(expected[12], 32);
    // 22 = 6 header bytes + 16 bytes of the one directory entry, so the image data begins with the
    // PNG signature.
    EXPECT_EQ(expected.substr(22, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
}  // namespace kavlion::context
