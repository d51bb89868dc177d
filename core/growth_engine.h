// The inside of the region growing (core/growth.h): each crown's cached
// candidates and running sums, laid out for the few cache lines a step reads,
// and the phases of one growth step. Included only by the region growing's
// own sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/growth.h"

namespace forest {

class RegionGrowing::Engine {
public:
    Engine(std::int32_t NX, std::int32_t NY, const float* OBR2, const GrowthParameters& parameters);

    void plant(const TMAXIMUM* list, std::int32_t count, const Paint& paint);
    std::vector<TIMBOD> SEZNAMSOUSEDU(std::int32_t k) const;
    bool KROKRUSTU(std::int32_t k, const Paint& paint);
    void grow(const Paint& paint, const Progress& progress);

    std::vector<std::int32_t> OBSAZENO;
    std::vector<TKORUNA> VSECHNYSTROMY;
    std::vector<std::int32_t> HOTOVESTROMY;

private:
    // One free edge besides its height: the outer pixel when it could join the
    // crown (-1 outside the raster, in row 0 or column 0). Nothing more, so
    // that a step's pass over the edges reads few cache lines.
    struct EdgeSide {
        std::int32_t outer;
    };
    // A pixel that could join the crown, with what its addition changes. It
    // is kept from step to step: only the crown's own growth changes its edges,
    // and only marks within three cells change its pressure terms.
    struct Candidate {
        std::int32_t cell;
        std::int32_t dx, dy;          // offset from the seed
        float height;
        float newEdges[4];            // its own free edges by side, where newSides has the bit
        std::uint8_t newSides;
        std::uint8_t newCount;        // bits set in newSides
        std::uint8_t removedCount;    // crown edges it closes
        std::uint8_t removedLow;      // of those, the ones below the minimum height
        bool ownLow;                  // its lowest new edge (or 9999) is below the minimum height
        std::uint8_t flaw;            // 0, or a height that is not a number (1) or infinite (2)
        bool bounded;                 // its heights are small enough for the energy bounds
        PressureCode code;            // its own pressure terms
        float newMin;                 // lowest new edge, 9999 without one
        double newSum, newMagnitude;  // of the new edges, in double
        double removedSum;            // of the closed edges, in double
    };
    // What the first pass over the trials reads of a candidate, in gathering
    // order: a quarter of the full record's size.
    struct HotCandidate {
        double sumChange;             // new minus closed edge heights, in double
        float newMagnitude;           // rounded up
        std::int16_t dx, dy;
        PressureCode code;
        std::uint8_t countChange;     // new minus closed edges, plus 4
        // Closed edges below the minimum height times 2, plus 1 when a new
        // edge (or 9999) lies below it: what decides the penalty.
        std::uint8_t lowKey;
        std::uint16_t slot;           // of the full record in the crown's pool
    };
    struct CrownState {
        std::vector<EdgeSide> sides;  // parallel to VYSKYNAHRANE
        std::vector<HotCandidate> hot;      // in gathering order
        std::vector<std::uint32_t> offsets;  // parallel to hot: dx and dy packed, for look-ups
        // The full records in slots that stay put while candidates come and
        // go (a candidate leaving moves only the short records after it).
        std::vector<Candidate> pool;
        std::vector<std::uint16_t> freeSlots;
        std::vector<std::int32_t> changedCells;  // marks changed near the candidates since the last step
        // The free edges' heights summed in double as edges come and go, with
        // a bound of the rounding errors so far; the edges below the minimum
        // height; the edges and candidates too large for the energy bounds.
        double edgeSum = 0.0, edgeSumError = 0.0;
        double edgeMagnitude = 0.0, edgeMagnitudeError = 0.0;
        std::int32_t lowEdges = 0;
        std::int32_t unboundedEdges = 0;
        std::int32_t unboundedCandidates = 0;
        std::int32_t flawedCandidates = 0;
        bool allChanged = true;
        std::int64_t sumDX = 0;       // eccentricity sums (exact integers)
        std::int64_t sumDY = 0;
        float sumHeights = 0.0f;      // running single sum of VYSKY
        float seedHeight = 0.0f;      // VYSKY[0], the tree height, which never changes
        float pressureNow = 0.0f;     // own pressure under the current occupancy
        bool pressureStale = false;   // pressureNow must be recomputed
        std::int64_t pressureUnits = 0;
        std::int32_t lostPixels = 0;  // listed pixels now marked by another crown
        bool finished = false;
    };
    struct Trial {
        std::int32_t edgeCount;
        float eccentricity, minEdge, pressure;
    };
    // A trial that may still win: its place and the least energy it can have.
    struct Contender {
        std::size_t index;
        double lower;
    };
    // One crown's listing of a pixel and the pressure terms it pays there.
    struct Listing {
        std::int32_t crown;
        std::int64_t cell;
        PressureCode code;
    };

    // What every trial of one step shares: the crown's edges, its own pressure,
    // the area with one more pixel and the terms that follow from it.
    struct StepTerms {
        std::int32_t edgeCount;
        // No edge or candidate too large for the energy bounds.
        bool bounded;
        // The sum and magnitude of the crown's edge heights in double, the
        // magnitude with the bound of its rounding errors.
        double edgeSum, edgeMagnitude;
        float pressureNow;
        // The pressure in whole units, exact in single.
        bool pressureInUnits;
        float area;
        double roundness;
        double penalty;
        // The start of the running minimum itself lies below the minimum
        // height, so every trial pays the penalty.
        bool penaltyAlways;
    };
    // After the estimate: contenders_[0..contending) may win; no trial's
    // energy lies above bestUpper.
    struct Estimate {
        std::size_t contending;
        double bestUpper;
    };
    // The trial of lowest exact energy, the earliest of equal ones.
    struct BestTrial {
        std::size_t index;
        float energy, change, mean;
    };

    // The phases of one growth step, in the order KROKRUSTU runs them
    // (core/growth_step.cpp). Kept inline in the step: as calls they cost
    // about a hundred instructions a step, over 1 % of a run.
    [[gnu::always_inline]] inline void checkCandidateHeights(const CrownState& state) const;
    [[gnu::always_inline]] inline StepTerms stepTerms(std::int32_t k);
    [[gnu::always_inline]] inline Estimate estimateTrials(std::int32_t k, const StepTerms& s);
    [[gnu::always_inline]] inline std::size_t pruneContenders(const Estimate& estimate);
    [[gnu::always_inline]] inline std::size_t everyTrialContends(std::size_t count);
    [[gnu::always_inline]] inline BestTrial lowestExactEnergy(std::int32_t k, const StepTerms& s, std::size_t contending);

    bool isMember(std::int32_t crown, std::int64_t cell) const;
    bool inWindow(std::int32_t x, std::int32_t y) const { return x >= 1 && y >= 1 && x < grid_.NX && y < grid_.NY; }
    void markLost(std::int64_t cell, std::int32_t crown);
    float currentPressure(std::int32_t k);
    Candidate makeCandidate(std::int32_t k, std::int32_t cell) const;
    void setNewEdges(Candidate& c) const;
    void refreshCodes(std::int32_t k);
    std::int32_t candidateOuter(std::int32_t nx, std::int32_t ny) const;
    void exactEdges(std::int32_t k, const Candidate& c, float& sum, float& minimum) const;
    static HotCandidate hotOf(const Candidate& c, std::uint16_t slot);
    static void addCandidate(CrownState& state, const Candidate& c);
    static void eraseCandidate(CrownState& state, std::size_t i);
    void countEdge(CrownState& state, float v, int sign) const;
    // The mean pixel height of crown k with one more pixel of height h, in
    // single; infinite when the sum overflows (the caller checks).
    float meanHeightWith(std::int32_t k, float h) const
    {
        const TKORUNA& crown = VSECHNYSTROMY[static_cast<std::size_t>(k)];
        return (states_[static_cast<std::size_t>(k)].sumHeights + h) / static_cast<float>(crown.POCETPLOCHA + 1);
    }
    void accept(std::int32_t k, std::size_t chosen, const Trial& t);
    void markAndUpdatePressure(std::int32_t k, std::int64_t cell, PressureCode trialCode);
    void markFreeCell(std::int32_t k, std::int64_t cell);
    void noteChange(std::int32_t crown, std::int32_t cell);
    void finish(std::int32_t k, const Paint& paint);
    std::int64_t codeUnits(PressureCode code) const;

    GrowthGrid grid_;
    GrowthParameters parameters_;
    std::vector<CrownState> states_;
    // Listed pixels whose mark belongs to another crown (overlapping crosses,
    // pixels taken over): cell -> crowns that still list it.
    std::unordered_map<std::int64_t, std::vector<std::int32_t>> lost_;

    // Pressure in whole units of 2^-unitShift when every weight is such a
    // multiple; then a total of at most 2^24 units is exact in single.
    bool unitsExact_ = false;
    double unitScale_ = 1.0;
    std::int64_t unitSelf_ = 0;
    std::int64_t unitByDistance_[4] = {0, 0, 0, 0};
    static constexpr std::uint32_t PRESSURE_CODES = 512;  // nine bits
    std::int64_t unitsOfCode_[PRESSURE_CODES] = {};
    double weightOfCode_[PRESSURE_CODES] = {};
    double sizeOfCode_[PRESSURE_CODES] = {};
    // The pressure term of a code in the energy estimate, and its share of the
    // bound of the estimate's distance to the single-precision energy.
    double termOfCode_[PRESSURE_CODES] = {};
    double slackOfCode_[PRESSURE_CODES] = {};
    double slackOfCodeMost_ = 0.0;
    double heightMost_ = 0.0;  // the largest magnitude of a cell of OBR2

    void setMark(std::int64_t cell, std::int32_t mark) { OBSAZENO[static_cast<std::size_t>(cell)] = mark; }
    PressureCode codeAt(std::int32_t x, std::int32_t y, std::int32_t ownMark) const;

    std::vector<std::uint8_t> lostCell_;  // cells with an entry in lost_
    std::vector<std::uint8_t> lostRow_;   // rows with such a cell

    // Scratch of one step.
    std::vector<Trial> trials_;
    std::vector<Contender> contenders_;
    std::vector<Listing> before_;
    std::vector<Listing> after_;
};

namespace growth {

// East, west, south, north: the order of the free edges of one pixel.
inline constexpr int SIDE_DX[4] = {1, -1, 0, 0};
inline constexpr int SIDE_DY[4] = {0, 0, 1, -1};

// A total of at most 2^24 units of a dyadic weight is exact in single.
inline constexpr std::int64_t EXACT_UNITS_LIMIT = std::int64_t{1} << 24;

// The distance of the energy estimate in double to the single-precision
// energy: twelve roundings of 2^-24 of the terms' sizes, with a margin of 2 %
// that also covers the roundings of the estimate itself in double.
inline constexpr double ESTIMATE_SLACK = 1.02 * 12.0 * 0x1p-24;

// Heights beyond this make the energy bounds unsafe; such steps evaluate every
// trial in full.
inline constexpr float BOUNDED_HEIGHT = 1.0e30f;

}  // namespace growth

}  // namespace forest
