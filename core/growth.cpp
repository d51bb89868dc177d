#include "core/growth.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <memory>
#include <queue>
#include <utility>

#include "core/growth_engine.h"
#include "core/numeric.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace forest {

using namespace growth;

namespace {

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

}  // namespace

RegionGrowing::Engine::Engine(std::int32_t NX, std::int32_t NY, const float* OBR2, const GrowthParameters& parameters)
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

std::int64_t RegionGrowing::Engine::codeUnits(PressureCode code) const
{
    return unitsOfCode_[code];
}

PressureCode RegionGrowing::Engine::codeAt(std::int32_t x, std::int32_t y, std::int32_t ownMark) const
{
    return pressureCodeOf(OBSAZENO.data(), grid_.NX, grid_.NY, x, y, ownMark);
}

bool RegionGrowing::Engine::isMember(std::int32_t crown, std::int64_t cell) const
{
    if (OBSAZENO[static_cast<std::size_t>(cell)] == VSECHNYSTROMY[static_cast<std::size_t>(crown)].mark()) return true;
    if (states_[static_cast<std::size_t>(crown)].lostPixels == 0) return false;
    const auto it = lost_.find(cell);
    return it != lost_.end() && std::find(it->second.begin(), it->second.end(), crown) != it->second.end();
}

void RegionGrowing::Engine::markLost(std::int64_t cell, std::int32_t crown)
{
    lost_[cell].push_back(crown);
    lostCell_[static_cast<std::size_t>(cell)] = 1;
    lostRow_[static_cast<std::size_t>(cell / grid_.NX)] = 1;
    ++states_[static_cast<std::size_t>(crown)].lostPixels;
}

std::int32_t RegionGrowing::Engine::candidateOuter(std::int32_t nx, std::int32_t ny) const
{
    // Growth never reaches row 0 or column 0; the last row and column are
    // allowed. Outside the raster there is no candidate either.
    return inWindow(nx, ny) ? static_cast<std::int32_t>(grid_.index(nx, ny)) : -1;
}

void RegionGrowing::Engine::setNewEdges(Candidate& c) const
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

RegionGrowing::Engine::Candidate RegionGrowing::Engine::makeCandidate(std::int32_t k, std::int32_t cell) const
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

void RegionGrowing::Engine::plant(const TMAXIMUM* list, std::int32_t count, const Paint& paint)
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

void RegionGrowing::Engine::refreshCodes(std::int32_t k)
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

void RegionGrowing::Engine::noteChange(std::int32_t crown, std::int32_t cell)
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

std::vector<TIMBOD> RegionGrowing::Engine::SEZNAMSOUSEDU(std::int32_t k) const
{
    std::vector<TIMBOD> list;
    const CrownState& state = states_[static_cast<std::size_t>(k)];
    for (const HotCandidate& h : state.hot) {
        const Candidate& c = state.pool[h.slot];
        list.push_back({c.cell % grid_.NX, c.cell / grid_.NX});
    }
    return list;
}
// Adds (sign 1) or takes away (sign -1) one free edge of the crown in its
// running figures. Every double operation errs by at most 2^-53 of its result.
void RegionGrowing::Engine::countEdge(CrownState& state, float v, int sign) const
{
    const double d = static_cast<double>(v);
    state.edgeSum += sign * d;
    state.edgeSumError += std::fabs(state.edgeSum) * 0x1p-52;
    state.edgeMagnitude += sign * std::fabs(d);
    state.edgeMagnitudeError += std::fabs(state.edgeMagnitude) * 0x1p-52;
    if (d < parameters_.UMINHEIGHT) state.lowEdges += sign;
    if (!(std::fabs(v) < BOUNDED_HEIGHT)) state.unboundedEdges += sign;
}

RegionGrowing::Engine::HotCandidate RegionGrowing::Engine::hotOf(const Candidate& c, std::uint16_t slot)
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

void RegionGrowing::Engine::addCandidate(CrownState& state, const Candidate& c)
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

void RegionGrowing::Engine::eraseCandidate(CrownState& state, std::size_t i)
{
    const std::uint16_t slot = state.hot[i].slot;
    if (state.pool[slot].flaw != 0) --state.flawedCandidates;
    if (!state.pool[slot].bounded) --state.unboundedCandidates;
    state.freeSlots.push_back(slot);
    state.hot.erase(state.hot.begin() + static_cast<std::ptrdiff_t>(i));
    state.offsets.erase(state.offsets.begin() + static_cast<std::ptrdiff_t>(i));
}

void RegionGrowing::Engine::accept(std::int32_t k, std::size_t chosen, const Trial& t)
{
    TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
    CrownState& state = states_[static_cast<std::size_t>(k)];
    const Candidate c = state.pool[state.hot[chosen].slot];
    const std::int32_t x = c.cell % grid_.NX;
    const std::int32_t y = c.cell / grid_.NX;
    const float h = c.height;

    crown.PRUMERNAVYSKA = finite(meanHeightWith(k, h), "the mean crown height");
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

void RegionGrowing::Engine::markAndUpdatePressure(std::int32_t k, std::int64_t cell, PressureCode trialCode)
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

void RegionGrowing::Engine::markFreeCell(std::int32_t k, std::int64_t cell)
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

void RegionGrowing::Engine::finish(std::int32_t k, const Paint& paint)
{
    CrownState& state = states_[static_cast<std::size_t>(k)];
    state.finished = true;
    // A finished crown never grows again: what its steps looked at goes, so
    // that a run holds the candidates of the crowns still growing only.
    std::vector<EdgeSide>().swap(state.sides);
    std::vector<HotCandidate>().swap(state.hot);
    std::vector<std::uint32_t>().swap(state.offsets);
    std::vector<Candidate>().swap(state.pool);
    std::vector<std::uint16_t>().swap(state.freeSlots);
    std::vector<std::int32_t>().swap(state.changedCells);
    const TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
    paint(crown, colourByte(crown.MINVYSKANAHRANE), colourByte(crown.ZMENAENERGIE), colourByte(crown.EXCENTRICITA));
}

void RegionGrowing::Engine::grow(const Paint& paint, const Progress& progress)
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

RegionGrowing::RegionGrowing(std::int32_t NX, std::int32_t NY, const float* OBR2, const GrowthParameters& parameters)
    : engine_(std::make_unique<Engine>(NX, NY, OBR2, parameters))
{
}

RegionGrowing::~RegionGrowing() = default;
RegionGrowing::RegionGrowing(RegionGrowing&&) noexcept = default;
RegionGrowing& RegionGrowing::operator=(RegionGrowing&&) noexcept = default;

void RegionGrowing::plant(const TMAXIMUM* list, std::int32_t count, const Paint& paint)
{
    engine_->plant(list, count, paint);
}

std::vector<TIMBOD> RegionGrowing::SEZNAMSOUSEDU(std::int32_t k) const { return engine_->SEZNAMSOUSEDU(k); }

bool RegionGrowing::KROKRUSTU(std::int32_t k, const Paint& paint) { return engine_->KROKRUSTU(k, paint); }

void RegionGrowing::grow(const Paint& paint, const Progress& progress) { engine_->grow(paint, progress); }

const std::vector<std::int32_t>& RegionGrowing::OBSAZENO() const { return engine_->OBSAZENO; }

const std::vector<TKORUNA>& RegionGrowing::VSECHNYSTROMY() const { return engine_->VSECHNYSTROMY; }

const std::vector<std::int32_t>& RegionGrowing::HOTOVESTROMY() const { return engine_->HOTOVESTROMY; }

std::vector<std::int32_t> RegionGrowing::crownLabels() const
{
    const std::vector<std::int32_t>& marks = engine_->OBSAZENO;
    std::vector<std::int32_t> labels(marks.size());
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = marks[i] > 0 ? marks[i] - CROWN_MARK_OFFSET : 0;
    return labels;
}

GrowthResult RegionGrowing::takeResult()
{
    return {std::move(engine_->OBSAZENO), std::move(engine_->VSECHNYSTROMY), std::move(engine_->HOTOVESTROMY)};
}

}  // namespace forest
