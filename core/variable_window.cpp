/*
 * Decides which candidate tops a height-dependent radius removes. windowRemovals takes each radius
 * from windowRadius and sorts the candidates into a grid of square buckets, so that each one is
 * compared only with those nearby. A candidate goes out when one earlier in the list lies within
 * its radius; failing that, higherCellWithin searches the raster itself. List position stands for
 * rank, so the result depends on the order the caller passes in.
 */
#include "core/variable_window.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "core/failure.h"
#include "core/messages.h"

namespace forest {

double windowRadius(const VariableWindow& window, float height, double pixelSize)
{
    // Written as a negation so that a NaN pixel size is refused too.
    if (!(pixelSize > 0.0)) {
        throw Failure(format(translate("forest", "The pixel size must be greater than 0 for the variable window (it is %1)."),
                             {std::to_string(pixelSize)}));
    }
    // With a = 0.1, b = 0.5, height 20 and pixel size 0.5 this gives (2 + 0.5) / 0.5 = 5 cells.
    const double cells = (window.a * static_cast<double>(height) + window.b) / pixelSize;
    if (!std::isfinite(cells)) {
        throw Failure(format(translate("forest", "The variable window of a top %1 m high has no finite radius."),
                             {std::to_string(height)}));
    }
    // A small or negative result still reaches the four edge neighbours.
    return std::max(1.0, cells);
}

namespace {

// True when a cell within `radius` of (x, y) is higher than `height`.
bool higherCellWithin(const float* smoothed, std::int32_t nx, std::int32_t ny, std::int32_t x, std::int32_t y, float height,
                      double radius)
{
    const auto within = [radius](std::int64_t dx, std::int64_t dy) {
        const double fx = static_cast<double>(dx), fy = static_cast<double>(dy);
        return std::sqrt(fx * fx + fy * fy) <= radius;
    };
    // Cells within r lie at most floor(r) columns and rows away; each row's
    // span is found with the same test as a cell's (it narrows row by row).
    const auto reach = static_cast<std::int64_t>(std::floor(radius));
    // The span is carried from row to row and only shrinks. Radius 2.5 gives spans 2, 2 and 1 for
    // dy 0, 1 and 2, since sqrt(4 + 4) is already too far.
    std::int64_t span = reach;
    for (std::int64_t dy = 0; dy <= reach; ++dy) {
        while (span >= 0 && !within(span, dy)) --span;
        if (span < 0) break;
        const std::int64_t x0 = std::max<std::int64_t>(0, x - span), x1 = std::min<std::int64_t>(nx - 1, x + span);
        const auto rowHigher = [&](std::int64_t cy) {
            if (cy < 0 || cy >= ny) return false;  // ground
            const float* row = smoothed + static_cast<std::size_t>(cy) * static_cast<std::size_t>(nx);
            bool higher = false;
            // Strictly higher: the top's own cell and cells of equal height do not remove it.
            for (std::int64_t cx = x0; cx <= x1; ++cx) higher |= row[cx] > height;
            return higher;
        };
        // Row y itself is its own mirror image, hence the test for dy > 0.
        if (rowHigher(y - dy) || (dy > 0 && rowHigher(y + dy))) return true;
    }
    return false;
}

}  // namespace

std::vector<std::uint8_t> windowRemovals(std::span<const WindowCandidate> list, const VariableWindow& window, double pixelSize,
                                         const float* smoothed, std::int32_t nx, std::int32_t ny)
{
    const std::size_t n = list.size();
    std::vector<std::uint8_t> removed(n, 0);
    // An empty list returns before any check of the pixel size, so it cannot fail.
    if (n == 0) return removed;
    std::vector<double> radius(n);
    double widest = 1.0;
    std::int32_t maxX = 0, maxY = 0;
    for (std::size_t j = 0; j < n; ++j) {
        // One candidate without a finite radius makes the whole call throw.
        radius[j] = windowRadius(window, list[j].height, pixelSize);
        widest = std::max(widest, radius[j]);
        maxX = std::max(maxX, list[j].x);
        maxY = std::max(maxY, list[j].y);
    }
    // Buckets of `side` cells, listing their candidates in list order: a
    // candidate looks only at the buckets its radius reaches, and in each at
    // the candidates before it. Never many more buckets than candidates.
    std::int64_t side = static_cast<std::int64_t>(std::ceil(std::min(widest, 64.0)));
    // Doubling the side bounds the memory for sparse tops: 100 candidates reaching column and row
    // 9999 with side 5 would need 4,000,000 buckets; at side 320 there are 32 * 32 = 1024, within
    // the limit of 1424.
    const auto bucketsOf = [&](std::int64_t s) { return (std::int64_t{maxX} / s + 1) * (std::int64_t{maxY} / s + 1); };
    while (bucketsOf(side) > 4 * static_cast<std::int64_t>(n) + 1024) side *= 2;
    const std::int64_t bx = std::int64_t{maxX} / side + 1, by = std::int64_t{maxY} / side + 1;
    const auto bucketOf = [&](const WindowCandidate& c) {
        return static_cast<std::size_t>((c.y / side) * bx + c.x / side);
    };
    // Counts go one slot up, so the running sum turns them into start positions: buckets of 2, 0
    // and 3 candidates give 0, 2, 2, 5, and bucket b owns start[b] up to start[b + 1].
    std::vector<std::size_t> start(static_cast<std::size_t>(bx * by) + 1, 0);
    for (const WindowCandidate& c : list) ++start[bucketOf(c) + 1];
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    std::vector<std::size_t> members(n);
    {
        // A copy advances while start stays intact for the lookups below. Filling in ascending j
        // keeps each bucket ascending, which the search relies on to stop at the first index not
        // below j.
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t j = 0; j < n; ++j) members[fill[bucketOf(list[j])]++] = j;
    }
    for (std::size_t j = 0; j < n; ++j) {
        const WindowCandidate& J = list[j];
        const double r = radius[j];
        // Cells within r lie at most floor(r) columns and rows away.
        const std::int64_t reach = static_cast<std::int64_t>(std::min(std::floor(r), 4.0e9));
        // Coordinates of 0 or more differ by less than the 4.0e9 cap on reach, so the cap loses no
        // bucket.
        const std::int64_t gx0 = std::max<std::int64_t>(0, (J.x - reach) / side), gx1 = std::min(bx - 1, (J.x + reach) / side);
        const std::int64_t gy0 = std::max<std::int64_t>(0, (J.y - reach) / side), gy1 = std::min(by - 1, (J.y + reach) / side);
        bool out = false;
        for (std::int64_t gy = gy0; gy <= gy1 && !out; ++gy)
            for (std::int64_t gx = gx0; gx <= gx1 && !out; ++gx) {
                const std::size_t b = static_cast<std::size_t>(gy * bx + gx);
                for (std::size_t m = start[b]; m < start[b + 1] && members[m] < j; ++m) {
                    const WindowCandidate& I = list[members[m]];
                    const double dx = static_cast<double>(J.x - I.x), dy = static_cast<double>(J.y - I.y);
                    // Only J's radius is asked; an earlier top with a wider one does not remove J
                    // from further away.
                    if (std::sqrt(dx * dx + dy * dy) <= r) {
                        out = true;
                        break;
                    }
                }
            }
        // The conditional applies to the whole "or", and the raster is scanned only when no
        // earlier candidate was found.
        removed[j] = out || higherCellWithin(smoothed, nx, ny, J.x, J.y, J.height, r) ? 1 : 0;
    }
    return removed;
}

}  // namespace forest
