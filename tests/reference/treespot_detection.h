// The local-maxima detection written as plainly as it is defined: columns
// outer, rows inner, the eight neighbours in their order, then the partition
// sort of the list. The fast detection must match it bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/types.h"

namespace forest::reference {

inline void quickMaxSortLiteral(std::vector<TMAXIMUM>& a, int lo, int hi)
{
    if (hi < lo + 1) return;
    int i = lo;
    int j = hi;
    const float p = a[static_cast<std::size_t>((lo + hi) / 2)].FLTH;
    do {
        while (a[static_cast<std::size_t>(i)].FLTH > p) i = i + 1;
        while (a[static_cast<std::size_t>(j)].FLTH < p) j = j - 1;
        if (i <= j) {
            std::swap(a[static_cast<std::size_t>(i)], a[static_cast<std::size_t>(j)]);
            i = i + 1;
            j = j - 1;
        }
    } while (i <= j);
    if (j > lo) quickMaxSortLiteral(a, lo, j);
    if (i < hi) quickMaxSortLiteral(a, i, hi);
}

// Throws std::runtime_error where a NaN meets a comparison or the list would
// pass 10000 entries.
inline std::vector<TMAXIMUM> detectLiteral(const std::vector<float>& obr1, const std::vector<float>& obr2, int nx, int ny,
                                           double heightLimit)
{
    const float minimalniVyska = static_cast<float>(heightLimit);
    const auto v = [&](int x, int y) {
        const float f = obr2[static_cast<std::size_t>(y * nx + x)];
        if (std::isnan(f)) throw std::runtime_error("not a number");
        return f;
    };
    std::vector<TMAXIMUM> list;
    for (int x = 2; x <= nx - 3; x++) {
        for (int y = 2; y <= ny - 3; y++) {
            const float c = v(x, y);
            if (c >= minimalniVyska && v(x, y + 1) < c && v(x + 1, y + 1) < c && v(x + 1, y) < c &&
                v(x + 1, y - 1) < c && v(x, y - 1) < c && v(x - 1, y - 1) < c && v(x - 1, y) < c &&
                v(x - 1, y + 1) < c) {
                if (list.size() == 10000) throw std::runtime_error("capacity");
                TMAXIMUM m;
                m.X = x;
                m.Y = y;
                m.REALH = obr1[static_cast<std::size_t>(y * nx + x)];
                m.FLTH = obr2[static_cast<std::size_t>(y * nx + x)];
                list.push_back(m);
            }
        }
    }
    if (!list.empty()) quickMaxSortLiteral(list, 0, static_cast<int>(list.size()) - 1);
    return list;
}

}  // namespace forest::reference
