#include "core/picture.h"

#include <algorithm>

namespace forest {

void Picture::setSize(int width, int height)
{
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    if (width == width_ && height == height_) return;
    std::vector<Rgb16> resized(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    const int w = std::min(width, width_);
    const int h = std::min(height, height_);
    for (int y = 0; y < h; ++y)
        std::copy_n(pixels_.begin() + static_cast<std::ptrdiff_t>(y) * width_, w,
                    resized.begin() + static_cast<std::ptrdiff_t>(y) * width);
    pixels_.swap(resized);
    width_ = width;
    height_ = height;
}

void Picture::ensureSize(int width, int height)
{
    if (width > width_ || height > height_) setSize(std::max(width, width_), std::max(height, height_));
}

}  // namespace forest
