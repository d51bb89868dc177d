#include "core/cleanup.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <string>

#include "core/failure.h"
#include "core/messages.h"
#include "core/filters.h"
#include "core/numeric.h"

namespace forest {

namespace {

// The eight profile directions in walking order: S, SE, E, NE, N, NW, W, SW.
constexpr int RAY_DX[8] = {0, 1, 1, 1, 0, -1, -1, -1};
constexpr int RAY_DY[8] = {1, 1, 0, -1, -1, -1, 0, 1};

// Where the window meets the raster: the columns and rows of the window that
// lie inside are read as they are, the others are reflected at the edge.
class WindowSource {
public:
    WindowSource(const Raster& raster, std::int32_t nx, std::int32_t ny, std::int32_t centreX, std::int32_t centreY)
        : raster_(raster), nx_(nx), ny_(ny), centreX_(centreX), centreY_(centreY),
          firstX_(VETSI(0, centreX - WINDOW_RADIUS)), lastX_(MENSI(nx - 1, centreX + WINDOW_RADIUS)),
          firstY_(VETSI(0, centreY - WINDOW_RADIUS)), lastY_(MENSI(ny - 1, centreY + WINDOW_RADIUS))
    {
    }

    float at(int dx, int dy) const
    {
        std::int64_t x = static_cast<std::int64_t>(centreX_) + dx;
        std::int64_t y = static_cast<std::int64_t>(centreY_) + dy;
        if (x < firstX_ || x > lastX_) x = reflectIndex(x, nx_);
        if (y < firstY_ || y > lastY_) y = reflectIndex(y, ny_);
        return raster_[static_cast<std::size_t>(y * nx_ + x)];
    }

private:
    const Raster& raster_;
    std::int32_t nx_, ny_, centreX_, centreY_;
    std::int32_t firstX_, lastX_, firstY_, lastY_;
};

bool lowerThan(float a, float b, const char* where)
{
    return checked(a, where) < checked(b, where);
}

// The squared cell distance from which a top stays: the smallest s with
// sqrt(s) >= CISTR, found with the same double square root that decides
// RR < CISTR, so that the integer test below gives exactly that decision.
std::int64_t keptFromSquaredDistance(double cistr, std::int64_t FARTHEST)
{
    const auto removes = [cistr](std::int64_t s) { return std::sqrt(static_cast<double>(s)) < cistr; };
    if (!removes(0)) return 0;
    if (removes(FARTHEST)) return FARTHEST + 1;
    std::int64_t s = static_cast<std::int64_t>(cistr * cistr);
    if (s > FARTHEST) s = FARTHEST;
    while (s > 0 && !removes(s - 1)) --s;
    while (removes(s)) ++s;
    return s;
}

}  // namespace

void fillWindow(const Raster& raster, std::int32_t nx, std::int32_t ny, std::int32_t centreX, std::int32_t centreY,
                Window& window)
{
    const WindowSource source(raster, nx, ny, centreX, centreY);
    for (int dy = -WINDOW_RADIUS; dy <= WINDOW_RADIUS; ++dy) {
        for (int dx = -WINDOW_RADIUS; dx <= WINDOW_RADIUS; ++dx) window[static_cast<std::size_t>(windowIndex(dx, dy))] = source.at(dx, dy);
    }
}

void fillWindowRays(const Raster& raster, std::int32_t nx, std::int32_t ny, std::int32_t centreX, std::int32_t centreY,
                    Window& window)
{
    const WindowSource source(raster, nx, ny, centreX, centreY);
    for (int d = 0; d < 8; ++d) {
        for (int k = 0; k <= PROFILE_STEPS; ++k) {
            const int dx = k * RAY_DX[d];
            const int dy = k * RAY_DY[d];
            window[static_cast<std::size_t>(windowIndex(dx, dy))] = source.at(dx, dy);
        }
    }
}

double allometricEstimate(float height, double pixelSize)
{
    if (!(pixelSize > 0.0)) {
        throw Failure(format(translate("forest", "The pixel size must be greater than 0 for the cleanup of the maxima (it is %1)."),
                             {std::to_string(pixelSize)}));
    }
    const double HH = static_cast<double>(height);
    const double RCM = 18.621 * HH + 114.21;  // crown diameter in centimetres
    const double cells = checkedDivide((10.0 * RCM) / 100.0, pixelSize, "allometric crown size");
    return static_cast<double>(roundHalfEven(cells, "allometric crown size")) / 10.0;
}

double slopeBreakEstimate(const Window& window)
{
    constexpr const char* WHERE = "slope-break crown size";
    double lengths[8];
    for (int d = 0; d < 8; ++d) {
        const auto W = [&](int k) { return window[static_cast<std::size_t>(windowIndex(k * RAY_DX[d], k * RAY_DY[d]))]; };
        int n = 0;
        while (n < PROFILE_STEPS && lowerThan(W(n + 1), W(n), WHERE)) ++n;
        const bool diagonal = RAY_DX[d] != 0 && RAY_DY[d] != 0;
        lengths[d] = diagonal ? static_cast<double>(n) * std::numbers::sqrt2 : static_cast<double>(n);
    }
    // Insertion sort, largest first.
    for (int i = 1; i < 8; ++i) {
        const double v = lengths[i];
        int j = i - 1;
        while (j >= 0 && lengths[j] < v) {
            lengths[j + 1] = lengths[j];
            --j;
        }
        lengths[j + 1] = v;
    }
    const double middle = ((lengths[2] + lengths[3]) + lengths[4]) + lengths[5];
    return static_cast<double>(roundHalfEven((middle * 10.0) / 4.0, WHERE)) / 10.0;
}

double semivarianceEstimate(const Window& window, bool flatStart)
{
    constexpr const char* WHERE = "semivariance crown size";
    constexpr int PAIRS = 2 * SEMIVARIANCE_LAGS;
    const float c = window[WINDOW_CENTRE];
    const auto squaredDifference = [&](int dx, int dy) {
        const float d = finite(window[static_cast<std::size_t>(windowIndex(dx, dy))] - c, WHERE);
        return static_cast<double>(finite(d * d, WHERE));
    };

    // Pairs of lag distance and sum; the axial lag k at index 2(k-1), the diagonal
    // one at 2(k-1)+1.
    double distance[PAIRS];
    double sum[PAIRS];
    for (int k = 1; k <= SEMIVARIANCE_LAGS; ++k) {
        double axial = 0.0;
        axial += squaredDifference(k, 0);
        axial += squaredDifference(-k, 0);
        axial += squaredDifference(0, k);
        axial += squaredDifference(0, -k);
        double diagonal = 0.0;
        diagonal += squaredDifference(k, k);
        diagonal += squaredDifference(-k, -k);
        diagonal += squaredDifference(-k, k);
        diagonal += squaredDifference(k, -k);
        distance[2 * (k - 1)] = static_cast<double>(k);
        sum[2 * (k - 1)] = axial;
        distance[2 * (k - 1) + 1] = static_cast<double>(k) * std::numbers::sqrt2;
        sum[2 * (k - 1) + 1] = diagonal;
    }
    // Ascending distance (no two are equal: k * sqrt(2) is never an integer).
    for (int i = 1; i < PAIRS; ++i) {
        const double vd = distance[i];
        const double vs = sum[i];
        int j = i - 1;
        while (j >= 0 && distance[j] > vd) {
            distance[j + 1] = distance[j];
            sum[j + 1] = sum[j];
            --j;
        }
        distance[j + 1] = vd;
        sum[j + 1] = vs;
    }
    for (int i = 1; i < PAIRS; ++i) sum[i] = sum[i - 1] + sum[i];

    int i = 0;
    while (i < PAIRS - 1) {
        if (flatStart && sum[i] == 0.0) {
            ++i;
            continue;
        }
        const double gain = checkedDivide(sum[i + 1] - sum[i], sum[i], WHERE);
        if (!(checked(gain, WHERE) > 0.1)) break;
        ++i;
    }
    return static_cast<double>(roundHalfEven(10.0 * distance[i], WHERE)) / 10.0;
}

CrownEstimates estimateCrown(const Window& window, const CleanupWeights& weights, double pixelSize, bool flatStart)
{
    CrownEstimates e;
    e.RALO = allometricEstimate(window[WINDOW_CENTRE], pixelSize);
    e.RSLB = slopeBreakEstimate(window);
    e.RSMV = semivarianceEstimate(window, flatStart);
    e.CISTR = clearingDistance(e, weights);
    return e;
}

double clearingDistance(const CrownEstimates& e, const CleanupWeights& weights)
{
    return (weights.WALO * e.RALO + weights.WSLB * e.RSLB) + weights.WSMV * e.RSMV;
}

CleanupResult computeCleanup(const Raster& filtered, std::int32_t nx, std::int32_t ny, std::span<const TMAXIMUM> tops,
                             const CleanupWeights& weights, double pixelSize)
{
    if (nx < 0 || ny < 0 || filtered.size() != static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny)) {
        throw Failure(format(translate("forest", "The cleanup needs a filtered raster of %1 x %2 cells."),
                             {std::to_string(nx), std::to_string(ny)}));
    }
    const int count = static_cast<int>(tops.size());
    std::vector<std::int32_t> xs(static_cast<std::size_t>(count));
    std::vector<std::int32_t> ys(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const TMAXIMUM& m = tops[static_cast<std::size_t>(i)];
        if (m.X < 0 || m.X >= nx || m.Y < 0 || m.Y >= ny) {
            throw Failure(format(translate("forest", "The maximum at column %1, row %2 lies outside the raster of %3 x %4 cells."),
                                 {std::to_string(m.X), std::to_string(m.Y), std::to_string(nx), std::to_string(ny)}));
        }
        xs[static_cast<std::size_t>(i)] = m.X;
        ys[static_cast<std::size_t>(i)] = m.Y;
    }

    // No two cells of the raster are farther apart (squared cell distance).
    const std::int64_t farthest = std::max<std::int64_t>(2LL * 10001 * 10001, static_cast<std::int64_t>(nx) * nx +
                                                                               static_cast<std::int64_t>(ny) * ny);
    CleanupResult result;
    // Indices of the entries still listed, in list order. Removal keeps the
    // relative order, so compacting this array after each top equals moving
    // every later entry down one slot per removed entry.
    std::vector<std::int32_t> listed(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) listed[static_cast<std::size_t>(i)] = i;

    Window& window = result.lastWindow;
    std::int32_t lastX = 0;
    std::int32_t lastY = 0;
    std::size_t I = 0;
    while (I + 1 < listed.size()) {
        const std::int32_t maxX = xs[static_cast<std::size_t>(listed[I])];
        const std::int32_t maxY = ys[static_cast<std::size_t>(listed[I])];
        fillWindowRays(filtered, nx, ny, maxX, maxY, window);
        const CrownEstimates e = estimateCrown(window, weights, pixelSize);
        const std::int64_t keptFrom = keptFromSquaredDistance(checked(e.CISTR, "clearing distance"), farthest);

        std::size_t kept = I + 1;
        for (std::size_t J = I + 1; J < listed.size(); ++J) {
            const std::int32_t index = listed[J];
            const std::int64_t dx = static_cast<std::int64_t>(xs[static_cast<std::size_t>(index)]) - maxX;
            const std::int64_t dy = static_cast<std::int64_t>(ys[static_cast<std::size_t>(index)]) - maxY;
            if (dx * dx + dy * dy >= keptFrom) listed[kept++] = index;
        }
        listed.resize(kept);
        result.windowBuilt = true;
        lastX = maxX;
        lastY = maxY;
        ++I;
    }
    // OKOLOLM is left holding the whole window of the last top processed.
    if (result.windowBuilt) fillWindow(filtered, nx, ny, lastX, lastY, window);

    result.survivors.reserve(listed.size());
    for (const std::int32_t index : listed) result.survivors.push_back(tops[static_cast<std::size_t>(index)]);
    return result;
}

}  // namespace forest
