// Plain versions of the tree matching: the candidate pairs from a loop over
// all pairs, the best assignment by trying every one-to-one assignment
// (small lists), and the cheapest among the largest assignments by a dense
// Hungarian method on a square matrix where a missing pair costs more than
// all real pairs together (lists of a few hundred trees).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace forest::reference {

struct MatchTree {
    double x = 0.0;
    double y = 0.0;
    double height = 0.0;
};

inline std::int64_t wholeMicrometres(double metres) { return static_cast<std::int64_t>(std::nearbyint(metres * 1e6)); }

// cost[i][j]: the distance of reference i and detected j in micrometres, or
// -1 when they are no candidate pair.
inline std::vector<std::vector<std::int64_t>> candidateCosts(const std::vector<MatchTree>& reference,
                                                             const std::vector<MatchTree>& detected,
                                                             double maxDistance,
                                                             std::optional<double> maxHeightDifference)
{
    std::vector<std::vector<std::int64_t>> cost(reference.size(), std::vector<std::int64_t>(detected.size(), -1));
    for (std::size_t i = 0; i < reference.size(); ++i)
        for (std::size_t j = 0; j < detected.size(); ++j) {
            const MatchTree& r = reference[i];
            const MatchTree& d = detected[j];
            const std::int64_t distance = wholeMicrometres(std::hypot(d.x - r.x, d.y - r.y));
            if (distance > wholeMicrometres(maxDistance)) continue;
            if (maxHeightDifference &&
                wholeMicrometres(std::fabs(d.height - r.height)) > wholeMicrometres(*maxHeightDifference))
                continue;
            cost[i][j] = distance;
        }
    return cost;
}

struct BestAssignment {
    int pairs = 0;
    std::int64_t total = 0;
    std::vector<int> partner;   // per reference tree: detected index or -1
    long long optimalCount = 0; // how many assignments share the best value
};

// Every one-to-one assignment, each reference tree either unmatched or with
// one of its unused candidates: the most pairs, then the smallest total.
inline BestAssignment bestByEnumeration(const std::vector<std::vector<std::int64_t>>& cost, std::size_t detectedCount)
{
    BestAssignment best;
    best.pairs = -1;
    std::vector<int> partner(cost.size(), -1);
    std::vector<char> used(detectedCount, 0);
    const auto visit = [&](auto&& self, std::size_t i, int pairs, std::int64_t total) -> void {
        if (i == cost.size()) {
            if (pairs > best.pairs || (pairs == best.pairs && total < best.total)) {
                best.pairs = pairs;
                best.total = total;
                best.partner = partner;
                best.optimalCount = 1;
            } else if (pairs == best.pairs && total == best.total) {
                ++best.optimalCount;
            }
            return;
        }
        partner[i] = -1;
        self(self, i + 1, pairs, total);
        for (std::size_t j = 0; j < detectedCount; ++j) {
            if (cost[i][j] < 0 || used[j]) continue;
            used[j] = 1;
            partner[i] = static_cast<int>(j);
            self(self, i + 1, pairs + 1, total + cost[i][j]);
            partner[i] = -1;
            used[j] = 0;
        }
    };
    visit(visit, 0, 0, 0);
    return best;
}

// The most pairs and the smallest total, from the textbook O(n^3) Hungarian
// method with row and column potentials on the padded square matrix.
inline std::pair<int, std::int64_t> bestByDenseHungarian(const std::vector<std::vector<std::int64_t>>& cost,
                                                         std::size_t detectedCount)
{
    const std::size_t n = std::max(cost.size(), detectedCount);
    if (n == 0) return {0, 0};
    std::int64_t largest = 0;
    for (const auto& row : cost)
        for (const std::int64_t c : row) largest = std::max(largest, c);
    const std::int64_t missing = (largest + 1) * static_cast<std::int64_t>(n + 1);
    const auto a = [&](std::size_t i, std::size_t j) {  // 1-based
        if (i - 1 < cost.size() && j - 1 < detectedCount && cost[i - 1][j - 1] >= 0) return cost[i - 1][j - 1];
        return missing;
    };
    const std::int64_t INF = std::numeric_limits<std::int64_t>::max() / 4;
    std::vector<std::int64_t> u(n + 1, 0), v(n + 1, 0), minv(n + 1);
    std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
    std::vector<char> used(n + 1);
    for (std::size_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), INF);
        std::fill(used.begin(), used.end(), 0);
        do {
            used[j0] = 1;
            const std::size_t i0 = p[j0];
            std::int64_t delta = INF;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const std::int64_t cur = a(i0, j) - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            for (std::size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    int pairs = 0;
    std::int64_t total = 0;
    for (std::size_t j = 1; j <= n; ++j) {
        const std::int64_t c = a(p[j], j);
        if (c == missing) continue;
        ++pairs;
        total += c;
    }
    return {pairs, total};
}

}  // namespace forest::reference
