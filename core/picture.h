// The picture of the raster view: one pixel per raster cell, 16 bits per
// channel. An 8-bit display shows the high byte of each channel.
#pragma once

#include <cstdint>
#include <vector>

namespace forest {

struct Rgb16 {
    std::uint16_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb16&) const = default;
};

// An 8-bit colour on the 16-bit scale (255 -> 65535).
constexpr Rgb16 fromRgb8(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    return Rgb16{static_cast<std::uint16_t>(r * 257), static_cast<std::uint16_t>(g * 257),
                 static_cast<std::uint16_t>(b * 257)};
}
constexpr Rgb16 PURE_RED = fromRgb8(255, 0, 0);

class Picture {
public:
    int width() const { return width_; }
    int height() const { return height_; }

    // New size; the overlapping area keeps its content, new area is black.
    void setSize(int width, int height);
    // Grows the picture to at least width x height (new area black).
    void ensureSize(int width, int height);

    bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }
    // A pixel outside the picture is ignored.
    void setPixel(int x, int y, Rgb16 c)
    {
        if (contains(x, y)) pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)] = c;
    }
    Rgb16 pixel(int x, int y) const { return pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)]; }
    const std::vector<Rgb16>& pixels() const { return pixels_; }
    std::vector<Rgb16>& pixels() { return pixels_; }

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<Rgb16> pixels_;
};

}  // namespace forest
