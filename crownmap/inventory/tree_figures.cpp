#include "crownmap/inventory/tree_figures.h"

#include <cmath>
#include <numbers>

#include "core/failure.h"

namespace forest::crownmap {

double dbhCm(const DbhModel& model, double heightM, double crownDiameterM)
{
    // Compared as the float the tree list holds: a tree of exactly 1.3f has a stem.
    if (!(static_cast<float>(heightM) >= BREAST_HEIGHT_M) || !(crownDiameterM > 0.0)) return std::nan("");
    const double dbh = model.a * std::pow(heightM * crownDiameterM, model.b);
    return std::isfinite(dbh) ? dbh : std::nan("");
}

double crownDiameterM(double areaM2) { return 2.0 * std::sqrt(areaM2 / std::numbers::pi); }

double basalAreaM2(double dbhCm)
{
    const double metres = dbhCm / 100.0;
    return std::numbers::pi / 4.0 * metres * metres;
}

float nearestRank(const std::vector<float>& sorted, int p)
{
    // ceil(p * n / 100) in whole numbers: exact for every n.
    const std::size_t n = sorted.size();
    const std::size_t rank = (static_cast<std::size_t>(p) * n + 99) / 100;
    return sorted[rank == 0 ? 0 : rank - 1];
}

CrownHeights crownHeights(const std::vector<float>& sorted, double cellAreaM2)
{
    CrownHeights c;
    double sum = 0.0;
    for (const float h : sorted) sum += static_cast<double>(h);
    c.volumeM3 = sum * cellAreaM2;
    c.p50 = nearestRank(sorted, 50);
    c.p90 = nearestRank(sorted, 90);
    c.p95 = nearestRank(sorted, 95);
    return c;
}

}  // namespace forest::crownmap
