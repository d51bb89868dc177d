#include "crownmap/inventory/height_sort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace forest::crownmap {

namespace {

// Below this many values std::sort (an insertion sort up to 16) is as fast.
constexpr std::size_t RADIX_FROM = 32;
constexpr std::uint32_t DIGIT_MOST = 8;  // bits of a pass

constexpr std::uint32_t SIGN = 0x80000000u;

// Keys in the order of the floats: the negative floats with their bits
// reversed, below the positive ones with the sign bit set. -0.0 and +0.0 get
// the neighbouring keys 0x7FFFFFFF and 0x80000000.
std::uint32_t keyOf(float v)
{
    const auto bits = std::bit_cast<std::uint32_t>(v);
    return (bits & SIGN) != 0 ? ~bits : bits | SIGN;
}

float valueOf(std::uint32_t key) { return std::bit_cast<float>((key & SIGN) != 0 ? key & ~SIGN : ~key); }

}  // namespace

void sortHeights(std::span<float> heights, std::vector<std::uint32_t>& scratch)
{
    const std::size_t n = heights.size();
    if (n < RADIX_FROM || n > UINT32_MAX) {
        std::sort(heights.begin(), heights.end());
        return;
    }
    if (scratch.size() < 2 * n) scratch.resize(2 * n);
    std::uint32_t* from = scratch.data();
    std::uint32_t* to = from + n;
    bool negativeZero = false, positiveZero = false, notANumber = false;
    std::uint32_t low = UINT32_MAX, high = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = heights[i];
        const std::uint32_t key = keyOf(v);
        notANumber |= std::isnan(v);
        negativeZero |= key == ~SIGN;
        positiveZero |= key == SIGN;
        from[i] = key;
        low = std::min(low, key);
        high = std::max(high, key);
    }
    // Two zeros std::sort holds equal, or NaNs it does not order: its own order.
    if (notANumber || (negativeZero && positiveZero)) {
        std::sort(heights.begin(), heights.end());
        return;
    }
    // The keys less the lowest, least significant digit first, each pass
    // stable: as few passes of up to DIGIT_MOST bits as their range needs.
    const auto bits = static_cast<std::uint32_t>(std::bit_width(high - low));
    if (bits == 0) return;  // all equal
    const std::uint32_t passes = (bits + DIGIT_MOST - 1) / DIGIT_MOST;
    const std::uint32_t digit = (bits + passes - 1) / passes;
    const std::uint32_t mask = (1u << digit) - 1;
    std::array<std::array<std::uint32_t, std::size_t{1} << DIGIT_MOST>, (32 + DIGIT_MOST - 1) / DIGIT_MOST> counts;
    for (std::uint32_t p = 0; p < passes; ++p) std::fill(counts[p].begin(), counts[p].begin() + (mask + 1), 0u);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t k = from[i] - low;
        from[i] = k;
        for (std::uint32_t p = 0; p < passes; ++p) ++counts[p][(k >> (p * digit)) & mask];
    }
    for (std::uint32_t p = 0; p < passes; ++p) {
        const std::uint32_t shift = p * digit;
        std::uint32_t* count = counts[p].data();
        std::uint32_t at = 0;
        for (std::uint32_t b = 0; b <= mask; ++b) {
            const std::uint32_t here = count[b];
            count[b] = at;
            at += here;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t k = from[i];
            to[count[(k >> shift) & mask]++] = k;
        }
        std::swap(from, to);
    }
    for (std::size_t i = 0; i < n; ++i) heights[i] = valueOf(from[i] + low);
}

}  // namespace forest::crownmap
