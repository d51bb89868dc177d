/*
 * Grows crowns on a height raster from a list of tree tops, adding at each step the neighbouring
 * pixel that gives the crown the lowest energy. plant must run first: it marks a cross of five
 * pixels per top and fills the crown tables, and grow then steps the crowns in turn from a
 * priority queue. A step gathers the outer cells, drops the trials that cannot win by a bound in
 * double, and computes the rest in single. The crowns share one occupancy raster and may take
 * pixels from each other, so former owners are recorded and the pressure of the crowns nearby is
 * updated with each new mark.
 */
#include "crowngrow/growth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

#include "core/numeric.h"

namespace forest::crowngrow {

namespace {

// East, west, south, north: the order of the free edges of one pixel.
constexpr int SIDE_DX[4] = {1, -1, 0, 0};
// The order is also the numbering of EdgeSide::side: 0 and 1 lie along the row, 2 is south with y
// + 1, and 3 is north. gatherCandidates relies on it when it tests for side 2 and above.
constexpr int SIDE_DY[4] = {0, 0, 1, -1};

// A total of at most 2^24 units of a dyadic weight is exact in single.
constexpr std::int64_t EXACT_UNITS_LIMIT = std::int64_t{1} << 24;

// The smallest shift that makes w * 2^shift a whole number, or -1.
int dyadicShift(double w)
{
    // Negative, infinite and NaN weights have no unit form; the second test is written negated so
    // that NaN fails it too.
    if (!std::isfinite(w) || !(w >= 0.0)) return -1;
    // For 0.75 the scaled values are 0.75, 1.5 and 3, so the result is 2. For 0.1, whose binary
    // form runs past 40 places, no shift gives a whole number and the result is -1.
    for (int shift = 0; shift <= 40; ++shift) {
        const double scaled = std::ldexp(w, shift);
        if (scaled > std::ldexp(1.0, 40)) return -1;
        if (scaled == std::floor(scaled)) return shift;
    }
    return -1;
}

// Heights beyond this make the energy bounds unsafe; such steps evaluate every
// trial in full.
constexpr float BOUNDED_HEIGHT = 1.0e30f;

}  // namespace

// Keeps only the pointer to the heights, so the caller's raster must outlive this object. The rest
// prepares the pressure weights as whole multiples of one common unit, so that pressure can be
// counted in integers, where adding and taking away leave no rounding error.
RegionGrowing::RegionGrowing(std::int32_t NX, std::int32_t NY, const float* OBR2, const GrowthParameters& parameters)
    : parameters_(parameters)
{
    grid_.NX = NX;
    grid_.NY = NY;
    grid_.OBR2 = OBR2;

    // The index is the distance for 1 to 3, and the UTLAK numbers run the other way: UTLAK3 acts
    // at distance 1 and UTLAK1 at distance 3. Index 0 is the weight for the lowest bit of a
    // pressure code.
    const double weights[4] = {(parameters.UCOJEMOC * parameters.UCOJEMOC) * parameters.UCOJEMOC, parameters.UTLAK3,
                               parameters.UTLAK2, parameters.UTLAK1};
    // The largest shift serves all four weights. With 0.5, 0.25, 1 and 0 it is 2, so the units are
    // 2, 1, 4 and 0 and one unit is worth 0.25.
    int shift = 0;
    unitsExact_ = true;
    for (double w : weights) {
        const int s = dyadicShift(w);
        if (s < 0) unitsExact_ = false;
        shift = std::max(shift, s);
    }
    if (unitsExact_) {
        // A weight that passed alone may grow too large under the common shift: 2^30 beside 2^-20
        // needs shift 20 and would become 2^50.
        for (double w : weights)
            if (std::ldexp(w, shift) > std::ldexp(1.0, 40)) unitsExact_ = false;
    }
    if (unitsExact_) {
        unitScale_ = std::ldexp(1.0, -shift);
        unitSelf_ = static_cast<std::int64_t>(std::ldexp(weights[0], shift));
        for (int d = 1; d <= 3; ++d) unitByDistance_[d] = static_cast<std::int64_t>(std::ldexp(weights[d], shift));
    }
}

std::int64_t RegionGrowing::codeUnits(PressureCode code) const
{
    // Bit 0 stands alone and four two-bit fields follow from bit 1, each holding a distance from 0
    // to 3. Code 5 has bit 0 set and 2 in the first field, so it adds unitSelf_ and
    // unitByDistance_[2], while the other three fields look up entry 0.
    std::int64_t units = (code & 1) ? unitSelf_ : 0;
    for (int shift = 1; shift <= 7; shift += 2) units += unitByDistance_[(code >> shift) & 3];
    return units;
}

bool RegionGrowing::isMember(std::int32_t crown, std::int64_t cell) const
{
    // A crown keeps a pixel in its area even after another crown's mark has replaced its own, so
    // the raster alone can't answer. The mark and the count of lost pixels settle the common cases
    // before the map is searched. The cell must lie inside the raster.
    if (OBSAZENO[static_cast<std::size_t>(cell)] == VSECHNYSTROMY[static_cast<std::size_t>(crown)].mark()) return true;
    if (states_[static_cast<std::size_t>(crown)].lostPixels == 0) return false;
    const auto it = lost_.find(cell);
    return it != lost_.end() && std::find(it->second.begin(), it->second.end(), crown) != it->second.end();
}

void RegionGrowing::markLost(std::int64_t cell, std::int32_t crown)
{
    // A cell that changes hands more than once lists several former owners, and each of them still
    // counts it as a member.
    lost_[cell].push_back(crown);
    ++states_[static_cast<std::size_t>(crown)].lostPixels;
}

void RegionGrowing::plant(const TMAXIMUM* list, std::int32_t count, const Paint& paint)
{
    // A new planting starts from an empty raster and empty tables, so an object can be planted
    // again. Seeds need at least one cell on each side, since the cross is written without a
    // bounds test.
    OBSAZENO.assign(static_cast<std::size_t>(grid_.NX) * static_cast<std::size_t>(grid_.NY), 0);
    // Set again after assign, which may move the storage; the pressure and edge functions read the
    // marks through grid_.
    grid_.OBSAZENO = OBSAZENO.data();
    VSECHNYSTROMY.assign(static_cast<std::size_t>(count), TKORUNA{});
    states_.assign(static_cast<std::size_t>(count), CrownState{});
    lost_.clear();
    HOTOVESTROMY.clear();

    for (std::int32_t i = 0; i < count; ++i) {
        TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(i)];
        CrownState& state = states_[static_cast<std::size_t>(i)];
        const TIMBOD seed{list[i].X, list[i].Y};
        // IDs count from 1, so a crown's index is its mark less CROWN_MARK_OFFSET less 1, the
        // conversion used wherever a mark is read back.
        crown.ID = i + 1;
        crown.SEED = seed;
        // Seed, east, west, south, north.
        crown.PLOCHA = {seed, {seed.X + 1, seed.Y}, {seed.X - 1, seed.Y}, {seed.X, seed.Y + 1}, {seed.X, seed.Y - 1}};
        crown.POCETPLOCHA = 5;
        crown.VELIKOSTPLOCHY = VYPOCETPLOCHY(crown, parameters_.PIXELSIZE);
        crown.EXCENTRICITA = VYPOCETEXCENTRICITY(crown);
        for (const TIMBOD& p : crown.PLOCHA) {
            const std::int64_t cell = grid_.index(p.X, p.Y);
            std::int32_t& mark = OBSAZENO[static_cast<std::size_t>(cell)];
            // Where crosses overlap the later crown's mark replaces the earlier one.
            if (mark > 0) markLost(cell, mark - CROWN_MARK_OFFSET - 1);
            mark = crown.mark();
        }
        URCENIVOLNYCHHRAN(crown, grid_);
        // The sides must stand in the same order as the heights in VYSKYNAHRANE, because positions
        // found in one list are used as indices into the other. A cross has 12 of them, three on
        // each arm, and they touch 8 different outer cells: four straight ahead of the arms and
        // four diagonal ones shared by two arms.
        for (const TIMBOD& p : crown.PLOCHA) {
            for (int side = 0; side < 4; ++side) {
                const std::int32_t nx = p.X + SIDE_DX[side];
                const std::int32_t ny = p.Y + SIDE_DY[side];
                if (BODJEVKORUNE(nx, ny, crown)) continue;
                // Cell indices are held in 32 bits here, so the raster must have fewer than 2^31
                // cells.
                state.sides.push_back({static_cast<std::int32_t>(grid_.index(p.X, p.Y)), candidateOuter(nx, ny),
                                       static_cast<std::uint8_t>(side)});
            }
        }
        state.minX = seed.X - 1;
        state.maxX = seed.X + 1;
        state.minY = seed.Y - 1;
        state.maxY = seed.Y + 1;
        // Filled in the order of PLOCHA, which begins with the seed. VYSKY[0] is therefore the
        // seed height, on which grow and the stopping test depend.
        crown.VYSKY.clear();
        for (const TIMBOD& p : crown.PLOCHA) {
            crown.VYSKY.push_back(grid_.OBR2[grid_.index(p.X, p.Y)]);
            state.sumHeights += crown.VYSKY.back();
            state.sumDX += p.X - seed.X;
            state.sumDY += p.Y - seed.Y;
        }
        VYPOCETVYSEK(crown);
        paint(crown, 0, 200, 0);
    }
    // The pressure only once every cross is marked.
    for (std::int32_t i = 0; i < count; ++i) {
        TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(i)];
        CrownState& state = states_[static_cast<std::size_t>(i)];
        URCITLAKOKOLI(crown, grid_, parameters_);
        state.pressureNow = crown.TLAKOKOLI;
        state.pressureStale = false;
        state.pressureUnits = 0;
        // Summed as integers from the same codes that markAndUpdatePressure later adds and
        // subtracts.
        if (unitsExact_) {
            for (const TIMBOD& p : crown.PLOCHA)
                state.pressureUnits += codeUnits(pressureCode(grid_, p.X, p.Y, crown.mark()));
        }
    }
    // The starting energy is what the first step measures its change against. A crown that
    // finishes without growing is painted with the zero change set here.
    for (TKORUNA& crown : VSECHNYSTROMY) {
        VYPOCETENERGIE(crown, parameters_);
        crown.ZMENAENERGIE = 0.0f;
    }
}

float RegionGrowing::currentPressure(std::int32_t k)
{
    CrownState& state = states_[static_cast<std::size_t>(k)];
    // Up to 2^24 units the single-precision sum would be exact in whatever order it was added, so
    // the count gives the same value at once: 12 units of 0.25 are 3.0.
    if (unitsExact_ && state.pressureUnits <= EXACT_UNITS_LIMIT)
        return static_cast<float>(static_cast<double>(state.pressureUnits) * unitScale_);
    // Beyond that limit, or with weights that have no unit form, rounding depends on the order of
    // addition. The sum is then rebuilt over the pixels in the order they joined, but only if a
    // code has changed since the last time.
    if (state.pressureStale) {
        const TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
        float total = 0.0f;
        for (const TIMBOD& p : crown.PLOCHA)
            total = addPressureTerms(total, pressureCode(grid_, p.X, p.Y, crown.mark()), parameters_);
        state.pressureNow = total;
        state.pressureStale = false;
    }
    return state.pressureNow;
}

void RegionGrowing::gatherCandidates(std::int32_t k)
{
    // Turns the list of free sides into a list of distinct outer cells, each with its former mark
    // and the positions of the sides that would close if it joined. Using the raster itself as the
    // lookup table spares a search for duplicates.
    const std::vector<EdgeSide>& sides = states_[static_cast<std::size_t>(k)].sides;
    const std::size_t count = sides.size();
    candidates_.clear();
    // While gathering, a candidate's cell in the occupancy raster holds minus
    // its number (marks are never negative); the marks are put back at the end.
    std::int32_t* marks = OBSAZENO.data();
    const auto offer = [&](std::size_t position) {
        const std::int32_t outer = sides[position].outer;
        // A side on the border of the growth area has no cell to offer, though it stays in the
        // edge list and counts in the energy.
        if (outer < 0) return;
        std::int32_t& m = marks[outer];
        if (m < 0) {
            Candidate& c = candidates_[static_cast<std::size_t>(-m - 1)];
            // A cell meets one pixel along one side only, so its positions come from different
            // pixels and rise from entry to entry. exactEdgeSum and accept need them rising. Four
            // is the most a cell can have.
            c.removed[c.removedCount++] = static_cast<std::int32_t>(position);
        } else {
            candidates_.push_back({outer, m, 1, {static_cast<std::int32_t>(position), 0, 0, 0}});
            // Taken after the push, so the first candidate gets -1 and is found again at index 0.
            m = -static_cast<std::int32_t>(candidates_.size());
        }
    };
    // The edges of one pixel stand together, in pixel order, east, west, south,
    // north; the pixel offers its outer neighbours south, north, east, west.
    for (std::size_t begin = 0; begin < count;) {
        std::size_t end = begin + 1;
        while (end < count && sides[end].inner == sides[begin].inner) ++end;
        // This order decides ties: of candidates with equal energy KROKRUSTU takes the one
        // gathered first.
        for (std::size_t i = begin; i < end; ++i)
            if (sides[i].side >= 2) offer(i);
        for (std::size_t i = begin; i < end; ++i)
            if (sides[i].side < 2) offer(i);
        begin = end;
    }
    // Must come before the pressure codes or memberships are read, since they would misread the
    // negative numbers.
    for (const Candidate& c : candidates_) marks[c.cell] = c.mark;
}

void RegionGrowing::prefetchSurroundings(const CrownState& state) const
{
    // Crowns take turns all over the raster, so the cells a step reads (the
    // candidates, their edges and their pressure probes, up to four cells
    // beyond the crown) are rarely in the cache: ask for all of them at once.
    constexpr std::int32_t reach = 4;
    constexpr std::int32_t lineCells = 16;  // 64-byte lines of 4-byte cells
    // Clamped to the raster, so that no address is formed outside it. The whole method affects
    // speed only, never a result.
    const std::int32_t x0 = std::max(state.minX - reach, 0);
    const std::int32_t x1 = std::min(state.maxX + reach, grid_.NX - 1);
    const std::int32_t y0 = std::max(state.minY - reach, 0);
    const std::int32_t y1 = std::min(state.maxY + reach, grid_.NY - 1);
    for (std::int32_t y = y0; y <= y1; ++y) {
        const std::int64_t row = grid_.index(0, y);
        // Running up to 15 cells past x1 and clamping makes sure the line holding the last cell is
        // asked for. From 0 to 17 the cells are 0, 16 and 17.
        for (std::int32_t x = x0; x <= x1 + lineCells - 1; x += lineCells) {
            const std::int64_t cell = row + std::min(x, x1);
            __builtin_prefetch(grid_.OBR2 + cell);
            __builtin_prefetch(OBSAZENO.data() + cell);
        }
    }
}

std::int32_t RegionGrowing::candidateOuter(std::int32_t nx, std::int32_t ny) const
{
    // Growth never reaches row 0 or column 0; the last row and column are
    // allowed. Outside the raster there is no candidate either.
    if (nx < 1 || ny < 1 || nx >= grid_.NX || ny >= grid_.NY) return -1;
    return static_cast<std::int32_t>(grid_.index(nx, ny));
}

std::vector<TIMBOD> RegionGrowing::SEZNAMSOUSEDU(std::int32_t k)
{
    // Overwrites the shared candidates_, so a call between gathering and accepting a pixel would
    // spoil the step.
    gatherCandidates(k);
    std::vector<TIMBOD> list;
    // With NX = 100, cell 305 is column 5 of row 3.
    for (const Candidate& c : candidates_) list.push_back({c.cell % grid_.NX, c.cell / grid_.NX});
    return list;
}

float RegionGrowing::exactEdgeSum(std::int32_t k, const Candidate& c, const Trial& t) const
{
    const TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
    const float* h = crown.VYSKYNAHRANE.data();
    const std::int32_t count = crown.POCETVOLNYCHHRAN;
    // The sum up to the first closed edge is shared; from there it is summed
    // again in single, in edge order, without the closed edges.
    float sum = prefix_[static_cast<std::size_t>(c.removed[0])];
    // Needs the prefix_ built by the current step. With six edges of which 1 and 3 close, the sum
    // starts as h[0], then adds h[2], h[4] and h[5].
    for (std::int32_t r = 0; r < c.removedCount; ++r) {
        const std::int32_t end = r + 1 < c.removedCount ? c.removed[r + 1] : count;
        for (std::int32_t i = c.removed[r] + 1; i < end; ++i) sum += h[i];
    }
    // Last, as accept appends them, so the rounding is the same as in a sum over the list stored
    // afterwards.
    for (int i = 0; i < t.newEdgeCount; ++i) sum += t.newEdges[i];
    return sum;
}

bool RegionGrowing::KROKRUSTU(std::int32_t k, const Paint& paint)
{
    // One step for crown k: true means that it gained one pixel and can be stepped again, false
    // that it was painted as finished and must leave the queue.
    TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
    const CrownState& state = states_[static_cast<std::size_t>(k)];
    // A full crown has no room for another pixel.
    if (crown.POCETPLOCHA >= CROWN_PIXEL_CAPACITY) {
        finish(k, paint);
        return false;
    }
    prefetchSurroundings(state);
    gatherCandidates(k);
    if (candidates_.empty()) {
        finish(k, paint);
        return false;
    }

    // What every trial shares: the prefix sums of the edge heights in single,
    // their sum and magnitude in double, the five lowest edges (a trial closes
    // at most four), the crown's own pressure, the area.
    const GrowthParameters& p = parameters_;
    const std::int32_t edgeCount = crown.POCETVOLNYCHHRAN;
    const float* h = crown.VYSKYNAHRANE.data();
    prefix_.resize(static_cast<std::size_t>(edgeCount) + 1);
    prefix_[0] = 0.0f;
    double sumDouble = 0.0;
    double absDouble = 0.0;
    bool bounded = true;
    std::pair<float, std::int32_t> lowest[5];
    int lowestCount = 0;
    for (std::int32_t i = 0; i < edgeCount; ++i) {
        const float v = h[i];
        prefix_[static_cast<std::size_t>(i) + 1] = prefix_[static_cast<std::size_t>(i)] + v;
        sumDouble += static_cast<double>(v);
        absDouble += std::fabs(static_cast<double>(v));
        if (!(std::fabs(v) < BOUNDED_HEIGHT)) bounded = false;
        // Insertion into a short sorted list; only a strictly higher entry moves back, so equal
        // heights keep their edge order. Heights 5, 3, 4 end up as 3, 4, 5.
        if (lowestCount < 5 || v < lowest[4].first) {
            int at = lowestCount < 5 ? lowestCount++ : 4;
            while (at > 0 && lowest[at - 1].first > v) {
                lowest[at] = lowest[at - 1];
                --at;
            }
            lowest[at] = {v, i};
        }
    }
    const float pressureNow = currentPressure(k);
    const std::int32_t mark = crown.mark();
    const std::int32_t n = crown.POCETPLOCHA + 1;
    // The same for every trial, since each adds exactly one pixel: a crown of 5 pixels of size 0.5
    // is tried at 6 * 0.5 * 0.5 = 1.5.
    const float area = static_cast<float>(n) * p.PIXELSIZE * p.PIXELSIZE;
    const double roundness = checkedDivide(p.CKULAT, static_cast<double>(area), "the crown energy");
    const double penalty = 666.0 * p.UCOJEMOC;
    const std::int32_t NX = grid_.NX;
    const std::int32_t* marks = OBSAZENO.data();
    const float* heights = grid_.OBR2;

    // Every trial in gathering order: what its pixel changes, and its energy
    // in double with a bound of the distance to the single-precision energy
    // (six roundings of the energy sum, the recursive single sum of the edge
    // heights, and the double estimate of that sum).
    const std::size_t count = candidates_.size();
    trials_.resize(count);
    double bestUpper = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < count; ++i) {
        const Candidate& c = candidates_[i];
        Trial& t = trials_[i];
        const std::int32_t x = c.cell % NX;
        const std::int32_t y = c.cell / NX;
        const float hq = checkedHeight(heights[c.cell], "the height of a crown pixel");
        if (!(std::fabs(hq) < BOUNDED_HEIGHT)) bounded = false;

        // The new pixel's own free edges, east, west, south, north; they come last.
        const std::int64_t neighbour[4] = {c.cell + 1, c.cell - 1, c.cell + static_cast<std::int64_t>(NX),
                                           c.cell - static_cast<std::int64_t>(NX)};
        // West and north need no test, because candidateOuter keeps candidates out of column 0 and
        // row 0.
        const bool inside[4] = {x + 1 < NX, true, y + 1 < grid_.NY, true};
        t.newEdgeCount = 0;
        double sum = sumDouble;
        double magnitude = absDouble;
        for (int side = 0; side < 4; ++side) {
            // At the raster's east or south border there is no neighbour, so the pixel's own
            // height stands on both sides of the edge.
            float outer = hq;
            if (inside[side]) {
                const std::int64_t cell = neighbour[side];
                // A side towards the crown's own pixel is no free edge. The slower membership
                // search is made only for a crown that has lost pixels.
                if (marks[cell] == mark || (state.lostPixels > 0 && isMember(k, cell))) continue;
                outer = heights[cell];
            }
            const float e = checkedHeight(edgeHeight(hq, outer), "the height of a crown edge");
            t.newEdges[t.newEdgeCount++] = e;
            sum += static_cast<double>(e);
            magnitude += std::fabs(static_cast<double>(e));
            if (!(std::fabs(e) < BOUNDED_HEIGHT)) bounded = false;
        }
        // A pixel that closes one edge and opens three takes a crown of 12 edges to 14.
        t.edgeCount = edgeCount - c.removedCount + t.newEdgeCount;
        for (std::int32_t r = 0; r < c.removedCount; ++r) sum -= static_cast<double>(h[c.removed[r]]);

        float minimum = HEIGHT_MINIMUM_START;
        // The list is sorted, so the first entry that this trial doesn't close is the lowest of
        // the old edges, and the search ends there.
        for (int l = 0; l < lowestCount; ++l) {
            const std::int32_t position = lowest[l].second;
            if (std::find(c.removed, c.removed + c.removedCount, position) != c.removed + c.removedCount) continue;
            if (lowest[l].first < minimum) minimum = lowest[l].first;
            break;
        }
        for (int e = 0; e < t.newEdgeCount; ++e)
            if (t.newEdges[e] < minimum) minimum = t.newEdges[e];
        t.minEdge = minimum;

        // The offsets from the seed are summed with their signs, so pixels on opposite sides
        // cancel: after the cross the sums are 0, a pixel at (2, 0) gives 2, and one at (-2, 0)
        // after it gives 0 again.
        const std::int64_t dx = state.sumDX + (x - crown.SEED.X);
        const std::int64_t dy = state.sumDY + (y - crown.SEED.Y);
        t.eccentricity =
            static_cast<float>(static_cast<double>(dx < 0 ? -dx : dx) + static_cast<double>(dy < 0 ? -dy : dy));
        t.pressure = addPressureTerms(pressureNow, pressureCode(grid_, x, y, mark), p);
        // One height out of range turns the filter off for the whole step, including trials
        // already bounded, because the later loop tests bounded again.
        if (!bounded) continue;

        const double edges = static_cast<double>(t.edgeCount);
        const double terms[6] = {edges * p.CDELKA,
                                 edges * roundness,
                                 static_cast<double>(t.eccentricity) * p.CEXCEN,
                                 sum / edges * p.CVYSKA,
                                 static_cast<double>(t.minEdge) < p.UMINHEIGHT ? penalty : 0.0,
                                 static_cast<double>(t.pressure) * p.COKOLI};
        // The rounding of the mean grows with the number of edges and the sum of their absolute
        // heights. 2^-24 stands for one rounding in single and 2^-52 covers the double estimate.
        const double meanSlack = std::fabs(p.CVYSKA) * magnitude / edges *
                                 (edges * 0x1p-24 + static_cast<double>(edgeCount + 16) * 0x1p-52);
        double estimate = 0.0;
        double size = meanSlack;
        for (double term : terms) {
            estimate += term;
            size += std::fabs(term);
        }
        // The added constant keeps the margin above zero even when every term is zero.
        const double slack = 1.02 * (6.0 * 0x1p-24 * size + meanSlack) + 1e-37;
        t.lower = estimate - slack;
        // With estimates 10 and 13 and a slack of 1 each, bestUpper is 11 and the second trial's
        // lower bound 12, so the second can't win.
        bestUpper = std::min(bestUpper, estimate + slack);
    }

    // Exact energies of the trials that can still win; the earliest of the
    // lowest energy wins (strictly lower replaces).
    std::int32_t best = -1;
    float bestEnergy = 0.0f;
    float bestChange = 0.0f;
    float bestMean = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        Trial& t = trials_[i];
        // Only a bound strictly above bestUpper is dropped, so possible ties are still computed in
        // full. The trial that set bestUpper passes its own test, which leaves at least one to
        // choose from.
        if (bounded && t.lower > bestUpper) continue;
        const float sum = exactEdgeSum(k, candidates_[i], t);
        const float mean = finite(sum / static_cast<float>(t.edgeCount), "the mean edge height");
        // Called for the check inside it alone; the value is not used here.
        if (!bounded) meanHeightWith(k, heights[candidates_[i].cell]);
        const float energy = crownEnergy(t.edgeCount, area, t.eccentricity, mean, t.minEdge, t.pressure, p);
        const float change = finite(energy - crown.ENERGIE, "the change of the crown energy");
        if (best < 0 || energy < bestEnergy) {
            best = static_cast<std::int32_t>(i);
            bestEnergy = energy;
            bestChange = change;
            bestMean = mean;
        }
    }

    // Decided before anything is stored, so a crown that stops keeps the energy, change and edge
    // values of its last accepted pixel, and finish paints from those.
    if (stopsGrowth(bestEnergy, bestChange, crown.VYSKY[0], p)) {
        finish(k, paint);
        return false;
    }
    crown.ZMENAENERGIE = bestChange;
    crown.ENERGIE = bestEnergy;
    crown.PRVYSKANAHRANE = bestMean;
    crown.VELIKOSTPLOCHY = area;
    accept(k, candidates_[static_cast<std::size_t>(best)], trials_[static_cast<std::size_t>(best)]);
    return true;
}

float RegionGrowing::meanHeightWith(std::int32_t k, float h) const
{
    const TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
    // The divisor counts the new pixel in advance, so this must be called before the pixel enters
    // POCETPLOCHA and sumHeights.
    return finite((states_[static_cast<std::size_t>(k)].sumHeights + h) / static_cast<float>(crown.POCETPLOCHA + 1),
                  "the mean crown height");
}

void RegionGrowing::accept(std::int32_t k, const Candidate& c, const Trial& t)
{
    TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
    CrownState& state = states_[static_cast<std::size_t>(k)];
    const std::int32_t x = c.cell % grid_.NX;
    const std::int32_t y = c.cell / grid_.NX;
    const float h = grid_.OBR2[c.cell];

    // First, while the count and the sum of heights still leave the new pixel out.
    crown.PRUMERNAVYSKA = meanHeightWith(k, h);
    crown.PLOCHA.push_back({x, y});
    crown.VYSKY.push_back(h);
    crown.POCETPLOCHA += 1;
    crown.EXCENTRICITA = t.eccentricity;
    crown.MINVYSKANAHRANE = t.minEdge;
    if (h < crown.MINIMALNIVYSKA) crown.MINIMALNIVYSKA = h;
    crown.TLAKOKOLI = t.pressure;
    state.minX = std::min(state.minX, x);
    state.maxX = std::max(state.maxX, x);
    state.minY = std::min(state.minY, y);
    state.maxY = std::max(state.maxY, y);
    state.sumDX += x - crown.SEED.X;
    state.sumDY += y - crown.SEED.Y;
    state.sumHeights += h;

    // The closed edges leave the list; the new pixel's edges come last.
    std::size_t write = static_cast<std::size_t>(c.removed[0]);
    std::int32_t r = 0;
    // Closes the gaps in both lists together, so an index still means the same edge in each.
    // Removing 1 and 3 from six entries leaves the old 0, 2, 4 and 5 in that order, which keeps
    // the sides of one pixel side by side for gatherCandidates.
    for (std::size_t read = write; read < state.sides.size(); ++read) {
        if (r < c.removedCount && static_cast<std::size_t>(c.removed[r]) == read) {
            ++r;
            continue;
        }
        state.sides[write] = state.sides[read];
        crown.VYSKYNAHRANE[write] = crown.VYSKYNAHRANE[read];
        ++write;
    }
    state.sides.resize(write);
    crown.VYSKYNAHRANE.resize(write);
    for (int side = 0; side < 4; ++side) {
        const std::int32_t nx = x + SIDE_DX[side];
        const std::int32_t ny = y + SIDE_DY[side];
        // The same sides are passed over, in the same order, as when the trial collected newEdges,
        // so the sides added here pair with the heights appended below. Only the upper bounds are
        // tested because a candidate has x and y of at least 1.
        if (nx < grid_.NX && ny < grid_.NY && isMember(k, grid_.index(nx, ny))) continue;
        state.sides.push_back({c.cell, candidateOuter(nx, ny), static_cast<std::uint8_t>(side)});
    }
    crown.VYSKYNAHRANE.insert(crown.VYSKYNAHRANE.end(), t.newEdges, t.newEdges + t.newEdgeCount);
    crown.POCETVOLNYCHHRAN = static_cast<std::int32_t>(crown.VYSKYNAHRANE.size());

    // A free pixel that becomes the crown's own changes none of its pressure
    // terms, so the trial's pressure is the crown's pressure from now on.
    const bool takenOver = c.mark > 0;
    // Set before the mark is written, so that a stale flag raised by the update is kept and not
    // lost.
    state.pressureNow = t.pressure;
    markAndUpdatePressure(k, c.cell);
    // The trial's sum was taken while the cell still bore another crown's mark, so the next sum in
    // single is built anew.
    if (takenOver) state.pressureStale = true;
}

void RegionGrowing::markAndUpdatePressure(std::int32_t k, std::int64_t cell)
{
    const std::int32_t x = static_cast<std::int32_t>(cell % grid_.NX);
    const std::int32_t y = static_cast<std::int32_t>(cell / grid_.NX);
    // The pixels whose terms can see this cell: itself and three along each axis.
    std::int64_t around[13];
    int aroundCount = 0;
    around[aroundCount++] = cell;
    // At most 1 + 4 * 3 = 13 cells, fewer near the raster's border.
    for (std::int32_t d = 1; d <= 3; ++d) {
        if (x + d < grid_.NX) around[aroundCount++] = cell + d;
        if (x - d >= 0) around[aroundCount++] = cell - d;
        if (y + d < grid_.NY) around[aroundCount++] = cell + static_cast<std::int64_t>(d) * grid_.NX;
        if (y - d >= 0) around[aroundCount++] = cell - static_cast<std::int64_t>(d) * grid_.NX;
    }
    // Lists each nearby pixel once for its present owner and once for every former owner, because
    // all of them still count its pressure.
    const auto collect = [&](std::vector<Listing>& out) {
        out.clear();
        for (int i = 0; i < aroundCount; ++i) {
            const std::int64_t r = around[i];
            const std::int32_t rx = static_cast<std::int32_t>(r % grid_.NX);
            const std::int32_t ry = static_cast<std::int32_t>(r / grid_.NX);
            const std::int32_t mark = OBSAZENO[static_cast<std::size_t>(r)];
            if (mark > 0) out.push_back({mark - CROWN_MARK_OFFSET - 1, r, pressureCode(grid_, rx, ry, mark)});
            if (lost_.empty()) continue;
            const auto it = lost_.find(r);
            if (it == lost_.end()) continue;
            for (std::int32_t crown : it->second)
                out.push_back({crown, r, pressureCode(grid_, rx, ry, VSECHNYSTROMY[static_cast<std::size_t>(crown)].mark())});
        }
    };
    // Has to run under the old mark; the second call, after the change, gives the codes to compare
    // with.
    collect(before_);
    std::int32_t& mark = OBSAZENO[static_cast<std::size_t>(cell)];
    // The former owner is recorded before its mark is overwritten, so its pixel appears in both
    // listings.
    if (mark > 0) markLost(cell, mark - CROWN_MARK_OFFSET - 1);
    mark = VSECHNYSTROMY[static_cast<std::size_t>(k)].mark();
    collect(after_);

    // Taking off all old codes and adding all new ones leaves unaffected pixels unchanged. The new
    // pixel of crown k is only in the second listing, so its units come in here.
    for (const Listing& l : before_) {
        states_[static_cast<std::size_t>(l.crown)].pressureUnits -= codeUnits(l.code);
    }
    for (const Listing& l : after_) {
        CrownState& state = states_[static_cast<std::size_t>(l.crown)];
        state.pressureUnits += codeUnits(l.code);
        // It has no earlier code to compare, and its terms are already in pressureNow from the
        // trial.
        if (l.crown == k && l.cell == cell) continue;  // the new pixel itself
        for (const Listing& b : before_) {
            if (b.crown == l.crown && b.cell == l.cell) {
                // The integer count is already right; the flag concerns only the sum in single.
                if (b.code != l.code) state.pressureStale = true;
                break;
            }
        }
    }
}

void RegionGrowing::finish(std::int32_t k, const Paint& paint)
{
    const TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
    // The colour shows the crown's state as red for the lowest edge, green for the last energy
    // change and blue for the eccentricity.
    paint(crown, colourByte(crown.MINVYSKANAHRANE), colourByte(crown.ZMENAENERGIE), colourByte(crown.EXCENTRICITA));
}

void RegionGrowing::grow(const Paint& paint, const Progress& progress)
{
    struct Entry {
        float priority;
        std::int32_t crown;
    };
    // Highest seed height per area first; of equal ones the lowest crown index.
    const auto below = [](const Entry& a, const Entry& b) {
        // The comparison is "comes later", as std::priority_queue puts the greatest element on
        // top. The index makes the order of equal priorities fixed, so a run can be repeated with
        // the same result.
        return a.priority < b.priority || (a.priority == b.priority && a.crown > b.crown);
    };
    const auto priority = [this](std::int32_t k) {
        const TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
        // The value falls as a crown of positive height gains area, so crowns take turns: 20 over
        // area 5 is 4, over area 6 it is 3.33, and a crown with 18 over 5 = 3.6 then goes first.
        return checked(checkedDivide(crown.VYSKY[0], crown.VELIKOSTPLOCHY, "the growth priority"), "the growth priority");
    };
    std::priority_queue<Entry, std::vector<Entry>, decltype(below)> active(below);
    const std::int32_t total = static_cast<std::int32_t>(VSECHNYSTROMY.size());
    for (std::int32_t k = 0; k < total; ++k) active.push({priority(k), k});
    HOTOVESTROMY.clear();
    std::int64_t steps = 0;
    // Ends because each step either retires a crown or adds a pixel, and the pixels of a crown are
    // limited by CROWN_PIXEL_CAPACITY.
    while (!active.empty()) {
        const std::int32_t k = active.top().crown;
        active.pop();
        const bool grew = KROKRUSTU(k, paint);
        if (grew) {
            // Pushed again with a new priority, since its area has changed; a crown is in the
            // queue at most once.
            active.push({priority(k), k});
        } else {
            HOTOVESTROMY.push_back(k);
        }
        ++steps;
        // Reports each finished crown, and every 4096 steps in between so that long growth without
        // a finish still shows life. An empty progress is allowed.
        if (progress && (!grew || steps % 4096 == 0)) progress(static_cast<std::int32_t>(HOTOVESTROMY.size()), total);
    }
}

}  // namespace forest::crowngrow
