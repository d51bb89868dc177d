#include "core/filters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/failure.h"
#include "core/messages.h"
#include "core/numeric.h"

namespace forest {

int kernelHalfWidth(int kernel)
{
    static constexpr int halfWidths[KERNEL_COUNT] = {1, 3, 1, 2, 3};
    if (kernel < 0 || kernel >= KERNEL_COUNT) throw Failure(format(translate("forest", "unknown filter kernel %1"), {std::to_string(kernel)}));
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

// Cells of a row summed together, a stretch at a time.
constexpr std::size_t GAUSS_STRETCH = 512;

// The processor's version of a function with vector clones is chosen while the
// program is loaded, before ThreadSanitizer's runtime is ready to see the
// choosing function: a build with it keeps the default version alone.
#if defined(__SANITIZE_THREAD__)
#define FOREST_VECTOR_CLONES
#else
#define FOREST_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// h[x] = weight * p[x] + h[x]: a product and a sum, each rounded to single,
// whatever the width of the vectors the processor offers.
FOREST_VECTOR_CLONES void addWeighted(float* __restrict h, const float* __restrict p, float weight, std::size_t n)
{
    for (std::size_t x = 0; x < n; ++x) h[x] = weight * p[x] + h[x];
}

// Gaussian smoothing. The output row accumulates: for every offset in the
// fixed order (dx outer, dy inner) a stretch of the row is updated with
// H := w * P + H, so each cell sees exactly the order of the plain loop while
// the inner loop runs over contiguous memory.
Raster gaussian(const Raster& src, std::int32_t nx, std::int32_t ny, int halfWidth, float sigma)
{
    const std::vector<float> w = gaussianWeights(halfWidth, sigma);
    const int side = 2 * halfWidth + 1;
    const std::size_t width = static_cast<std::size_t>(nx);
    const std::size_t extWidth = width + 2 * static_cast<std::size_t>(halfWidth);

    // Rows of the source extended left and right by the mirrored margin, kept
    // for only `side` source rows at a time: the rows an output row reads all
    // lie within y - B .. y + B (a reflected row lies nearer to y than the
    // row it stands for), so row r can live in slot r % side without clashes.
    std::vector<float> extRows(extWidth * static_cast<std::size_t>(side));
    std::vector<std::int64_t> rowInSlot(static_cast<std::size_t>(side), -1);
    const auto extendedRow = [&](std::int64_t sourceRow) {
        const std::size_t slot = static_cast<std::size_t>(sourceRow % side);
        float* row = &extRows[slot * extWidth];
        if (rowInSlot[slot] != sourceRow) {
            const float* s = &src[static_cast<std::size_t>(sourceRow) * width];
            for (std::int64_t e = 0; e < static_cast<std::int64_t>(extWidth); ++e)
                row[e] = s[reflectIndex(e - halfWidth, nx)];
            rowInSlot[slot] = sourceRow;
        }
        return row;
    };

    Raster out(width * static_cast<std::size_t>(ny));
    std::vector<const float*> rows(static_cast<std::size_t>(side));
    for (std::int32_t y = 0; y < ny; ++y) {
        for (int dy = -halfWidth; dy <= halfWidth; ++dy)
            rows[static_cast<std::size_t>(dy + halfWidth)] = extendedRow(reflectIndex(y + dy, ny));
        // Each cell sums its window in the same order, a stretch of the row
        // at a time, so that the stretch and the rows it reads stay in the
        // nearest cache.
        float* h = out.data() + static_cast<std::size_t>(y) * width;
        for (std::size_t x0 = 0; x0 < width; x0 += GAUSS_STRETCH) {
            const std::size_t n = std::min(GAUSS_STRETCH, width - x0);
            std::fill(h + x0, h + x0 + n, 0.0f);
            for (int dx = -halfWidth; dx <= halfWidth; ++dx) {
                for (int dy = -halfWidth; dy <= halfWidth; ++dy) {
                    const float weight = w[static_cast<std::size_t>((dx + halfWidth) * side + (dy + halfWidth))];
                    addWeighted(h + x0, rows[static_cast<std::size_t>(dy + halfWidth)] + (halfWidth + dx) + x0, weight, n);
                }
            }
        }
    }

    // An overflow, or infinite heights of both signs meeting in one sum, is a
    // failed floating-point operation; a NaN or a lone infinity in the source
    // only spreads. Either failure leaves its cell infinite or NaN, so only
    // such cells are summed again, step by step in the same order.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (std::isfinite(out[i])) continue;
        const std::int64_t x = static_cast<std::int64_t>(i % width);
        const std::int64_t y = static_cast<std::int64_t>(i / width);
        float h = 0.0f;
        for (int dx = -halfWidth; dx <= halfWidth; ++dx) {
            for (int dy = -halfWidth; dy <= halfWidth; ++dy) {
                const float weight = w[static_cast<std::size_t>((dx + halfWidth) * side + (dy + halfWidth))];
                const float p = src[static_cast<std::size_t>(reflectIndex(y + dy, ny)) * width +
                                    static_cast<std::size_t>(reflectIndex(x + dx, nx))];
                const float product = weight * p;
                const float sum = product + h;
                if (std::isnan(sum) && !std::isnan(product) && !std::isnan(h)) {
                    throw RasterValueFailure(format(translate("forest", "invalid floating-point operation in the Gaussian filter: "
                                                                    "infinite heights of both signs meet at cell (%1, %2)"),
                                         {std::to_string(x), std::to_string(y)}));
                }
                if (std::isinf(sum) && std::isfinite(product) && std::isfinite(h))
                    throw RasterValueFailure(format(translate("forest", "floating-point overflow in %1"), {"the Gaussian filter"}));
                h = sum;
            }
        }
    }
    return out;
}

// A selection network for the middle of `count` values: Batcher's odd-even
// merge sort over the next power of two (the extra inputs hold +infinity),
// keeping only the compare-exchanges that the middle output depends on.
// Each pair (i, j), i < j, leaves the smaller value at i and the larger at j.
struct MedianNetwork {
    int inputs = 0;  // power of two >= count
    int middle = 0;
    std::vector<std::pair<int, int>> pairs;

    explicit MedianNetwork(int count)
    {
        inputs = 1;
        while (inputs < count) inputs *= 2;
        middle = count / 2;
        std::vector<std::pair<int, int>> all;
        for (int p = 1; p < inputs; p += p)
            for (int k = p; k > 0; k /= 2)
                for (int j = k % p; j + k < inputs; j += k + k)
                    for (int i = 0; i < k && i + j + k < inputs; ++i)
                        if ((i + j) / (p + p) == (i + j + k) / (p + p)) all.emplace_back(i + j, i + j + k);
        std::vector<bool> needed(static_cast<std::size_t>(inputs), false);
        needed[static_cast<std::size_t>(middle)] = true;
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (needed[static_cast<std::size_t>(it->first)] || needed[static_cast<std::size_t>(it->second)]) {
                needed[static_cast<std::size_t>(it->first)] = needed[static_cast<std::size_t>(it->second)] = true;
                pairs.push_back(*it);
            }
        }
        std::reverse(pairs.begin(), pairs.end());
    }
};

Raster median(const Raster& src, std::int32_t nx, std::int32_t ny, int halfWidth)
{
    Raster out = src;  // the border keeps the source values
    if (nx <= 2 * halfWidth || ny <= 2 * halfWidth) return out;
    // Every cell lies in some window here, and a window is ordered by
    // comparisons, which a value that is not a number cannot take part in.
    for (const float v : src) checked(v, "the median filter");

    static const MedianNetwork networks[3] = {MedianNetwork(9), MedianNetwork(25), MedianNetwork(49)};
    const MedianNetwork& net = networks[halfWidth - 1];

    // The windows of a run of up to `chunk` cells of one row are laid out as
    // lanes[k][i] (window value k of cell i), so that every compare-exchange
    // of the network runs across the whole run at once.
    constexpr std::size_t chunk = 256;
    const std::size_t width = static_cast<std::size_t>(nx);
    std::vector<float> lanes(static_cast<std::size_t>(net.inputs) * chunk, std::numeric_limits<float>::infinity());
    for (std::int32_t y = halfWidth; y < ny - halfWidth; ++y) {
        for (std::int32_t x0 = halfWidth; x0 < nx - halfWidth; x0 += static_cast<std::int32_t>(chunk)) {
            const std::size_t run = std::min<std::size_t>(chunk, static_cast<std::size_t>(nx - halfWidth - x0));
            std::size_t k = 0;
            for (int dy = -halfWidth; dy <= halfWidth; ++dy)
                for (int dx = -halfWidth; dx <= halfWidth; ++dx, ++k) {
                    const float* row = &src[static_cast<std::size_t>(y + dy) * width + static_cast<std::size_t>(x0 + dx)];
                    std::copy_n(row, run, &lanes[k * chunk]);
                }
            for (std::size_t pad = k; pad < static_cast<std::size_t>(net.inputs); ++pad)
                std::fill_n(&lanes[pad * chunk], run, std::numeric_limits<float>::infinity());
            for (const auto& [i, j] : net.pairs) {
                float* a = &lanes[static_cast<std::size_t>(i) * chunk];
                float* b = &lanes[static_cast<std::size_t>(j) * chunk];
                for (std::size_t c = 0; c < run; ++c) {
                    const float lo = std::min(a[c], b[c]);
                    const float hi = std::max(a[c], b[c]);
                    a[c] = lo;
                    b[c] = hi;
                }
            }
            std::copy_n(&lanes[static_cast<std::size_t>(net.middle) * chunk], run,
                        &out[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x0)]);
        }
    }
    return out;
}

}  // namespace

Raster filterRaster(const Raster& src, std::int32_t nx, std::int32_t ny, int kernel)
{
    const std::size_t cells = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    if (src.size() != cells) {
        throw Failure(format(translate("forest", "the source raster has %1 cells, not %2 x %3"),
                             {std::to_string(src.size()), std::to_string(nx), std::to_string(ny)}));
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
