#include "filters.h"

#include <algorithm>
#include <cmath>

#include "failure.h"
#include "numeric.h"

namespace forest {

int kernelHalfWidth(int kernel)
{
    static constexpr int halfWidths[KERNEL_COUNT] = {1, 3, 1, 2, 3};
    if (kernel < 0 || kernel >= KERNEL_COUNT) throw Failure("unknown filter kernel " + std::to_string(kernel));
    return halfWidths[kernel];
}

std::vector<float> gaussianWeights(int halfWidth, float sigma)
{
    const int side = 2 * halfWidth + 1;
    std::vector<float> w(static_cast<std::size_t>(side * side));
    float sum = 0.0f;
    for (int dx = -halfWidth; dx <= halfWidth; ++dx) {
        for (int dy = -halfWidth; dy <= halfWidth; ++dy) {
            const float fx = static_cast<float>(dx) / sigma;
            const float fy = static_cast<float>(dy) / sigma;
            const float exponent = -(fx * fx) - (fy * fy);
            const float raw = static_cast<float>(std::exp(static_cast<double>(exponent)));
            w[static_cast<std::size_t>((dx + halfWidth) * side + (dy + halfWidth))] = raw;
            sum = sum + raw;
        }
    }
    for (float& v : w) v = v / sum;
    return w;
}

namespace {

// Gaussian smoothing. Each output row keeps a row of accumulators; for every
// offset in the fixed order (dx outer, dy inner) the whole row is updated with
// H := w * P + H, so each cell sees exactly the order of the plain loop while
// the inner loop runs over contiguous memory.
Raster gaussian(const Raster& src, std::int32_t nx, std::int32_t ny, int halfWidth, float sigma)
{
    const std::vector<float> w = gaussianWeights(halfWidth, sigma);
    const int side = 2 * halfWidth + 1;
    const std::size_t width = static_cast<std::size_t>(nx);
    const std::size_t extWidth = width + 2 * static_cast<std::size_t>(halfWidth);

    // Rows of the source extended left and right by the mirrored margin.
    std::vector<float> extRows(extWidth * static_cast<std::size_t>(ny));
    for (std::int32_t y = 0; y < ny; ++y) {
        float* row = &extRows[static_cast<std::size_t>(y) * extWidth];
        const float* s = &src[static_cast<std::size_t>(y) * width];
        for (std::int64_t e = 0; e < static_cast<std::int64_t>(extWidth); ++e)
            row[e] = s[reflectIndex(e - halfWidth, nx)];
    }

    Raster out(width * static_cast<std::size_t>(ny));
    std::vector<float> acc(width);
    for (std::int32_t y = 0; y < ny; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        float* h = acc.data();
        for (int dx = -halfWidth; dx <= halfWidth; ++dx) {
            for (int dy = -halfWidth; dy <= halfWidth; ++dy) {
                const float weight = w[static_cast<std::size_t>((dx + halfWidth) * side + (dy + halfWidth))];
                const std::size_t sourceRow = static_cast<std::size_t>(reflectIndex(y + dy, ny));
                const float* p = &extRows[sourceRow * extWidth + static_cast<std::size_t>(halfWidth + dx)];
                for (std::size_t x = 0; x < width; ++x) h[x] = weight * p[x] + h[x];
            }
        }
        std::copy(acc.begin(), acc.end(), out.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * width));
    }
    return out;
}

// Exchanges a and b so that a <= b.
inline void order(float& a, float& b)
{
    const float lo = std::min(a, b);
    b = std::max(a, b);
    a = lo;
}

// Median of nine values by a fixed selection network.
inline float median9(float* p)
{
    order(p[1], p[2]); order(p[4], p[5]); order(p[7], p[8]);
    order(p[0], p[1]); order(p[3], p[4]); order(p[6], p[7]);
    order(p[1], p[2]); order(p[4], p[5]); order(p[7], p[8]);
    order(p[0], p[3]); order(p[5], p[8]); order(p[4], p[7]);
    order(p[3], p[6]); order(p[1], p[4]); order(p[2], p[5]);
    order(p[4], p[7]); order(p[4], p[2]); order(p[6], p[4]);
    order(p[4], p[2]);
    return p[4];
}

Raster median(const Raster& src, std::int32_t nx, std::int32_t ny, int halfWidth)
{
    Raster out = src;  // the border keeps the source values
    if (nx <= 2 * halfWidth || ny <= 2 * halfWidth) return out;
    // Every cell lies in some window here, and a window is sorted by ordered
    // comparisons, which a value that is not a number cannot take part in.
    for (const float v : src) checked(v, "the median filter");

    const int side = 2 * halfWidth + 1;
    const std::size_t count = static_cast<std::size_t>(side * side);
    const std::size_t middle = count / 2;
    const std::size_t width = static_cast<std::size_t>(nx);
    std::vector<float> window(count);
    for (std::int32_t y = halfWidth; y < ny - halfWidth; ++y) {
        for (std::int32_t x = halfWidth; x < nx - halfWidth; ++x) {
            std::size_t k = 0;
            for (int dy = -halfWidth; dy <= halfWidth; ++dy) {
                const float* row = &src[static_cast<std::size_t>(y + dy) * width + static_cast<std::size_t>(x - halfWidth)];
                for (int i = 0; i < side; ++i) window[k++] = row[i];
            }
            float value;
            if (count == 9) {
                value = median9(window.data());
            } else {
                std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(middle), window.end());
                value = window[middle];
            }
            out[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)] = value;
        }
    }
    return out;
}

}  // namespace

Raster filterRaster(const Raster& src, std::int32_t nx, std::int32_t ny, int kernel)
{
    const std::size_t cells = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    if (src.size() != cells) {
        throw Failure("the source raster has " + std::to_string(src.size()) + " cells, not " + std::to_string(nx) +
                      " x " + std::to_string(ny));
    }
    const int halfWidth = kernelHalfWidth(kernel);
    if (cells == 0) return Raster();
    switch (kernel) {
    case 0: return gaussian(src, nx, ny, halfWidth, 1.0f);
    case 1: return gaussian(src, nx, ny, halfWidth, 2.0f);
    default: return median(src, nx, ny, halfWidth);
    }
}

}  // namespace forest
