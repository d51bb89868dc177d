// One growth step of the region growing (KROKRUSTU) in its phases: the terms
// every trial shares, the estimate of every trial's energy with a bound of its
// distance to the exact energy, the pruning of the trials that cannot win, and
// the exact energies of the rest.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/growth_engine.h"
#include "core/numeric.h"

namespace forest {

using namespace growth;

namespace {

// Values of a candidate's lowKey: up to four closed edges below the minimum
// height, and whether a new one is.
constexpr int LOW_KEYS = 10;

}  // namespace

bool RegionGrowing::Engine::KROKRUSTU(std::int32_t k, const Paint& paint)
{
    TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
    CrownState& state = states_[static_cast<std::size_t>(k)];
    // A full crown has no room for another pixel.
    if (crown.POCETPLOCHA >= CROWN_PIXEL_CAPACITY || state.hot.empty()) {
        finish(k, paint);
        return false;
    }
    refreshCodes(k);
    checkCandidateHeights(state);
    const StepTerms terms = stepTerms(k);
    const std::size_t contending =
        terms.bounded ? pruneContenders(estimateTrials(k, terms)) : everyTrialContends(state.hot.size());
    const BestTrial best = lowestExactEnergy(k, terms, contending);

    if (stopsGrowth(best.energy, best.change, state.seedHeight, parameters_)) {
        finish(k, paint);
        return false;
    }
    crown.ZMENAENERGIE = best.change;
    crown.ENERGIE = best.energy;
    crown.PRVYSKANAHRANE = best.mean;
    crown.VELIKOSTPLOCHY = terms.area;
    accept(k, best.index, trials_[best.index]);
    return true;
}

// A height that is not a number or infinite next to the crown fails the step
// before any trial is weighed.
void RegionGrowing::Engine::checkCandidateHeights(const CrownState& state) const
{
    if (state.flawedCandidates == 0) return;
    for (const HotCandidate& h : state.hot) {
        const Candidate& c = state.pool[h.slot];
        if (c.flaw == 1) failNotANumber("a height next to a growing crown");
        if (c.flaw != 0) failOverflow("a height next to a growing crown");
    }
}

RegionGrowing::Engine::StepTerms RegionGrowing::Engine::stepTerms(std::int32_t k)
{
    const TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
    const CrownState& state = states_[static_cast<std::size_t>(k)];
    const GrowthParameters& p = parameters_;
    StepTerms s;
    s.edgeCount = crown.POCETVOLNYCHHRAN;
    s.bounded = state.unboundedEdges == 0 && state.unboundedCandidates == 0;
    // The sum and magnitude of the crown's edge heights in double, kept up to
    // date as edges come and go, with bounds of their rounding errors.
    s.edgeSum = state.edgeSum;
    s.edgeMagnitude = state.edgeMagnitude + state.edgeMagnitudeError;
    s.pressureNow = currentPressure(k);
    s.pressureInUnits = unitsExact_ && state.pressureUnits <= EXACT_UNITS_LIMIT;
    const std::int32_t n = crown.POCETPLOCHA + 1;
    s.area = static_cast<float>(n) * p.PIXELSIZE * p.PIXELSIZE;
    s.roundness = checkedDivide(p.CKULAT, static_cast<double>(s.area), "the crown energy");
    s.penalty = 666.0 * p.UCOJEMOC;
    // Every edge below the minimum height that a trial keeps, or the start of
    // the running minimum itself, brings the penalty.
    s.penaltyAlways = static_cast<double>(HEIGHT_MINIMUM_START) < p.UMINHEIGHT;
    return s;
}

float RegionGrowing::Engine::currentPressure(std::int32_t k)
{
    CrownState& state = states_[static_cast<std::size_t>(k)];
    if (unitsExact_ && state.pressureUnits <= EXACT_UNITS_LIMIT)
        return static_cast<float>(static_cast<double>(state.pressureUnits) * unitScale_);
    if (state.pressureStale) {
        const TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
        float total = 0.0f;
        for (const TIMBOD& p : crown.PLOCHA)
            total = addPressureTerms(total, codeAt(p.X, p.Y, crown.mark()), parameters_);
        state.pressureNow = total;
        state.pressureStale = false;
    }
    return state.pressureNow;
}

// Every trial in gathering order, from what its pixel changes: its energy in
// double with a bound of the distance to the single-precision energy (six
// roundings of the energy sum, the recursive single sum of the edge heights,
// and the errors of the double sums). A trial whose least energy lies above
// the best upper bound so far cannot win and is not noted.
RegionGrowing::Engine::Estimate RegionGrowing::Engine::estimateTrials(std::int32_t k, const StepTerms& s)
{
    const TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
    const CrownState& state = states_[static_cast<std::size_t>(k)];
    const GrowthParameters& p = parameters_;
    const std::size_t count = state.hot.size();
    trials_.resize(count);
    // The contenders' buffer only grows: no stores beyond those of the pass.
    if (contenders_.size() < count) contenders_.resize(count);
    Contender* contenders = contenders_.data();
    std::size_t contending = 0;

    // The estimate of a trial: base[d] + eccentricity term + weight[d] x (its
    // change of the edge-height sum) + penalty + pressure term of its code;
    // its slack likewise from parts shared by the step. The sizes of the terms
    // bound the roundings of the exact evaluation (six of the energy sum, one
    // of the eccentricity, five of the pressure terms of the new pixel), and
    // the mean term carries the recursive single sum of the edge heights and
    // the errors of the double sums.
    const double sumDouble = s.edgeSum;
    const double absDouble = s.edgeMagnitude;
    const double pressureNowDouble = static_cast<double>(s.pressureNow);
    const double sharedPressure = pressureNowDouble * p.COKOLI;
    const double sharedPressureSize = std::fabs(p.COKOLI) * std::fabs(pressureNowDouble);
    // By the change of the edge count, -4 to 4 (index 0 to 8): the two edge
    // terms, their sizes, the weight of the edge-height sum in the mean term
    // and in the bound of its single-precision sum.
    double edgeTerms[9], edgeTermsSize[9], meanWeight[9], meanSlackWeight[9], sumErrorSlack[9];
    for (int d = 0; d < 9; ++d) {
        const double edges = std::max(static_cast<double>(s.edgeCount + d - 4), 1.0);  // a crown has over 4 edges
        edgeTerms[d] = edges * p.CDELKA + edges * s.roundness;
        edgeTermsSize[d] = std::fabs(edges * p.CDELKA) + std::fabs(edges * s.roundness);
        meanWeight[d] = p.CVYSKA / edges;
        meanSlackWeight[d] = std::fabs(p.CVYSKA) / edges * (edges * 0x1p-24 + 16.0 * 0x1p-52);
        sumErrorSlack[d] = std::fabs(p.CVYSKA) / edges * state.edgeSumError;
    }
    // Likewise the edge terms with the shared pressure, and the slack of each
    // part. Everything the loop reads in locals: its only stores go to the
    // contenders, which the compiler must otherwise assume to alias them.
    double base[9], slackBase[9], slackOfChange[9], slackOfMagnitude[9];
    for (int d = 0; d < 9; ++d) {
        const double meanSlackShared = absDouble * meanSlackWeight[d] + sumErrorSlack[d];
        base[d] = edgeTerms[d] + sumDouble * meanWeight[d] + sharedPressure;
        slackBase[d] = ESTIMATE_SLACK * (edgeTermsSize[d] + std::fabs(meanWeight[d]) * std::fabs(sumDouble) +
                                         sharedPressureSize) +
                       (ESTIMATE_SLACK + 1.02) * meanSlackShared + 1e-37;
        slackOfChange[d] = ESTIMATE_SLACK * std::fabs(meanWeight[d]);
        slackOfMagnitude[d] = (ESTIMATE_SLACK + 1.02) * meanSlackWeight[d];
    }
    const double eccentricitySlack = ESTIMATE_SLACK * std::fabs(p.CEXCEN);
    const double penaltySlack = ESTIMATE_SLACK * std::fabs(s.penalty);
    const HotCandidate* hot = state.hot.data();
    const std::int64_t sumDX = state.sumDX;
    const std::int64_t sumDY = state.sumDY;
    // The penalty and its slack by the candidate's low edges: it pays when an
    // edge it keeps or one of its new edges lies below the minimum height.
    double penaltyOfKey[LOW_KEYS], penaltySlackOfKey[LOW_KEYS];
    for (int key = 0; key < LOW_KEYS; ++key) {
        const bool penalised = s.penaltyAlways || (key & 1) != 0 || state.lowEdges > key / 2;
        penaltyOfKey[key] = penalised ? s.penalty : 0.0;
        penaltySlackOfKey[key] = penalised ? penaltySlack : 0.0;
    }
    const double eccentricityWeight = p.CEXCEN;
    const double* termOfCode = termOfCode_;
    const double* slackOfCode = slackOfCode_;
    // A bound of every trial's slack, from bounds of its parts: a candidate
    // lies within the crown's pixel count of the seed in city blocks, and no
    // edge is higher than the highest cell. A trial whose estimate lies above
    // the best upper bound so far by more than that cannot win, and its slack
    // is not needed.
    double slackBaseMost = 0.0, slackOfChangeMost = 0.0, slackOfMagnitudeMost = 0.0;
    for (int d = 0; d < 9; ++d) {
        slackBaseMost = std::max(slackBaseMost, slackBase[d]);
        slackOfChangeMost = std::max(slackOfChangeMost, slackOfChange[d]);
        slackOfMagnitudeMost = std::max(slackOfMagnitudeMost, slackOfMagnitude[d]);
    }
    const double eccentricityMost =
        static_cast<double>((sumDX < 0 ? -sumDX : sumDX) + (sumDY < 0 ? -sumDY : sumDY) + crown.POCETPLOCHA + 1);
    const double slackMost = (slackBaseMost + eccentricityMost * eccentricitySlack +
                              8.01 * heightMost_ * slackOfChangeMost + 4.01 * heightMost_ * slackOfMagnitudeMost +
                              penaltySlack + slackOfCodeMost_) *
                             1.001;
    double bestUpper = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < count; ++i) {
        const HotCandidate& c = hot[i];
        const std::size_t d = c.countChange;
        const std::int64_t dx = sumDX + c.dx;
        const std::int64_t dy = sumDY + c.dy;
        const double eccentricity = static_cast<double>((dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy));
        const double estimate = base[d] + eccentricity * eccentricityWeight + c.sumChange * meanWeight[d] +
                                penaltyOfKey[c.lowKey] + termOfCode[c.code];
        if (estimate - slackMost > bestUpper) continue;
        const double slack = slackBase[d] + eccentricity * eccentricitySlack + std::fabs(c.sumChange) * slackOfChange[d] +
                             static_cast<double>(c.newMagnitude) * slackOfMagnitude[d] + penaltySlackOfKey[c.lowKey] +
                             slackOfCode[c.code];
        const double lower = estimate - slack;
        if (lower <= bestUpper) contenders[contending++] = {i, lower};
        bestUpper = std::min(bestUpper, estimate + slack);
    }
    return {contending, bestUpper};
}

// Of the trials noted while the best upper bound still fell, those whose
// least energy lies above its final value cannot win.
std::size_t RegionGrowing::Engine::pruneContenders(const Estimate& estimate)
{
    Contender* contenders = contenders_.data();
    std::size_t kept = 0;
    for (std::size_t j = 0; j < estimate.contending; ++j)
        if (!(contenders[j].lower > estimate.bestUpper)) contenders[kept++] = contenders[j];
    return kept;
}

// Without the bounds (heights too large for them) every trial gets its exact
// energy.
std::size_t RegionGrowing::Engine::everyTrialContends(std::size_t count)
{
    trials_.resize(count);
    if (contenders_.size() < count) contenders_.resize(count);
    for (std::size_t i = 0; i < count; ++i) contenders_[i] = {i, 0.0};
    return count;
}

// The exact energies of the trials that can still win, with the precision of
// the plain measures; the earliest of the lowest energy wins (strictly lower
// replaces).
RegionGrowing::Engine::BestTrial RegionGrowing::Engine::lowestExactEnergy(std::int32_t k, const StepTerms& s,
                                                                          std::size_t contending)
{
    const TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
    const CrownState& state = states_[static_cast<std::size_t>(k)];
    const GrowthParameters& p = parameters_;
    // What the loop reads of the step's terms in locals: its stores to the
    // trials could otherwise alias them.
    const std::int32_t edgeCount = s.edgeCount;
    const bool bounded = s.bounded;
    const float area = s.area;
    const float pressureNow = s.pressureNow;
    const bool pressureInUnits = s.pressureInUnits;
    BestTrial best{0, 0.0f, 0.0f, 0.0f};
    bool any = false;
    for (std::size_t j = 0; j < contending; ++j) {
        const std::size_t i = contenders_[j].index;
        Trial& t = trials_[i];
        const Candidate& c = state.pool[state.hot[i].slot];
        t.edgeCount = edgeCount - c.removedCount + c.newCount;
        const std::int64_t dx = state.sumDX + c.dx;
        const std::int64_t dy = state.sumDY + c.dy;
        t.eccentricity =
            static_cast<float>(static_cast<double>(dx < 0 ? -dx : dx) + static_cast<double>(dy < 0 ? -dy : dy));
        // Whole units below 2^24 add up in single without rounding.
        const std::int64_t units = state.pressureUnits + unitsOfCode_[c.code];
        t.pressure = pressureInUnits && units <= EXACT_UNITS_LIMIT
                         ? static_cast<float>(static_cast<double>(units) * unitScale_)
                         : addPressureTerms(pressureNow, c.code, p);
        float sum = 0.0f;
        exactEdges(k, c, sum, t.minEdge);
        const float mean = finite(sum / static_cast<float>(t.edgeCount), "the mean edge height");
        // Heights within the bounds keep the mean crown height of any crown
        // finite; beyond them the mean the step would store must be checked.
        if (!bounded && std::isinf(meanHeightWith(k, c.height))) failOverflow("the mean crown height");
        const float energy = crownEnergy(t.edgeCount, area, t.eccentricity, mean, t.minEdge, t.pressure, p);
        const float change = finite(energy - crown.ENERGIE, "the change of the crown energy");
        if (!any || energy < best.energy) {
            any = true;
            best = {i, energy, change, mean};
        }
    }
    return best;
}

// The exact single-precision sum of a trial's edge heights and its running
// minimum from 9999: the crown's edges in order without those towards the
// trial pixel, then the pixel's new edges east, west, south, north.
void RegionGrowing::Engine::exactEdges(std::int32_t k, const Candidate& c, float& sum, float& minimum) const
{
    const TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
    const EdgeSide* sides = states_[static_cast<std::size_t>(k)].sides.data();
    const float* h = crown.VYSKYNAHRANE.data();
    const std::int32_t count = crown.POCETVOLNYCHHRAN;
    float total = 0.0f;
    float lowest = HEIGHT_MINIMUM_START;
    for (std::int32_t i = 0; i < count; ++i) {
        if (sides[i].outer == c.cell) continue;
        const float v = h[i];
        total += v;
        if (v < lowest) lowest = v;
    }
    for (int side = 0; side < 4; ++side) {
        if (!(c.newSides & (1u << side))) continue;
        const float v = c.newEdges[side];
        total += v;
        if (v < lowest) lowest = v;
    }
    sum = total;
    minimum = lowest;
}

}  // namespace forest
