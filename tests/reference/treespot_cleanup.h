// The cleanup of the maxima list written as plainly as it is defined: the
// whole 101 x 101 window built for every top, the eight walks, the fifty lag
// pairs, and removal by moving every later entry down one slot. The fast
// cleanup must match it bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "core/types.h"

namespace forest::reference {

// Banker's rounding; throws where the result has no integer.
inline double roundLiteral(double v)
{
    if (std::isnan(v) || std::isinf(v)) throw std::runtime_error("round");
    return std::nearbyint(v);
}

inline bool lessLiteral(float a, float b)
{
    if (std::isnan(a) || std::isnan(b)) throw std::runtime_error("not a number");
    return a < b;
}

struct CleanupFigures {
    double RALO = 0.0, RSLB = 0.0, RSMV = 0.0, CISTR = 0.0;
};

// One window value at offset (dx, dy); the edge reflection repeated until the
// coordinate lies inside (once is enough from 48 cells up).
inline float windowSourceLiteral(const std::vector<float>& obr2, int nx, int ny, int x, int y)
{
    while (x < 0 || x > nx - 1) {
        if (x < 0) x = -x - 1;
        if (x > nx - 1) x = 2 * nx - 1 - x;
    }
    while (y < 0 || y > ny - 1) {
        if (y < 0) y = -y - 1;
        if (y > ny - 1) y = 2 * ny - 1 - y;
    }
    return obr2[static_cast<std::size_t>(y * nx + x)];
}

// flatStart: crownmap's rule for tops on plateaus, a running total of 0 takes
// the next lag.
inline CleanupFigures crownFiguresLiteral(const std::vector<float>& okololm, double walo, double wslb, double wsmv,
                                          double pixelSize, bool flatStart = false)
{
    if (!(pixelSize > 0.0)) throw std::runtime_error("pixel size");
    const auto W = [&](int dx, int dy) { return okololm[static_cast<std::size_t>((dy + 50) * 101 + (dx + 50))]; };
    CleanupFigures f;

    const double hh = static_cast<double>(W(0, 0));
    const double rcm = 18.621 * hh + 114.21;
    f.RALO = roundLiteral(((10 * rcm) / 100) / pixelSize) / 10;

    const int dirX[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    const int dirY[8] = {1, 1, 0, -1, -1, -1, 0, 1};
    double len[8];
    for (int d = 0; d < 8; d++) {
        int n = 0;
        while (n < 33 && lessLiteral(W((n + 1) * dirX[d], (n + 1) * dirY[d]), W(n * dirX[d], n * dirY[d]))) n++;
        len[d] = (dirX[d] != 0 && dirY[d] != 0) ? n * std::numbers::sqrt2 : n;
    }
    for (int i = 1; i < 8; i++)
        for (int j = i; j > 0 && len[j - 1] < len[j]; j--) std::swap(len[j - 1], len[j]);
    f.RSLB = roundLiteral(((len[2] + len[3] + len[4] + len[5]) * 10) / 4) / 10;

    const float c = W(0, 0);
    struct Pair {
        double r;
        double s;
    };
    std::vector<Pair> pairs;
    for (int k = 1; k <= 25; k++) {
        double axial = 0;
        double diagonal = 0;
        const int ax[4][2] = {{k, 0}, {-k, 0}, {0, k}, {0, -k}};
        const int dg[4][2] = {{k, k}, {-k, -k}, {-k, k}, {k, -k}};
        for (auto& o : ax) {
            const float d = W(o[0], o[1]) - c;
            const float sq = d * d;
            if (std::isinf(d) || std::isinf(sq)) throw std::runtime_error("overflow");
            axial = axial + sq;
        }
        for (auto& o : dg) {
            const float d = W(o[0], o[1]) - c;
            const float sq = d * d;
            if (std::isinf(d) || std::isinf(sq)) throw std::runtime_error("overflow");
            diagonal = diagonal + sq;
        }
        pairs.push_back({static_cast<double>(k), axial});
        pairs.push_back({k * std::numbers::sqrt2, diagonal});
    }
    std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.r < b.r; });
    for (int i = 1; i < 50; i++) pairs[static_cast<std::size_t>(i)].s = pairs[static_cast<std::size_t>(i - 1)].s + pairs[static_cast<std::size_t>(i)].s;
    int i = 0;
    while (i < 49) {
        const double s0 = pairs[static_cast<std::size_t>(i)].s;
        const double s1 = pairs[static_cast<std::size_t>(i + 1)].s;
        if (s0 == 0 && flatStart) {
            i++;
            continue;
        }
        if (s0 == 0) throw std::runtime_error("division by zero");
        const double gain = (s1 - s0) / s0;
        if (std::isnan(gain)) throw std::runtime_error("not a number");
        if (!(gain > 0.1)) break;
        i++;
    }
    f.RSMV = roundLiteral(10 * pairs[static_cast<std::size_t>(i)].r) / 10;

    f.CISTR = (walo * f.RALO + wslb * f.RSLB) + wsmv * f.RSMV;
    return f;
}

inline std::vector<float> windowLiteral(const std::vector<float>& obr2, int nx, int ny, int maxX, int maxY)
{
    std::vector<float> okololm(10201);
    for (int dy = -50; dy <= 50; dy++)
        for (int dx = -50; dx <= 50; dx++)
            okololm[static_cast<std::size_t>((dy + 50) * 101 + (dx + 50))] =
                windowSourceLiteral(obr2, nx, ny, maxX + dx, maxY + dy);
    return okololm;
}

// The cleaned list; okololm is left with the window of the last top processed.
inline std::vector<TMAXIMUM> cleanupLiteral(std::vector<TMAXIMUM> list, const std::vector<float>& obr2, int nx, int ny,
                                            double walo, double wslb, double wsmv, double pixelSize,
                                            std::vector<float>* okololm = nullptr, bool flatStart = false)
{
    int pocetlm = static_cast<int>(list.size());
    int I = 0;
    while (I < pocetlm - 1) {
        const int maxX = list[static_cast<std::size_t>(I)].X;
        const int maxY = list[static_cast<std::size_t>(I)].Y;
        const std::vector<float> window = windowLiteral(obr2, nx, ny, maxX, maxY);
        if (okololm) *okololm = window;
        const double cistr = crownFiguresLiteral(window, walo, wslb, wsmv, pixelSize, flatStart).CISTR;
        int J = I + 1;
        while (J < pocetlm) {
            const double rr = std::sqrt(static_cast<double>((list[static_cast<std::size_t>(J)].X - maxX) * (list[static_cast<std::size_t>(J)].X - maxX) +
                                                            (list[static_cast<std::size_t>(J)].Y - maxY) * (list[static_cast<std::size_t>(J)].Y - maxY)));
            if (rr < cistr) {
                for (int K = J; K < pocetlm - 1; K++) list[static_cast<std::size_t>(K)] = list[static_cast<std::size_t>(K + 1)];
                pocetlm = pocetlm - 1;
            } else {
                J = J + 1;
            }
        }
        I = I + 1;
    }
    list.resize(static_cast<std::size_t>(pocetlm));
    return list;
}

}  // namespace forest::reference
