#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/failure.h"
#include "reference/tree_matching.h"
#include "core/matching.h"
#include "core/scoring.h"

using namespace forest;
using namespace forest::match;

namespace {

std::vector<reference::MatchTree> plain(const std::vector<Tree>& trees)
{
    std::vector<reference::MatchTree> out;
    for (const Tree& t : trees) out.push_back({t.x, t.y, t.height});
    return out;
}

std::vector<std::vector<std::int64_t>> costsFor(const std::vector<Tree>& reference, const std::vector<Tree>& detected,
                                                const MatchLimits& limits)
{
    return reference::candidateCosts(plain(reference), plain(detected), limits.maxDistance, limits.maxHeightDifference);
}

std::int64_t totalCost(const std::vector<Tree>& reference, const std::vector<Tree>& detected,
                       const std::vector<MatchedPair>& pairs)
{
    std::int64_t total = 0;
    for (const MatchedPair& p : pairs) {
        const Tree& r = reference[static_cast<std::size_t>(p.reference)];
        const Tree& d = detected[static_cast<std::size_t>(p.detected)];
        total += micrometres(std::hypot(d.x - r.x, d.y - r.y));
    }
    return total;
}

struct HandCase {
    const char* name;
    std::vector<Tree> reference;
    std::vector<Tree> detected;
    MatchLimits limits;
    std::vector<MatchedPair> expected;
};

}  // namespace

// Each case has one optimal assignment; the first two are the ones a greedy
// pass over the closest pairs gets wrong.
TEST(MatchTrees, HandCasesWithKnownOptimum)
{
    const MatchLimits two{};
    const std::vector<HandCase> cases = {
        // Greedy takes the 0.5 m pair (1, 0) and leaves tree 0 without a top.
        {"more pairs", {{0, 0, 20}, {2, 0, 20}}, {{1.5, 0, 20}, {3.8, 0, 20}}, two, {{0, 0}, {1, 1}}},
        // Greedy: 0.1 + 2.0 m; the optimum: 0.9 + 1.0 m.
        {"smaller total", {{0, 0, 20}, {1, 0, 20}}, {{0.9, 0, 20}, {2, 0, 20}}, two, {{0, 0}, {1, 1}}},
        // Taking the trees in order, tree 0 holds the only top until tree 1,
        // much closer to it, takes it over.
        {"a later tree replaces an earlier one", {{0, 0, 20}, {1.6, 0, 20}}, {{1.5, 0, 20}}, two, {{1, 0}}},
        {"at the distance limit", {{10, 10, 20}}, {{10, 12, 20}}, two, {{0, 0}}},
        {"a micrometre beyond it", {{10, 10, 20}}, {{10, 12.000001, 20}}, two, {}},
        {"diagonal at a 5 m limit", {{0, 0, 20}}, {{3, 4, 20}}, {5.0, std::nullopt}, {{0, 0}}},
        {"zero distance limit", {{1, 1, 20}, {2, 2, 20}}, {{2, 2, 20}, {1, 1.5, 20}}, {0.0, std::nullopt}, {{1, 0}}},
        {"at the height limit", {{0, 0, 20}}, {{1, 0, 18.5}}, {2.0, 1.5}, {{0, 0}}},
        {"beyond the height limit", {{0, 0, 20}}, {{1, 0, 18.499}}, {2.0, 1.5}, {}},
        // The height limit removes the close pair, so the far one is taken.
        {"height limit picks the far top", {{0, 0, 20}}, {{0.1, 0, 10}, {1.9, 0, 21}}, {2.0, 1.5}, {{0, 1}}},
        {"no reference trees", {}, {{0, 0, 20}}, two, {}},
        {"no detected tops", {{0, 0, 20}}, {}, two, {}},
        {"both empty", {}, {}, two, {}},
        // Map coordinates of real size: the limit still holds at equality.
        {"map coordinates", {{755910.811, 5489798.082, 30}}, {{755912.811, 5489798.082, 29}}, two, {{0, 0}}},
    };
    for (const HandCase& c : cases) {
        EXPECT_EQ(matchTrees(c.reference, c.detected, c.limits), c.expected) << c.name;
    }
}

TEST(MatchTrees, EqualTiesFollowTheFileOrder)
{
    // Two trees and two tops on the corners of a square: both assignments
    // cost 2 m. The first tree takes the first top.
    const std::vector<Tree> reference = {{0, 0, 20}, {1, 1, 20}};
    const std::vector<Tree> detected = {{1, 0, 20}, {0, 1, 20}};
    const std::vector<MatchedPair> expected = {{0, 0}, {1, 1}};
    EXPECT_EQ(matchTrees(reference, detected, {}), expected);
    EXPECT_EQ(matchTrees(reference, detected, {}), expected);
}

TEST(MatchTrees, RefusesLimitsOutOfRange)
{
    const std::vector<Tree> trees = {{0, 0, 20}};
    EXPECT_THROW(matchTrees(trees, trees, {-0.1, std::nullopt}), Failure);
    EXPECT_THROW(matchTrees(trees, trees, {1000.5, std::nullopt}), Failure);
    EXPECT_THROW(matchTrees(trees, trees, {2.0, -1.0}), Failure);
    EXPECT_THROW(matchTrees(trees, trees, {std::nan(""), std::nullopt}), Failure);
}

namespace {

// Trees scattered over a square; onGrid puts them on a 0.5 m grid so that
// many distances are equal.
std::vector<Tree> scattered(std::mt19937& rng, std::size_t count, double side, bool onGrid)
{
    std::uniform_real_distribution<double> position(0.0, side);
    std::uniform_real_distribution<double> height(5.0, 35.0);
    std::vector<Tree> trees;
    for (std::size_t i = 0; i < count; ++i) {
        Tree t{position(rng), position(rng), height(rng)};
        if (onGrid) {
            t.x = std::floor(t.x * 2.0) / 2.0;
            t.y = std::floor(t.y * 2.0) / 2.0;
        }
        trees.push_back(t);
    }
    return trees;
}

}  // namespace

TEST(MatchTrees, AgreesWithEveryAssignmentTriedOnSmallLists)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> count(0, 7);
    int uniqueChecked = 0;
    for (int round = 0; round < 1500; ++round) {
        const bool onGrid = round % 3 == 0;
        const double side = 2.0 + static_cast<double>(round % 5) * 1.5;
        const auto reference = scattered(rng, count(rng), side, onGrid);
        const auto detected = scattered(rng, count(rng), side, onGrid);
        MatchLimits limits;
        if (round % 4 == 1) limits.maxHeightDifference = 8.0;
        if (round % 7 == 2) limits.maxDistance = 1.0;

        const auto pairs = matchTrees(reference, detected, limits);
        const auto cost = costsFor(reference, detected, limits);
        const auto best = reference::bestByEnumeration(cost, detected.size());
        ASSERT_EQ(static_cast<int>(pairs.size()), best.pairs) << "round " << round;
        ASSERT_EQ(totalCost(reference, detected, pairs), best.total) << "round " << round;
        for (const MatchedPair& p : pairs) {
            ASSERT_GE(cost[static_cast<std::size_t>(p.reference)][static_cast<std::size_t>(p.detected)], 0);
        }
        if (best.optimalCount == 1) {
            ++uniqueChecked;
            std::vector<int> partner(reference.size(), -1);
            for (const MatchedPair& p : pairs) partner[static_cast<std::size_t>(p.reference)] = p.detected;
            ASSERT_EQ(partner, best.partner) << "round " << round;
        }
    }
    EXPECT_GT(uniqueChecked, 500);
}

TEST(MatchTrees, AgreesWithTheDenseHungarianMethodOnLargerLists)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 24; ++round) {
        const bool onGrid = round % 2 == 1;
        // From sparse plots to plots where nearly every tree competes.
        const double side = 10.0 + static_cast<double>(round % 6) * 8.0;
        const auto reference = scattered(rng, 150 + static_cast<std::size_t>(round) * 5, side, onGrid);
        const auto detected = scattered(rng, 120 + static_cast<std::size_t>(round) * 7, side, onGrid);
        MatchLimits limits;
        if (round % 3 == 0) limits.maxHeightDifference = 6.0;

        const auto pairs = matchTrees(reference, detected, limits);
        const auto cost = costsFor(reference, detected, limits);
        const auto [bestPairs, bestTotal] = reference::bestByDenseHungarian(cost, detected.size());
        ASSERT_EQ(static_cast<int>(pairs.size()), bestPairs) << "round " << round;
        ASSERT_EQ(totalCost(reference, detected, pairs), bestTotal) << "round " << round;
    }
}

namespace {

// Trees on a few spots only, with a few heights: many coincide exactly.
std::vector<Tree> stacked(std::mt19937& rng, std::size_t count, int spots)
{
    std::uniform_int_distribution<int> spot(0, spots - 1);
    std::uniform_int_distribution<int> height(0, 2);
    std::vector<Tree> trees;
    for (std::size_t i = 0; i < count; ++i) {
        const int s = spot(rng);
        trees.push_back({0.7 * (s % 3), 0.9 * (s / 3), 10.0 + 5.0 * height(rng)});
    }
    return trees;
}

}  // namespace

// Coincident trees and tops are matched as groups; the result must still be
// an optimum of every assignment, and within a group the earlier trees in
// file order take the pairs.
TEST(MatchTrees, CoincidentTreesAgreeWithThePlainMethods)
{
    std::mt19937 rng(23);
    std::uniform_int_distribution<std::size_t> small(0, 7);
    for (int round = 0; round < 600; ++round) {
        const int spots = 1 + round % 6;
        const bool large = round % 10 == 0;
        const auto reference = stacked(rng, large ? 150 : small(rng), spots);
        const auto detected = stacked(rng, large ? 130 : small(rng), spots);
        MatchLimits limits;
        if (round % 3 == 1) limits.maxHeightDifference = 5.0;
        if (round % 4 == 2) limits.maxDistance = 0.8;

        const auto pairs = matchTrees(reference, detected, limits);
        const auto cost = costsFor(reference, detected, limits);
        const auto [bestPairs, bestTotal] =
            large ? reference::bestByDenseHungarian(cost, detected.size())
                  : [&] {
                        const auto best = reference::bestByEnumeration(cost, detected.size());
                        return std::pair<int, std::int64_t>{best.pairs, best.total};
                    }();
        ASSERT_EQ(static_cast<int>(pairs.size()), bestPairs) << "round " << round;
        ASSERT_EQ(totalCost(reference, detected, pairs), bestTotal) << "round " << round;
        std::vector<char> used(detected.size(), 0);
        for (const MatchedPair& p : pairs) {
            ASSERT_GE(cost[static_cast<std::size_t>(p.reference)][static_cast<std::size_t>(p.detected)], 0);
            ASSERT_FALSE(used[static_cast<std::size_t>(p.detected)]++) << "a top used twice, round " << round;
        }
    }

    // Thousands of trees on one spot make one candidate pair, not millions.
    const std::vector<Tree> spot(3000, Tree{755910.5, 5489798.5, 20.0});
    const std::vector<Tree> fewer(spot.begin(), spot.begin() + 2000);
    const auto pairs = matchTrees(spot, fewer, {});
    ASSERT_EQ(pairs.size(), 2000u);
    for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(pairs[i], (MatchedPair{static_cast<std::int32_t>(i), static_cast<std::int32_t>(i)}));
}

// Reference trees grouped once and matched against many detections give the
// pairs and the tallies of matching each detection on its own.
TEST(MatchTrees, ReferenceGroupedOnceAgreesWithEachMatchAlone)
{
    std::mt19937 rng(31);
    std::uniform_int_distribution<std::size_t> count(0, 60);
    for (int round = 0; round < 12; ++round) {
        MatchLimits limits;
        if (round % 3 == 1) limits.maxHeightDifference = 5.0;
        const bool coincident = round % 2 == 0;
        const auto reference = coincident ? stacked(rng, count(rng), 4) : scattered(rng, count(rng), 12.0, true);
        const ReferenceTrees grouped(reference, limits);
        ScoreOptions options;
        options.limits = limits;
        for (int detection = 0; detection < 8; ++detection) {
            const auto detected = coincident ? stacked(rng, count(rng), 4) : scattered(rng, count(rng), 12.0, true);
            ASSERT_EQ(matchTrees(grouped, detected), matchTrees(reference, detected, limits)) << "round " << round;
            const Tally alone = scoreTrees(reference, detected, options).all;
            const Tally once = scoreAll(grouped, detected);
            ASSERT_EQ(std::tie(once.reference, once.detected, once.matched), std::tie(alone.reference, alone.detected, alone.matched));
            // Bit for bit: the same pairs summed in the same order.
            ASSERT_EQ(once.sumDistance, alone.sumDistance);
            ASSERT_EQ(once.sumSquaredDistance, alone.sumSquaredDistance);
            ASSERT_EQ(once.sumHeightDifference, alone.sumHeightDifference);
        }
    }
}
