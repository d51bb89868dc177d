#include "core/growth.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <queue>

#include "core/numeric.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace forest {

namespace {

// East, west, south, north: the order of the free edges of one pixel.
constexpr int SIDE_DX[4] = {1, -1, 0, 0};
constexpr int SIDE_DY[4] = {0, 0, 1, -1};

// A total of at most 2^24 units of a dyadic weight is exact in single.
constexpr std::int64_t EXACT_UNITS_LIMIT = std::int64_t{1} << 24;

// The smallest shift that makes w * 2^shift a whole number, or -1.
int dyadicShift(double w)
{
    if (!std::isfinite(w) || !(w >= 0.0)) return -1;
    for (int shift = 0; shift <= 40; ++shift) {
        const double scaled = std::ldexp(w, shift);
        if (scaled > std::ldexp(1.0, 40)) return -1;
        if (scaled == std::floor(scaled)) return shift;
    }
    return -1;
}

// Changed marks a crown keeps until its next step; beyond that it looks at
// all its candidates again.
constexpr std::size_t CHANGED_CELLS_KEPT = 24;

// A candidate's offset from the seed as one number, for look-ups.
std::uint32_t packedOffset(std::int32_t dx, std::int32_t dy)
{
    return static_cast<std::uint32_t>(static_cast<std::uint16_t>(dx)) |
           (static_cast<std::uint32_t>(static_cast<std::uint16_t>(dy)) << 16);
}

constexpr std::uint32_t NO_OFFSET = 0x80008000u;

// Values of a candidate's lowKey: up to four closed edges below the minimum
// height, and whether a new one is.
constexpr int LOW_KEYS = 10;

// The next float above a magnitude (0 or more), as nextafter towards +inf;
// infinity and NaN stay.
float nextUp(float v)
{
    if (!std::isfinite(v)) return v;
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) + 1u);
}

// Whether marks[0..last] (last at most 8) hold a mark that is neither 0 nor
// own; four marks compared at once where the processor can. The reads go no
// further than four marks past a stretch of four or more (room the caller
// checks), so they touch hardly a cache line the marks do not.
bool anyOtherMark(const std::int32_t* marks, std::int32_t last, std::int32_t own, bool roomForEight)
{
    std::int32_t i = 0;
#if defined(__SSE2__)
    if (last >= 3 && roomForEight) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i mine = _mm_set1_epi32(own);
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(marks));
        // Four bits a mark, set where the mark is 0 or own.
        std::uint32_t quiet = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi32(low, zero), _mm_cmpeq_epi32(low, mine))));
        if (last >= 4) {
            const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(marks + 4));
            quiet |= static_cast<std::uint32_t>(_mm_movemask_epi8(
                         _mm_or_si128(_mm_cmpeq_epi32(high, zero), _mm_cmpeq_epi32(high, mine))))
                     << 16;
        } else {
            quiet |= 0xFFFF0000u;
        }
        const std::uint32_t wanted = last >= 7 ? 0xFFFFFFFFu : (std::uint32_t{1} << (4 * (last + 1))) - 1u;
        if ((~quiet & wanted) != 0) return true;
        i = 8;
    }
#endif
    for (; i <= last; ++i)
        if (marks[i] != 0 && marks[i] != own) return true;
    return false;
}

// The distance of the energy estimate in double to the single-precision
// energy: twelve roundings of 2^-24 of the terms' sizes, with a margin of 2 %
// that also covers the roundings of the estimate itself in double.
constexpr double ESTIMATE_SLACK = 1.02 * 12.0 * 0x1p-24;

// Heights beyond this make the energy bounds unsafe; such steps evaluate every
// trial in full.
constexpr float BOUNDED_HEIGHT = 1.0e30f;

}  // namespace

RegionGrowing::RegionGrowing(std::int32_t NX, std::int32_t NY, const float* OBR2, const GrowthParameters& parameters)
    : parameters_(parameters)
{
    grid_.NX = NX;
    grid_.NY = NY;
    grid_.OBR2 = OBR2;

    const double weights[4] = {(parameters.UCOJEMOC * parameters.UCOJEMOC) * parameters.UCOJEMOC, parameters.UTLAK3,
                               parameters.UTLAK2, parameters.UTLAK1};
    int shift = 0;
    unitsExact_ = true;
    for (double w : weights) {
        const int s = dyadicShift(w);
        if (s < 0) unitsExact_ = false;
        shift = std::max(shift, s);
    }
    if (unitsExact_) {
        for (double w : weights)
            if (std::ldexp(w, shift) > std::ldexp(1.0, 40)) unitsExact_ = false;
    }
    if (unitsExact_) {
        unitScale_ = std::ldexp(1.0, -shift);
        unitSelf_ = static_cast<std::int64_t>(std::ldexp(weights[0], shift));
        for (int d = 1; d <= 3; ++d) unitByDistance_[d] = static_cast<std::int64_t>(std::ldexp(weights[d], shift));
    }
    for (std::uint32_t code = 0; code < PRESSURE_CODES; ++code) {
        std::int64_t units = (code & 1) ? unitSelf_ : 0;
        for (int s = 1; s <= 7; s += 2) units += unitByDistance_[(code >> s) & 3];
        unitsOfCode_[code] = units;
        // The terms' sum and sizes in double, for the energy bounds.
        const double byDistance[4] = {0.0, parameters.UTLAK3, parameters.UTLAK2, parameters.UTLAK1};
        double weight = (code & 1) ? weights[0] : 0.0;
        double size = std::fabs(weight);
        for (int s = 1; s <= 7; s += 2) {
            weight += byDistance[(code >> s) & 3];
            size += std::fabs(byDistance[(code >> s) & 3]);
        }
        weightOfCode_[code] = weight;
        sizeOfCode_[code] = size;
        termOfCode_[code] = weight * parameters.COKOLI;
        slackOfCode_[code] = ESTIMATE_SLACK * std::fabs(parameters.COKOLI) * size;
        slackOfCodeMost_ = std::max(slackOfCodeMost_, slackOfCode_[code]);
    }
}

std::int64_t RegionGrowing::codeUnits(PressureCode code) const
{
    return unitsOfCode_[code];
}

PressureCode RegionGrowing::codeAt(std::int32_t x, std::int32_t y, std::int32_t ownMark) const
{
    return pressureCodeOf(OBSAZENO.data(), grid_.NX, grid_.NY, x, y, ownMark);
}

bool RegionGrowing::isMember(std::int32_t crown, std::int64_t cell) const
{
    if (OBSAZENO[static_cast<std::size_t>(cell)] == VSECHNYSTROMY[static_cast<std::size_t>(crown)].mark()) return true;
    if (states_[static_cast<std::size_t>(crown)].lostPixels == 0) return false;
    const auto it = lost_.find(cell);
    return it != lost_.end() && std::find(it->second.begin(), it->second.end(), crown) != it->second.end();
}

void RegionGrowing::markLost(std::int64_t cell, std::int32_t crown)
{
    lost_[cell].push_back(crown);
    lostCell_[static_cast<std::size_t>(cell)] = 1;
    lostRow_[static_cast<std::size_t>(cell / grid_.NX)] = 1;
    ++states_[static_cast<std::size_t>(crown)].lostPixels;
}

std::int32_t RegionGrowing::candidateOuter(std::int32_t nx, std::int32_t ny) const
{
    // Growth never reaches row 0 or column 0; the last row and column are
    // allowed. Outside the raster there is no candidate either.
    return inWindow(nx, ny) ? static_cast<std::int32_t>(grid_.index(nx, ny)) : -1;
}

void RegionGrowing::setNewEdges(Candidate& c) const
{
    c.newSum = 0.0;
    c.newMagnitude = 0.0;
    c.newMin = HEIGHT_MINIMUM_START;
    c.newCount = 0;
    for (int side = 0; side < 4; ++side) {
        if (!(c.newSides & (1u << side))) continue;
        ++c.newCount;
        const float e = c.newEdges[side];
        c.newSum += static_cast<double>(e);
        c.newMagnitude += std::fabs(static_cast<double>(e));
        if (e < c.newMin) c.newMin = e;
    }
    c.ownLow = static_cast<double>(c.newMin) < parameters_.UMINHEIGHT;
}

RegionGrowing::Candidate RegionGrowing::makeCandidate(std::int32_t k, std::int32_t cell) const
{
    const TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
    const std::int32_t x = cell % grid_.NX;
    const std::int32_t y = cell / grid_.NX;
    Candidate c{};
    c.cell = cell;
    c.dx = x - crown.SEED.X;
    c.dy = y - crown.SEED.Y;
    c.height = grid_.OBR2[cell];
    c.bounded = std::fabs(c.height) < BOUNDED_HEIGHT;
    const auto flawOf = [](float v) -> std::uint8_t { return std::isnan(v) ? 1 : (std::isinf(v) ? 2 : 0); };
    c.flaw = flawOf(c.height);
    c.removedSum = 0.0;
    for (int side = 0; side < 4; ++side) {
        const std::int32_t nx = x + SIDE_DX[side];
        const std::int32_t ny = y + SIDE_DY[side];
        const bool inside = nx < grid_.NX && ny < grid_.NY;  // x and y are at least 1
        const std::int64_t n = grid_.index(nx, ny);
        if (inside && isMember(k, n)) {
            // The crown's edge from that pixel closes.
            ++c.removedCount;
            const float closed = edgeHeight(grid_.OBR2[n], c.height);
            c.removedSum += static_cast<double>(closed);
            if (static_cast<double>(closed) < parameters_.UMINHEIGHT) ++c.removedLow;
            continue;
        }
        const float e = edgeHeight(c.height, inside ? grid_.OBR2[n] : c.height);
        c.newEdges[side] = e;
        c.newSides = static_cast<std::uint8_t>(c.newSides | (1u << side));
        if (c.flaw == 0) c.flaw = flawOf(e);
        if (!(std::fabs(e) < BOUNDED_HEIGHT)) c.bounded = false;
    }
    setNewEdges(c);
    c.code = codeAt(x, y, crown.mark());
    return c;
}

void RegionGrowing::plant(const TMAXIMUM* list, std::int32_t count, const Paint& paint)
{
    OBSAZENO.assign(static_cast<std::size_t>(grid_.NX) * static_cast<std::size_t>(grid_.NY), 0);
    grid_.OBSAZENO = OBSAZENO.data();
    // The highest cell in magnitude bounds every edge; infinite when a cell is
    // not a finite number (then no trial is passed over early).
    heightMost_ = 0.0;
    for (std::size_t i = 0; i < OBSAZENO.size(); ++i) {
        const float v = grid_.OBR2[i];
        if (!std::isfinite(v)) {
            heightMost_ = std::numeric_limits<double>::infinity();
            break;
        }
        heightMost_ = std::max(heightMost_, static_cast<double>(std::fabs(v)));
    }
    lostCell_.assign(OBSAZENO.size(), 0);
    lostRow_.assign(static_cast<std::size_t>(grid_.NY), 0);
    VSECHNYSTROMY.assign(static_cast<std::size_t>(count), TKORUNA{});
    states_.assign(static_cast<std::size_t>(count), CrownState{});
    lost_.clear();
    HOTOVESTROMY.clear();

    for (std::int32_t i = 0; i < count; ++i) {
        TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(i)];
        CrownState& state = states_[static_cast<std::size_t>(i)];
        const TIMBOD seed{list[i].X, list[i].Y};
        crown.ID = i + 1;
        crown.SEED = seed;
        // Seed, east, west, south, north.
        crown.PLOCHA = {seed, {seed.X + 1, seed.Y}, {seed.X - 1, seed.Y}, {seed.X, seed.Y + 1}, {seed.X, seed.Y - 1}};
        crown.POCETPLOCHA = 5;
        crown.VELIKOSTPLOCHY = VYPOCETPLOCHY(crown, parameters_.PIXELSIZE);
        crown.EXCENTRICITA = VYPOCETEXCENTRICITY(crown);
        for (const TIMBOD& p : crown.PLOCHA) {
            const std::int64_t cell = grid_.index(p.X, p.Y);
            const std::int32_t mark = OBSAZENO[static_cast<std::size_t>(cell)];
            // Where crosses overlap the later crown's mark replaces the earlier one.
            if (mark > 0) markLost(cell, mark - CROWN_MARK_OFFSET - 1);
            setMark(cell, crown.mark());
        }
        URCENIVOLNYCHHRAN(crown, grid_);
        for (const float v : crown.VYSKYNAHRANE) countEdge(state, v, 1);
        for (const TIMBOD& p : crown.PLOCHA) {
            for (int side = 0; side < 4; ++side) {
                const std::int32_t nx = p.X + SIDE_DX[side];
                const std::int32_t ny = p.Y + SIDE_DY[side];
                if (BODJEVKORUNE(nx, ny, crown)) continue;
                state.sides.push_back({candidateOuter(nx, ny)});
            }
        }
        // The first candidates in gathering order: pixel order, then south,
        // north, east, west. Their pressure terms wait for the first step.
        static constexpr int GATHER_SIDES[4] = {2, 3, 0, 1};
        for (const TIMBOD& p : crown.PLOCHA) {
            for (int side : GATHER_SIDES) {
                const std::int32_t nx = p.X + SIDE_DX[side];
                const std::int32_t ny = p.Y + SIDE_DY[side];
                if (!inWindow(nx, ny) || BODJEVKORUNE(nx, ny, crown)) continue;
                const std::int32_t cell = static_cast<std::int32_t>(grid_.index(nx, ny));
                const bool known = std::any_of(state.hot.begin(), state.hot.end(), [&](const HotCandidate& h) {
                    return state.pool[h.slot].cell == cell;
                });
                if (!known) addCandidate(state, makeCandidate(i, cell));
            }
        }
        state.allChanged = true;
        crown.VYSKY.clear();
        for (const TIMBOD& p : crown.PLOCHA) {
            crown.VYSKY.push_back(grid_.OBR2[grid_.index(p.X, p.Y)]);
            state.sumHeights += crown.VYSKY.back();
            state.sumDX += p.X - seed.X;
            state.sumDY += p.Y - seed.Y;
        }
        VYPOCETVYSEK(crown);
        state.seedHeight = crown.VYSKY[0];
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
        if (unitsExact_) {
            for (const TIMBOD& p : crown.PLOCHA)
                state.pressureUnits += codeUnits(codeAt(p.X, p.Y, crown.mark()));
        }
    }
    for (TKORUNA& crown : VSECHNYSTROMY) {
        VYPOCETENERGIE(crown, parameters_);
        crown.ZMENAENERGIE = 0.0f;
    }
}

float RegionGrowing::currentPressure(std::int32_t k)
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

void RegionGrowing::refreshCodes(std::int32_t k)
{
    CrownState& state = states_[static_cast<std::size_t>(k)];
    const TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
    const std::int32_t mark = crown.mark();
    if (state.allChanged) {
        for (std::size_t i = 0; i < state.hot.size(); ++i) {
            Candidate& c = state.pool[state.hot[i].slot];
            c.code = codeAt(crown.SEED.X + c.dx, crown.SEED.Y + c.dy, mark);
            state.hot[i].code = c.code;
        }
    } else if (!state.changedCells.empty()) {
        TIMBOD changed[CHANGED_CELLS_KEPT];
        std::size_t count = 0;
        for (std::int32_t cell : state.changedCells) changed[count++] = {cell % grid_.NX, cell / grid_.NX};
        // A mark matters to a candidate on its row or column within three cells.
        for (std::size_t j = 0; j < state.hot.size(); ++j) {
            HotCandidate& c = state.hot[j];
            const std::int32_t x = crown.SEED.X + c.dx;
            const std::int32_t y = crown.SEED.Y + c.dy;
            for (std::size_t i = 0; i < count; ++i) {
                if ((changed[i].X == x && std::abs(changed[i].Y - y) <= 3) ||
                    (changed[i].Y == y && std::abs(changed[i].X - x) <= 3)) {
                    c.code = codeAt(x, y, mark);
                    state.pool[c.slot].code = c.code;
                    break;
                }
            }
        }
    }
    state.allChanged = false;
    state.changedCells.clear();
}

void RegionGrowing::noteChange(std::int32_t crown, std::int32_t cell)
{
    CrownState& state = states_[static_cast<std::size_t>(crown)];
    if (state.finished || state.allChanged) return;
    if (!state.changedCells.empty() && state.changedCells.back() == cell) return;
    if (state.changedCells.size() >= CHANGED_CELLS_KEPT) {
        state.allChanged = true;
        state.changedCells.clear();
        return;
    }
    state.changedCells.push_back(cell);
}

std::vector<TIMBOD> RegionGrowing::SEZNAMSOUSEDU(std::int32_t k)
{
    std::vector<TIMBOD> list;
    const CrownState& state = states_[static_cast<std::size_t>(k)];
    for (const HotCandidate& h : state.hot) {
        const Candidate& c = state.pool[h.slot];
        list.push_back({c.cell % grid_.NX, c.cell / grid_.NX});
    }
    return list;
}

// The exact single-precision sum of a trial's edge heights and its running
// minimum from 9999: the crown's edges in order without those towards the
// trial pixel, then the pixel's new edges east, west, south, north.
void RegionGrowing::exactEdges(std::int32_t k, const Candidate& c, float& sum, float& minimum) const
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

// Adds (sign 1) or takes away (sign -1) one free edge of the crown in its
// running figures. Every double operation errs by at most 2^-53 of its result.
void RegionGrowing::countEdge(CrownState& state, float v, int sign) const
{
    const double d = static_cast<double>(v);
    state.edgeSum += sign * d;
    state.edgeSumError += std::fabs(state.edgeSum) * 0x1p-52;
    state.edgeMagnitude += sign * std::fabs(d);
    state.edgeMagnitudeError += std::fabs(state.edgeMagnitude) * 0x1p-52;
    if (d < parameters_.UMINHEIGHT) state.lowEdges += sign;
    if (!(std::fabs(v) < BOUNDED_HEIGHT)) state.unboundedEdges += sign;
}

RegionGrowing::HotCandidate RegionGrowing::hotOf(const Candidate& c, std::uint16_t slot)
{
    HotCandidate h;
    h.slot = slot;
    h.dx = static_cast<std::int16_t>(c.dx);
    h.dy = static_cast<std::int16_t>(c.dy);
    h.countChange = static_cast<std::uint8_t>(c.newCount - c.removedCount + 4);
    h.lowKey = static_cast<std::uint8_t>(2 * c.removedLow + (c.ownLow ? 1 : 0));
    h.code = c.code;
    // Rounded up, so that the bound stays a bound.
    h.newMagnitude = nextUp(static_cast<float>(c.newMagnitude));
    h.sumChange = c.newSum - c.removedSum;
    return h;
}

void RegionGrowing::addCandidate(CrownState& state, const Candidate& c)
{
    std::uint16_t slot;
    if (state.freeSlots.empty()) {
        slot = static_cast<std::uint16_t>(state.pool.size());
        state.pool.push_back(c);
    } else {
        slot = state.freeSlots.back();
        state.freeSlots.pop_back();
        state.pool[slot] = c;
    }
    state.hot.push_back(hotOf(c, slot));
    state.offsets.push_back(packedOffset(c.dx, c.dy));
    if (c.flaw != 0) ++state.flawedCandidates;
    if (!c.bounded) ++state.unboundedCandidates;
}

void RegionGrowing::eraseCandidate(CrownState& state, std::size_t i)
{
    const std::uint16_t slot = state.hot[i].slot;
    if (state.pool[slot].flaw != 0) --state.flawedCandidates;
    if (!state.pool[slot].bounded) --state.unboundedCandidates;
    state.freeSlots.push_back(slot);
    state.hot.erase(state.hot.begin() + static_cast<std::ptrdiff_t>(i));
    state.offsets.erase(state.offsets.begin() + static_cast<std::ptrdiff_t>(i));
}

bool RegionGrowing::KROKRUSTU(std::int32_t k, const Paint& paint)
{
    TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
    CrownState& state = states_[static_cast<std::size_t>(k)];
    // A full crown has no room for another pixel.
    if (crown.POCETPLOCHA >= CROWN_PIXEL_CAPACITY || state.hot.empty()) {
        finish(k, paint);
        return false;
    }
    refreshCodes(k);

    // What every trial shares: the sum and magnitude of the crown's edge
    // heights in double, kept up to date as edges come and go, with bounds of
    // their rounding errors; the crown's own pressure; the area.
    const GrowthParameters& p = parameters_;
    const std::int32_t edgeCount = crown.POCETVOLNYCHHRAN;
    if (state.flawedCandidates > 0) {
        for (const HotCandidate& h : state.hot) {
            const Candidate& c = state.pool[h.slot];
            if (c.flaw == 1) failNotANumber("a height next to a growing crown");
            if (c.flaw != 0) failOverflow("a height next to a growing crown");
        }
    }
    const bool bounded = state.unboundedEdges == 0 && state.unboundedCandidates == 0;
    const double sumDouble = state.edgeSum;
    const double absDouble = state.edgeMagnitude + state.edgeMagnitudeError;
    const float pressureNow = currentPressure(k);
    const bool pressureInUnits = unitsExact_ && state.pressureUnits <= EXACT_UNITS_LIMIT;
    const std::int32_t n = crown.POCETPLOCHA + 1;
    const float area = static_cast<float>(n) * p.PIXELSIZE * p.PIXELSIZE;
    const double roundness = checkedDivide(p.CKULAT, static_cast<double>(area), "the crown energy");
    const double penalty = 666.0 * p.UCOJEMOC;
    // Every edge below the minimum height that a trial keeps, or the start of
    // the running minimum itself, brings the penalty.
    const bool penaltyAlways = static_cast<double>(HEIGHT_MINIMUM_START) < p.UMINHEIGHT;

    // Every trial in gathering order, from what its pixel changes: its energy
    // in double with a bound of the distance to the single-precision energy
    // (six roundings of the energy sum, the recursive single sum of the edge
    // heights, and the errors of the double sums).
    // By the change of the edge count, -4 to 4 (index 0 to 8): the two edge
    // terms, their sizes, the weight of the edge-height sum in the mean term
    // and in the bound of its single-precision sum.
    double edgeTerms[9], edgeTermsSize[9], meanWeight[9], meanSlackWeight[9], sumErrorSlack[9];
    for (int d = 0; d < 9; ++d) {
        const double edges = std::max(static_cast<double>(edgeCount + d - 4), 1.0);  // a crown has over 4 edges
        edgeTerms[d] = edges * p.CDELKA + edges * roundness;
        edgeTermsSize[d] = std::fabs(edges * p.CDELKA) + std::fabs(edges * roundness);
        meanWeight[d] = p.CVYSKA / edges;
        meanSlackWeight[d] = std::fabs(p.CVYSKA) / edges * (edges * 0x1p-24 + 16.0 * 0x1p-52);
        sumErrorSlack[d] = std::fabs(p.CVYSKA) / edges * state.edgeSumError;
    }
    const std::size_t count = state.hot.size();
    trials_.resize(count);
    // The contenders' buffer only grows: no stores beyond those of the pass.
    if (contenders_.size() < count) contenders_.resize(count);
    Contender* contenders = contenders_.data();
    std::size_t contending = 0;
    if (bounded) {
        // The estimate of a trial: base[d] + eccentricity term + weight[d] x
        // (its change of the edge-height sum) + penalty + pressure term of its
        // code; its slack likewise from parts shared by the step. The sizes of
        // the terms bound the roundings of the exact evaluation (six of the
        // energy sum, one of the eccentricity, five of the pressure terms of
        // the new pixel), and the mean term carries the recursive single sum
        // of the edge heights and the errors of the double sums.
        const double pressureNowDouble = static_cast<double>(pressureNow);
        const double sharedPressure = pressureNowDouble * p.COKOLI;
        const double sharedPressureSize = std::fabs(p.COKOLI) * std::fabs(pressureNowDouble);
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
        const double penaltySlack = ESTIMATE_SLACK * std::fabs(penalty);
        // Everything the loop reads in locals: its only stores go to the
        // contenders, which the compiler must otherwise assume to alias them.
        const HotCandidate* hot = state.hot.data();
        const std::int64_t sumDX = state.sumDX;
        const std::int64_t sumDY = state.sumDY;
        // The penalty and its slack by the candidate's low edges: it pays
        // when an edge it keeps or one of its new edges lies below the
        // minimum height.
        double penaltyOfKey[LOW_KEYS], penaltySlackOfKey[LOW_KEYS];
        for (int key = 0; key < LOW_KEYS; ++key) {
            const bool penalised = penaltyAlways || (key & 1) != 0 || state.lowEdges > key / 2;
            penaltyOfKey[key] = penalised ? penalty : 0.0;
            penaltySlackOfKey[key] = penalised ? penaltySlack : 0.0;
        }
        const double eccentricityWeight = p.CEXCEN;
        const double* termOfCode = termOfCode_;
        const double* slackOfCode = slackOfCode_;
        // A bound of every trial's slack, from bounds of its parts: a
        // candidate lies within the crown's pixel count of the seed in city
        // blocks, and no edge is higher than the highest cell. A trial whose
        // estimate lies above the best upper bound so far by more than that
        // cannot win, and its slack is not needed.
        double slackBaseMost = 0.0, slackOfChangeMost = 0.0, slackOfMagnitudeMost = 0.0;
        for (int d = 0; d < 9; ++d) {
            slackBaseMost = std::max(slackBaseMost, slackBase[d]);
            slackOfChangeMost = std::max(slackOfChangeMost, slackOfChange[d]);
            slackOfMagnitudeMost = std::max(slackOfMagnitudeMost, slackOfMagnitude[d]);
        }
        const double eccentricityMost = static_cast<double>((sumDX < 0 ? -sumDX : sumDX) + (sumDY < 0 ? -sumDY : sumDY) +
                                                            crown.POCETPLOCHA + 1);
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
            const double slack = slackBase[d] + eccentricity * eccentricitySlack +
                                 std::fabs(c.sumChange) * slackOfChange[d] +
                                 static_cast<double>(c.newMagnitude) * slackOfMagnitude[d] +
                                 penaltySlackOfKey[c.lowKey] + slackOfCode[c.code];
            const double lower = estimate - slack;
            // A trial whose least energy is above the best upper bound so far
            // cannot win.
            if (lower <= bestUpper) contenders[contending++] = {i, lower};
            bestUpper = std::min(bestUpper, estimate + slack);
        }
        std::size_t kept = 0;
        for (std::size_t j = 0; j < contending; ++j)
            if (!(contenders[j].lower > bestUpper)) contenders[kept++] = contenders[j];
        contending = kept;
    } else {
        for (std::size_t i = 0; i < count; ++i) contenders[contending++] = {i, 0.0};
    }

    // Exact energies of the trials that can still win; the earliest of the
    // lowest energy wins (strictly lower replaces).
    std::int32_t best = -1;
    float bestEnergy = 0.0f;
    float bestChange = 0.0f;
    float bestMean = 0.0f;
    for (std::size_t j = 0; j < contending; ++j) {
        const std::size_t i = contenders[j].index;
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
        if (!bounded) meanHeightWith(k, c.height);
        const float energy = crownEnergy(t.edgeCount, area, t.eccentricity, mean, t.minEdge, t.pressure, p);
        const float change = finite(energy - crown.ENERGIE, "the change of the crown energy");
        if (best < 0 || energy < bestEnergy) {
            best = static_cast<std::int32_t>(i);
            bestEnergy = energy;
            bestChange = change;
            bestMean = mean;
        }
    }

    if (stopsGrowth(bestEnergy, bestChange, state.seedHeight, p)) {
        finish(k, paint);
        return false;
    }
    crown.ZMENAENERGIE = bestChange;
    crown.ENERGIE = bestEnergy;
    crown.PRVYSKANAHRANE = bestMean;
    crown.VELIKOSTPLOCHY = area;
    accept(k, static_cast<std::size_t>(best), trials_[static_cast<std::size_t>(best)]);
    return true;
}

float RegionGrowing::meanHeightWith(std::int32_t k, float h) const
{
    const TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
    return finite((states_[static_cast<std::size_t>(k)].sumHeights + h) / static_cast<float>(crown.POCETPLOCHA + 1),
                  "the mean crown height");
}

void RegionGrowing::accept(std::int32_t k, std::size_t chosen, const Trial& t)
{
    TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
    CrownState& state = states_[static_cast<std::size_t>(k)];
    const Candidate c = state.pool[state.hot[chosen].slot];
    const std::int32_t x = c.cell % grid_.NX;
    const std::int32_t y = c.cell / grid_.NX;
    const float h = c.height;

    crown.PRUMERNAVYSKA = meanHeightWith(k, h);
    crown.PLOCHA.push_back({x, y});
    crown.VYSKY.push_back(h);
    crown.POCETPLOCHA += 1;
    crown.EXCENTRICITA = t.eccentricity;
    crown.MINVYSKANAHRANE = t.minEdge;
    if (h < crown.MINIMALNIVYSKA) crown.MINIMALNIVYSKA = h;
    crown.TLAKOKOLI = t.pressure;
    state.sumDX += c.dx;
    state.sumDY += c.dy;
    state.sumHeights += h;

    // The closed edges leave the list; the new pixel's edges come last.
    // Up to the first closed edge nothing moves.
    EdgeSide* const sides = state.sides.data();
    float* const heights = crown.VYSKYNAHRANE.data();
    const std::size_t edges = state.sides.size();
    std::size_t write = 0;
    while (write < edges && sides[write].outer != c.cell) ++write;
    for (std::size_t read = write; read < edges; ++read) {
        if (sides[read].outer == c.cell) {
            countEdge(state, heights[read], -1);
            continue;
        }
        sides[write] = sides[read];
        heights[write] = heights[read];
        ++write;
    }
    state.sides.resize(write);
    crown.VYSKYNAHRANE.resize(write);
    for (int side = 0; side < 4; ++side) {
        if (!(c.newSides & (1u << side))) continue;
        state.sides.push_back({candidateOuter(x + SIDE_DX[side], y + SIDE_DY[side])});
        crown.VYSKYNAHRANE.push_back(c.newEdges[side]);
        countEdge(state, c.newEdges[side], 1);
    }
    crown.POCETVOLNYCHHRAN = static_cast<std::int32_t>(crown.VYSKYNAHRANE.size());

    // A free pixel that becomes the crown's own changes none of its pressure
    // terms, so the trial's pressure is the crown's pressure from now on.
    const bool takenOver = OBSAZENO[static_cast<std::size_t>(c.cell)] > 0;
    state.pressureNow = t.pressure;
    markAndUpdatePressure(k, c.cell, c.code);
    if (takenOver) {
        state.pressureStale = true;
        state.allChanged = true;
    }

    // The candidates: the new pixel leaves; its neighbours close its edges or,
    // when new, join at the end in gathering order (south, north, east, west).
    eraseCandidate(state, chosen);
    // The neighbours outside the crown, looked up among the candidates in one
    // pass by their offsets from the seed.
    static constexpr int GATHER_SIDES[4] = {2, 3, 0, 1};
    struct Neighbour {
        int side;
        std::int32_t cell;
        std::uint32_t offset;
        std::size_t at;
    };
    Neighbour around[4];
    std::size_t aroundCount = 0;
    const std::size_t none = state.hot.size();
    for (int side : GATHER_SIDES) {
        const std::int32_t nx = x + SIDE_DX[side];
        const std::int32_t ny = y + SIDE_DY[side];
        if (!inWindow(nx, ny)) continue;
        const std::int32_t cell = static_cast<std::int32_t>(grid_.index(nx, ny));
        if (isMember(k, cell)) continue;
        around[aroundCount++] = {side, cell, packedOffset(nx - crown.SEED.X, ny - crown.SEED.Y), none};
    }
    // Offsets lie within a few hundred cells of the seed, never at -32768.
    std::uint32_t wanted[4] = {NO_OFFSET, NO_OFFSET, NO_OFFSET, NO_OFFSET};
    for (std::size_t a = 0; a < aroundCount; ++a) wanted[a] = around[a].offset;
    std::size_t found = 0;
    const std::uint32_t* offsets = state.offsets.data();
    const auto match = [&](std::size_t j) {
        for (std::size_t a = 0; a < aroundCount; ++a)
            if (wanted[a] == offsets[j]) around[a].at = j;
        ++found;
    };
    std::size_t j = 0;
#if defined(__SSE2__)
    // Four offsets compared with the four wanted at once; each offset is
    // listed once, so the order of the matches changes nothing.
    const __m128i want0 = _mm_set1_epi32(static_cast<int>(wanted[0]));
    const __m128i want1 = _mm_set1_epi32(static_cast<int>(wanted[1]));
    const __m128i want2 = _mm_set1_epi32(static_cast<int>(wanted[2]));
    const __m128i want3 = _mm_set1_epi32(static_cast<int>(wanted[3]));
    for (; j + 4 <= none && found < aroundCount; j += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets + j));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(v, want0), _mm_cmpeq_epi32(v, want1)),
                                         _mm_or_si128(_mm_cmpeq_epi32(v, want2), _mm_cmpeq_epi32(v, want3)));
        for (int lanes = _mm_movemask_ps(_mm_castsi128_ps(hit)); lanes != 0; lanes &= lanes - 1)
            match(j + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(lanes))));
    }
#endif
    for (; j < none && found < aroundCount; ++j)
        if ((offsets[j] == wanted[0]) | (offsets[j] == wanted[1]) | (offsets[j] == wanted[2]) | (offsets[j] == wanted[3]))
            match(j);
    for (std::size_t a = 0; a < aroundCount; ++a) {
        const int side = around[a].side;
        if (around[a].at == none) {
            addCandidate(state, makeCandidate(k, around[a].cell));
            continue;
        }
        Candidate* const known = &state.pool[state.hot[around[a].at].slot];
        HotCandidate* const knownHot = &state.hot[around[a].at];
        // Seen from the neighbour the new pixel lies on the opposite side.
        const int opposite = side ^ 1;
        ++known->removedCount;
        known->removedSum += static_cast<double>(known->newEdges[opposite]);
        if (static_cast<double>(known->newEdges[opposite]) < parameters_.UMINHEIGHT) ++known->removedLow;
        known->newSides = static_cast<std::uint8_t>(known->newSides & ~(1u << opposite));
        setNewEdges(*known);
        *knownHot = hotOf(*known, knownHot->slot);
    }
}

void RegionGrowing::markAndUpdatePressure(std::int32_t k, std::int64_t cell, PressureCode trialCode)
{
    const std::int32_t x = static_cast<std::int32_t>(cell % grid_.NX);
    const std::int32_t y = static_cast<std::int32_t>(cell / grid_.NX);
    const std::int32_t ownMark = VSECHNYSTROMY[static_cast<std::size_t>(k)].mark();

    // A crown that lists a pixel within four cells may have candidates within
    // three cells of this one on its row or column: their pressure terms must
    // be looked at again. Whether any other crown is that near also tells
    // whether any pressure term but the new pixel's own can change.
    bool othersNear = OBSAZENO[static_cast<std::size_t>(cell)] > 0;
    std::int32_t lastNoted = -1;
    for (std::int32_t dy = -4; dy <= 4; ++dy) {
        const std::int32_t ry = y + dy;
        if (ry < 0 || ry >= grid_.NY) continue;
        const std::int32_t span = 4 - std::abs(dy);
        const std::int32_t from = std::max(x - span, 0);
        const std::int32_t to = std::min(x + span, grid_.NX - 1);
        const std::int64_t rowStart = grid_.index(0, ry);
        const std::int32_t* row = OBSAZENO.data() + rowStart;
        // Most stretches hold no other crown's mark: one test tells.
        const bool roomForEight = static_cast<std::size_t>(rowStart + from) + 8 <= OBSAZENO.size();
        if (anyOtherMark(row + from, to - from, ownMark, roomForEight)) {
            for (std::int32_t rx = from; rx <= to; ++rx) {
                const std::int32_t m = row[rx];
                // Crowns come in runs along a row: each is told once in a run.
                if (m > 0 && m != ownMark && m != lastNoted) {
                    othersNear = true;
                    lastNoted = m;
                    noteChange(m - CROWN_MARK_OFFSET - 1, static_cast<std::int32_t>(cell));
                }
            }
        }
        // Listed pixels that another crown's mark covers: rare, flagged by row.
        if (!lostRow_[static_cast<std::size_t>(ry)]) continue;
        for (std::int32_t rx = from; rx <= to; ++rx) {
            const std::int64_t r = rowStart + rx;
            if (!lostCell_[static_cast<std::size_t>(r)]) continue;
            othersNear = true;
            for (std::int32_t crown : lost_.at(r))
                if (crown != k) noteChange(crown, static_cast<std::int32_t>(cell));
        }
    }
    if (!othersNear) {
        // A free pixel among the crown's own and free pixels: only its own terms
        // join the crown's pressure.
        setMark(cell, ownMark);
        states_[static_cast<std::size_t>(k)].pressureUnits += codeUnits(trialCode);
        return;
    }

    if (OBSAZENO[static_cast<std::size_t>(cell)] == 0) {
        markFreeCell(k, cell);
        return;
    }

    // The pixels whose terms can see this cell: itself and three along each axis.
    std::int64_t around[13];
    int aroundCount = 0;
    around[aroundCount++] = cell;
    for (std::int32_t d = 1; d <= 3; ++d) {
        if (x + d < grid_.NX) around[aroundCount++] = cell + d;
        if (x - d >= 0) around[aroundCount++] = cell - d;
        if (y + d < grid_.NY) around[aroundCount++] = cell + static_cast<std::int64_t>(d) * grid_.NX;
        if (y - d >= 0) around[aroundCount++] = cell - static_cast<std::int64_t>(d) * grid_.NX;
    }
    const auto collect = [&](std::vector<Listing>& out) {
        out.clear();
        for (int i = 0; i < aroundCount; ++i) {
            const std::int64_t r = around[i];
            const std::int32_t rx = static_cast<std::int32_t>(r % grid_.NX);
            const std::int32_t ry = static_cast<std::int32_t>(r / grid_.NX);
            const std::int32_t mark = OBSAZENO[static_cast<std::size_t>(r)];
            if (mark > 0) out.push_back({mark - CROWN_MARK_OFFSET - 1, r, codeAt(rx, ry, mark)});
            if (!lostCell_[static_cast<std::size_t>(r)]) continue;
            for (std::int32_t crown : lost_.at(r))
                out.push_back({crown, r, codeAt(rx, ry, VSECHNYSTROMY[static_cast<std::size_t>(crown)].mark())});
        }
    };
    collect(before_);
    const std::int32_t mark = OBSAZENO[static_cast<std::size_t>(cell)];
    if (mark > 0) markLost(cell, mark - CROWN_MARK_OFFSET - 1);
    setMark(cell, VSECHNYSTROMY[static_cast<std::size_t>(k)].mark());
    collect(after_);

    for (const Listing& l : before_) {
        states_[static_cast<std::size_t>(l.crown)].pressureUnits -= codeUnits(l.code);
    }
    for (const Listing& l : after_) {
        CrownState& state = states_[static_cast<std::size_t>(l.crown)];
        state.pressureUnits += codeUnits(l.code);
        if (l.crown == k && l.cell == cell) continue;  // the new pixel itself
        for (const Listing& b : before_) {
            if (b.crown == l.crown && b.cell == l.cell) {
                if (b.code != l.code) state.pressureStale = true;
                break;
            }
        }
    }
}

void RegionGrowing::markFreeCell(std::int32_t k, std::int64_t cell)
{
    // A free cell is foreign to no crown before and to every crown but k after.
    // For k nothing changes but the new pixel's own terms; for another crown
    // listing a pixel on the cell's row or column within three cells, the term
    // of the direction towards the cell becomes the cell's distance when no
    // foreign pixel was nearer.
    const std::int32_t x = static_cast<std::int32_t>(cell % grid_.NX);
    const std::int32_t y = static_cast<std::int32_t>(cell / grid_.NX);
    const std::int32_t ownMark = VSECHNYSTROMY[static_cast<std::size_t>(k)].mark();
    setMark(cell, ownMark);
    states_[static_cast<std::size_t>(k)].pressureUnits += codeUnits(codeAt(x, y, ownMark));

    const std::int64_t row = grid_.NX;
    const auto update = [&](std::int32_t crown, std::int64_t r, std::int64_t towards, std::int32_t distance) {
        if (crown == k) return;
        const std::int32_t mark = crown + CROWN_MARK_OFFSET + 1;
        std::int32_t before = 0;
        for (std::int32_t d = 1; d <= 3; ++d) {
            const std::int32_t m = OBSAZENO[static_cast<std::size_t>(r + towards * d)];
            if (d != distance && m > 0 && m != mark) {
                before = d;
                break;
            }
        }
        if (before != 0 && before < distance) return;
        CrownState& state = states_[static_cast<std::size_t>(crown)];
        state.pressureUnits += unitByDistance_[distance] - unitByDistance_[before];
        state.pressureStale = true;
    };
    // Seen from a pixel at (rx, ry), the cell lies `distance` steps of `towards` away.
    for (std::int32_t d = 1; d <= 3; ++d) {
        const struct {
            std::int32_t rx, ry;
            std::int64_t towards;
        } probes[4] = {{x, y - d, row}, {x, y + d, -row}, {x - d, y, 1}, {x + d, y, -1}};
        for (const auto& q : probes) {
            // Pixels outside the pressure window add no terms.
            if (q.rx < 3 || q.rx > grid_.NX - 4 || q.ry < 3 || q.ry > grid_.NY - 4) continue;
            const std::int64_t r = grid_.index(q.rx, q.ry);
            const std::int32_t m = OBSAZENO[static_cast<std::size_t>(r)];
            if (m > 0) update(m - CROWN_MARK_OFFSET - 1, r, q.towards, d);
            if (!lostCell_[static_cast<std::size_t>(r)]) continue;
            for (std::int32_t crown : lost_.at(r)) update(crown, r, q.towards, d);
        }
    }
}

void RegionGrowing::finish(std::int32_t k, const Paint& paint)
{
    states_[static_cast<std::size_t>(k)].finished = true;
    const TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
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
        return a.priority < b.priority || (a.priority == b.priority && a.crown > b.crown);
    };
    const std::int32_t total = static_cast<std::int32_t>(VSECHNYSTROMY.size());
    const auto priority = [this](std::int32_t k) {
        const TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
        return checked(checkedDivide(states_[static_cast<std::size_t>(k)].seedHeight, crown.VELIKOSTPLOCHY,
                                     "the growth priority"),
                       "the growth priority");
    };
    std::priority_queue<Entry, std::vector<Entry>, decltype(below)> active(below);
    for (std::int32_t k = 0; k < total; ++k) active.push({priority(k), k});
    HOTOVESTROMY.clear();
    std::int64_t steps = 0;
    while (!active.empty()) {
        const std::int32_t k = active.top().crown;
        active.pop();
        const bool grew = KROKRUSTU(k, paint);
        if (grew) {
            active.push({priority(k), k});
        } else {
            HOTOVESTROMY.push_back(k);
        }
        ++steps;
        if (progress && (!grew || steps % 4096 == 0)) progress(static_cast<std::int32_t>(HOTOVESTROMY.size()), total);
    }
}

}  // namespace forest
