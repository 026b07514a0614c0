#include "context/default_icon.hpp"

#include <array>

namespace kavlion::context {

namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

constexpr Rgb kTeal{13, 148, 136};
constexpr Rgb kMark{240, 253, 250};

// The light mark: bars at columns 3-4 and 11-12, a shaft on rows 7-8 from the left bar, and a
// head whose tip touches the right bar.
constexpr bool is_mark(int x, int y) {
    bool bar = (x == 3 || x == 4 || x == 11 || x == 12) && y >= 3 && y <= 12;
    bool shaft = x >= 5 && x <= 8 && (y == 7 || y == 8);
    // Column 8 spans rows 5-10, 9 rows 6-9, 10 rows 7-8: one row less at each side per column.
    int reach = 10 - x;  // rows above row 7 (and below row 8) that the head covers
    bool head = x >= 8 && x <= 10 && y >= 7 - reach && y <= 8 + reach;
    return bar || shaft || head;
}

// Rounded corners of radius 3: full outside the corner squares; inside them by the distance of
// the pixel's centre from the corner circle's centre (in half pixels), softened at the edge.
constexpr std::uint8_t corner_alpha(int x, int y) {
    constexpr int n = static_cast<int>(kIconSize);
    int cx = x < 3 ? 3 - x : (x >= n - 3 ? x - (n - 4) : 0);
    int cy = y < 3 ? 3 - y : (y >= n - 3 ? y - (n - 4) : 0);
    if (cx == 0 || cy == 0) return 255;
    int dx = 2 * cx - 1;
    int dy = 2 * cy - 1;
    int d2 = dx * dx + dy * dy;
    if (d2 > 36) return 0;
    if (d2 > 20) return 128;
    return 255;
}

constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> draw() {
    std::array<std::uint8_t, kIconSize * kIconSize * 4> pixels{};
    for (int y = 0; y < static_cast<int>(kIconSize); ++y) {
        for (int x = 0; x < static_cast<int>(kIconSize); ++x) {
            Rgb c = is_mark(x, y) ? kMark : kTeal;
            std::size_t i = (static_cast<std::size_t>(y) * kIconSize + x) * 4;
            pixels[i] = c.r;
            pixels[i + 1] = c.g;
            pixels[i + 2] = c.b;
            pixels[i + 3] = corner_alpha(x, y);
        }
    }
    return pixels;
}

constexpr auto kPixels = draw();

}  // namespace

Icon default_icon() {
    return Icon{.width = kIconSize, .height = kIconSize, .rgba = kPixels};
}

}  // namespace kavlion::context
