#include "core/detection.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/messages.h"

namespace forest {

namespace {

[[noreturn]] void failNotANumberAt(std::int32_t x, std::int32_t y)
{
    throw Failure(format(translate("forest", "The filtered raster holds a value that is not a number at column %1, row "
                                            "%2; the maxima cannot be compared with it."),
                         {std::to_string(x), std::to_string(y)}));
}

// The neighbours in their fixed order, stopping at the first that is not lower:
// S, SE, E, NE, N, NW, W, SW.
constexpr std::int32_t NEIGHBOUR_DX[8] = {0, 1, 1, 1, 0, -1, -1, -1};
constexpr std::int32_t NEIGHBOUR_DY[8] = {1, 1, 0, -1, -1, -1, 0, 1};

bool anyNotANumber(const float* raster, std::int32_t nx, std::int32_t ny)
{
    const std::size_t n = static_cast<std::size_t>(nx > 0 ? nx : 0) * static_cast<std::size_t>(ny > 0 ? ny : 0);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) any |= raster[i] != raster[i];
    return any;
}

// isLocalMaximum of the cells 2..nx - 3 of a row, none of the three rows
// holding a not-a-number: 1 in `maximum` for a maximum.
void markRowMaxima(const float* up, const float* mid, const float* down, std::int32_t nx, float limit,
                   std::uint8_t* maximum)
{
    for (std::int32_t x = 2; x <= nx - 3; ++x) {
        const float c = mid[x];
        const bool above = (up[x - 1] < c) & (up[x] < c) & (up[x + 1] < c);
        const bool beside = (mid[x - 1] < c) & (mid[x + 1] < c);
        const bool below = (down[x - 1] < c) & (down[x] < c) & (down[x + 1] < c);
        maximum[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>((c >= limit) & above & beside & below);
    }
}

}  // namespace

bool isLocalMaximum(const float* raster, std::int32_t nx, std::int32_t x, std::int32_t y, float limit)
{
    const auto at = [&](std::int32_t cx, std::int32_t cy) {
        return raster[static_cast<std::size_t>(cy) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(cx)];
    };
    const float c = at(x, y);
    if (std::isnan(c)) failNotANumberAt(x, y);
    if (!(c >= limit)) return false;
    for (int k = 0; k < 8; ++k) {
        const float n = at(x + NEIGHBOUR_DX[k], y + NEIGHBOUR_DY[k]);
        if (std::isnan(n)) failNotANumberAt(x + NEIGHBOUR_DX[k], y + NEIGHBOUR_DY[k]);
        if (!(n < c)) return false;
    }
    return true;
}

MaximaScan scanLocalMaxima(const float* filtered, std::int32_t nx, std::int32_t ny, float limit, std::size_t capacity)
{
    MaximaScan scan;
    // The maxima are listed in column order (columns outer, rows inner). Scanning row
    // by row is far kinder to the cache; the candidates are put back into column
    // order afterwards (a counting sort by column keeps the rows ascending), which
    // gives the same list. Each cell's test reads only its own 3 x 3 block, so the
    // comparisons that are made (and a NaN that reaches one) do not depend on the
    // scan order.
    std::vector<TIMBOD> found;  // row order while scanning
    const auto add = [&](std::int32_t x, std::int32_t y) {
        if (found.size() == capacity) return false;
        found.push_back(TIMBOD{x, y});
        return true;
    };
    if (!anyNotANumber(filtered, nx, ny)) {
        // Without a not-a-number every test runs to its end alike: a row's
        // tests are made side by side, without a branch, then read.
        std::vector<std::uint8_t> maximum(static_cast<std::size_t>(nx > 0 ? nx : 0));
        for (std::int32_t y = 2; y <= ny - 3; ++y) {
            const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(nx);
            markRowMaxima(filtered + row - static_cast<std::size_t>(nx), filtered + row,
                          filtered + row + static_cast<std::size_t>(nx), nx, limit, maximum.data());
            for (std::int32_t x = 2; x <= nx - 3; ++x) {
                if (!maximum[static_cast<std::size_t>(x)]) continue;
                if (!add(x, y)) {
                    scan.overCapacity = true;
                    return scan;
                }
            }
        }
    } else {
        for (std::int32_t y = 2; y <= ny - 3; ++y) {
            for (std::int32_t x = 2; x <= nx - 3; ++x) {
                if (!isLocalMaximum(filtered, nx, x, y, limit)) continue;
                if (!add(x, y)) {
                    scan.overCapacity = true;
                    return scan;
                }
            }
        }
    }

    // Column order, rows ascending within a column.
    std::vector<std::int32_t> columnStart(static_cast<std::size_t>(nx > 0 ? nx : 0) + 1, 0);
    for (const TIMBOD& p : found) ++columnStart[static_cast<std::size_t>(p.X) + 1];
    for (std::size_t i = 1; i < columnStart.size(); ++i) columnStart[i] += columnStart[i - 1];
    scan.cells.resize(found.size());
    for (const TIMBOD& p : found) scan.cells[static_cast<std::size_t>(columnStart[static_cast<std::size_t>(p.X)]++)] = p;
    return scan;
}

namespace {

// Differences of squared distances to a plateau's centroid, measured exactly:
// a plateau of n cells at coordinates below 2^31 from its box's corner keeps
// them below 2^105.
__extension__ typedef __int128 Wide;

// The raster as a frame shows it: the known cells form the box kx0..kx1 x
// ky0..ky1; the cells of ix0..ix1 x iy0..iy1 have eight known neighbours
// inside the raster.
class FramedRaster {
public:
    FramedRaster(const float* raster, std::int32_t nx, std::int32_t ny, const ScanFrame& frame)
        : raster_(raster), nx_(nx), ny_(ny), frame_(frame),
          kx0(frame.left ? frame.unknown : 0), kx1(frame.right ? nx - 1 - frame.unknown : nx - 1),
          ky0(frame.top ? frame.unknown : 0), ky1(frame.bottom ? ny - 1 - frame.unknown : ny - 1),
          ix0(std::max(kx0 + (frame.left ? 1 : 0), 1)), ix1(std::min(kx1 - (frame.right ? 1 : 0), nx - 2)),
          iy0(std::max(ky0 + (frame.top ? 1 : 0), 1)), iy1(std::min(ky1 - (frame.bottom ? 1 : 0), ny - 2))
    {
    }

    float at(std::int32_t x, std::int32_t y) const
    {
        return raster_[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx_) + static_cast<std::size_t>(x)];
    }
    bool known(std::int32_t x, std::int32_t y) const { return x >= kx0 && x <= kx1 && y >= ky0 && y <= ky1; }
    bool outsideRaster(std::int32_t x, std::int32_t y) const
    {
        return (x < 0 && !frame_.left) || (x >= nx_ && !frame_.right) || (y < 0 && !frame_.top) || (y >= ny_ && !frame_.bottom);
    }
    std::int32_t nx() const { return nx_; }

private:
    const float* raster_;
    std::int32_t nx_, ny_;
    ScanFrame frame_;

public:
    const std::int32_t kx0, kx1, ky0, ky1, ix0, ix1, iy0, iy1;
};

// What the neighbours of a cell of height c say of it.
struct Neighbourhood {
    bool higher = false;   // a known neighbour is higher, or the ground outside the raster is not lower
    bool unknown = false;  // a neighbour's value is not known
    bool equal = false;    // a known neighbour inside the raster has the same value
};

Neighbourhood lookAround(const FramedRaster& r, std::int32_t x, std::int32_t y, float c)
{
    Neighbourhood n;
    for (int k = 0; k < 8; ++k) {
        const std::int32_t ax = x + NEIGHBOUR_DX[k], ay = y + NEIGHBOUR_DY[k];
        if (r.outsideRaster(ax, ay)) {
            n.higher |= !(0.0f < c);  // ground
        } else if (!r.known(ax, ay)) {
            n.unknown = true;
        } else {
            const float v = r.at(ax, ay);
            n.higher |= v > c;
            n.equal |= v == c;
        }
    }
    return n;
}

// The plateau of (x, y): its cells marked in `visited`, and whether it is a
// top (then its cell in `topCell`), an open plateau that may be one, or
// neither.
enum class PlateauKind { top, open, none };

PlateauKind followPlateau(const FramedRaster& r, std::int32_t x, std::int32_t y, std::vector<std::uint8_t>& visited,
                          std::vector<TIMBOD>& cells, TIMBOD& topCell, OpenPlateau& box)
{
    const float c = r.at(x, y);
    const auto index = [&r](std::int32_t cx, std::int32_t cy) {
        return static_cast<std::size_t>(cy) * static_cast<std::size_t>(r.nx()) + static_cast<std::size_t>(cx);
    };
    cells.clear();
    cells.push_back(TIMBOD{x, y});
    visited[index(x, y)] = 1;
    bool higher = false, unknown = false;
    for (std::size_t next = 0; next < cells.size(); ++next) {
        const TIMBOD p = cells[next];
        const Neighbourhood n = lookAround(r, p.X, p.Y, c);
        higher |= n.higher;
        unknown |= n.unknown;
        if (!n.equal) continue;
        for (int k = 0; k < 8; ++k) {
            const std::int32_t ax = p.X + NEIGHBOUR_DX[k], ay = p.Y + NEIGHBOUR_DY[k];
            if (r.outsideRaster(ax, ay) || !r.known(ax, ay) || r.at(ax, ay) != c || visited[index(ax, ay)]) continue;
            visited[index(ax, ay)] = 1;
            cells.push_back(TIMBOD{ax, ay});
        }
    }
    if (higher) return PlateauKind::none;
    box = OpenPlateau{c, x, y, x, y};
    for (const TIMBOD& p : cells) {
        box.x0 = std::min(box.x0, p.X);
        box.y0 = std::min(box.y0, p.Y);
        box.x1 = std::max(box.x1, p.X);
        box.y1 = std::max(box.y1, p.Y);
    }
    if (unknown) return PlateauKind::open;
    // The squared distance of cell a to the centroid S / n, times n, less the
    // same of every cell alike: n |a|^2 - 2 a.S, coordinates from the box's corner.
    Wide sx = 0, sy = 0;
    for (const TIMBOD& p : cells) {
        sx += p.X - box.x0;
        sy += p.Y - box.y0;
    }
    const Wide n = static_cast<Wide>(cells.size());
    const auto key = [&](const TIMBOD& p) {
        const Wide ax = p.X - box.x0, ay = p.Y - box.y0;
        return n * (ax * ax + ay * ay) - 2 * (ax * sx + ay * sy);
    };
    topCell = cells.front();
    Wide best = key(topCell);
    for (const TIMBOD& p : cells) {
        const Wide k = key(p);
        if (k < best || (k == best && (p.Y < topCell.Y || (p.Y == topCell.Y && p.X < topCell.X)))) {
            best = k;
            topCell = p;
        }
    }
    return PlateauKind::top;
}

}  // namespace

TopScan scanTops(const float* filtered, std::int32_t nx, std::int32_t ny, float limit, const ScanFrame& frame)
{
    TopScan scan;
    if (nx <= 0 || ny <= 0) return scan;
    const FramedRaster r(filtered, nx, ny, frame);
    for (std::int32_t y = r.ky0; y <= r.ky1; ++y)
        for (std::int32_t x = r.kx0; x <= r.kx1; ++x)
            if (std::isnan(r.at(x, y))) failNotANumberAt(x, y);

    std::vector<std::uint8_t> visited;  // cells of the plateaus followed, made at the first
    std::vector<TIMBOD> cells;
    const auto plateau = [&](std::int32_t x, std::int32_t y) {
        if (visited.empty()) visited.assign(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny), 0);
        else if (visited[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x)]) return;
        TIMBOD top{};
        OpenPlateau box;
        switch (followPlateau(r, x, y, visited, cells, top, box)) {
        case PlateauKind::top: scan.tops.push_back(top); break;
        case PlateauKind::open: scan.open.push_back(box); break;
        case PlateauKind::none: break;
        }
    };
    // Inside, a row's tests are made side by side, without a branch: strictly
    // higher than all eight neighbours, or not lower than any.
    std::vector<std::uint8_t> strict(static_cast<std::size_t>(nx)), flat(static_cast<std::size_t>(nx));
    for (std::int32_t y = r.ky0; y <= r.ky1; ++y) {
        const bool insideRow = y >= r.iy0 && y <= r.iy1;
        if (insideRow) {
            const float* up = filtered + static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(nx);
            const float* mid = up + nx;
            const float* down = mid + nx;
            for (std::int32_t x = r.ix0; x <= r.ix1; ++x) {
                const float c = mid[x];
                const bool lower = (up[x - 1] < c) & (up[x] < c) & (up[x + 1] < c) & (mid[x - 1] < c) & (mid[x + 1] < c) &
                                   (down[x - 1] < c) & (down[x] < c) & (down[x + 1] < c);
                const bool notHigher = (up[x - 1] <= c) & (up[x] <= c) & (up[x + 1] <= c) & (mid[x - 1] <= c) &
                                       (mid[x + 1] <= c) & (down[x - 1] <= c) & (down[x] <= c) & (down[x + 1] <= c);
                const bool high = c >= limit;
                strict[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(high & lower);
                flat[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(high & notHigher & !lower);
            }
        }
        for (std::int32_t x = r.kx0; x <= r.kx1; ++x) {
            if (insideRow && x >= r.ix0 && x <= r.ix1) {
                if (strict[static_cast<std::size_t>(x)]) scan.tops.push_back(TIMBOD{x, y});
                else if (flat[static_cast<std::size_t>(x)]) plateau(x, y);
                continue;
            }
            const float c = r.at(x, y);
            if (!(c >= limit)) continue;
            const Neighbourhood n = lookAround(r, x, y, c);
            if (n.higher) continue;
            if (!n.equal && !n.unknown) scan.tops.push_back(TIMBOD{x, y});
            else plateau(x, y);
        }
    }
    std::sort(scan.tops.begin(), scan.tops.end(),
              [](const TIMBOD& a, const TIMBOD& b) { return a.X != b.X ? a.X < b.X : a.Y < b.Y; });
    return scan;
}

}  // namespace forest
