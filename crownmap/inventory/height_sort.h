// The ascending sort of a crown part's cell heights, as std::sort leaves them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace forest::crownmap {

// Sorts `heights` ascending by operator<, with the very bytes std::sort gives:
// equal floats have equal bits except -0.0 and +0.0, and a span that holds
// both zeros, or a NaN, is left to std::sort itself. Large spans are sorted
// by the bits of their keys (a radix sort); `scratch` is reused between calls.
void sortHeights(std::span<float> heights, std::vector<std::uint32_t>& scratch);

}  // namespace forest::crownmap
