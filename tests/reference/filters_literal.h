// The smoothing kernels written as plainly as they are defined: one extended
// copy, one cell at a time, every window sorted. The fast filters must match
// these bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/filters.h"

namespace forest::reference {

inline Raster gaussianLiteral(const Raster& obr1, int nx, int ny, int b, float sigma)
{
    const int side = 2 * b + 1;
    std::vector<float> w(static_cast<std::size_t>(side * side));
    float s = 0.0f;
    for (int dx = -b; dx <= b; ++dx)
        for (int dy = -b; dy <= b; ++dy) {
            const float e = -((static_cast<float>(dx) / sigma) * (static_cast<float>(dx) / sigma)) -
                            ((static_cast<float>(dy) / sigma) * (static_cast<float>(dy) / sigma));
            w[static_cast<std::size_t>((dx + b) * side + dy + b)] = static_cast<float>(std::exp(static_cast<double>(e)));
            s = s + w[static_cast<std::size_t>((dx + b) * side + dy + b)];
        }
    for (auto& v : w) v = v / s;

    const int ew = nx + 2 * b, eh = ny + 2 * b;
    std::vector<float> ext(static_cast<std::size_t>(ew) * static_cast<std::size_t>(eh));
    for (int ey = 0; ey < eh; ++ey)
        for (int ex = 0; ex < ew; ++ex)
            ext[static_cast<std::size_t>(ey) * static_cast<std::size_t>(ew) + static_cast<std::size_t>(ex)] =
                obr1[static_cast<std::size_t>(reflectIndex(ey - b, ny) * nx + reflectIndex(ex - b, nx))];

    Raster obr2(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            float h = 0.0f;
            for (int dx = -b; dx <= b; ++dx)
                for (int dy = -b; dy <= b; ++dy)
                    h = w[static_cast<std::size_t>((dx + b) * side + dy + b)] *
                            ext[static_cast<std::size_t>(y + dy + b) * static_cast<std::size_t>(ew) + static_cast<std::size_t>(x + dx + b)] +
                        h;
            obr2[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x)] = h;
        }
    return obr2;
}

inline Raster medianLiteral(const Raster& obr1, int nx, int ny, int b)
{
    Raster obr2(obr1.size());
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x);
            if (x < b || x > nx - 1 - b || y < b || y > ny - 1 - b) {
                obr2[i] = obr1[i];
                continue;
            }
            std::vector<float> window;
            for (int wy = y - b; wy <= y + b; ++wy)
                for (int wx = x - b; wx <= x + b; ++wx)
                    window.push_back(obr1[static_cast<std::size_t>(wy) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(wx)]);
            std::sort(window.begin(), window.end());
            obr2[i] = window[window.size() / 2];
        }
    return obr2;
}

inline Raster filterLiteral(const Raster& obr1, int nx, int ny, int kernel)
{
    switch (kernel) {
    case 0: return gaussianLiteral(obr1, nx, ny, 1, 1.0f);
    case 1: return gaussianLiteral(obr1, nx, ny, 3, 2.0f);
    case 2: return medianLiteral(obr1, nx, ny, 1);
    case 3: return medianLiteral(obr1, nx, ny, 2);
    default: return medianLiteral(obr1, nx, ny, 3);
    }
}

}  // namespace forest::reference
