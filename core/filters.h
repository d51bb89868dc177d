// The five smoothing kernels of "Filtrovat".
//
//   0 "gauss 3-1"  3x3, sigma 1     mirrored margin  (cba|abcdefgh|hgf)
//   1 "gauss 7-2"  7x7, sigma 2     mirrored margin
//   2 "median 3"   3x3              border of width 1 copied
//   3 "median 5"   5x5              border of width 2 copied
//   4 "median 7"   7x7              border of width 3 copied
#pragma once

#include <array>
#include <cstdint>

#include "core/data.h"

namespace forest {

constexpr int KERNEL_COUNT = 5;

// Half-width B of a kernel index 0..4.
int kernelHalfWidth(int kernel);

// Normalised Gaussian weights, w[(dx + B) * (2B + 1) + (dy + B)]: the exponent
// in single, the exponential in double stored as single, the sum in single with
// dx outer and dy inner, each weight divided by the sum.
std::vector<float> gaussianWeights(int halfWidth, float sigma);

// Index of a coordinate outside 0..n-1 reflected with the edge repeated, as
// often as needed: -1 -> 0, -2 -> 1, n -> n-1, n+1 -> n-2.
inline std::int64_t reflectIndex(std::int64_t i, std::int64_t n)
{
    while (i < 0 || i > n - 1) {
        if (i < 0) i = -i - 1;
        if (i > n - 1) i = 2 * n - 1 - i;
    }
    return i;
}

// The filtered raster of src (nx * ny cells) with kernel 0..4.
// Medians fail with a Failure when a window value is not a number.
Raster filterRaster(const Raster& src, std::int32_t nx, std::int32_t ny, int kernel);

}  // namespace forest
