// The region-growing run: crosses planted on the tree tops, then one pixel at a
// time for the crown that is smallest relative to its tree height, until every
// crown has finished.
//
// Exact and fast, without the plain loops' copies and rescans:
// - each crown keeps its candidates from step to step, in gathering order,
//   each with what its addition changes (the edges it closes and opens, its
//   offset from the seed, its own pressure terms); only the crown's own growth
//   changes its edges, and a mark set by any crown tells the crowns listing a
//   pixel within four cells to look again at the pressure terms near it;
// - a trial's energy is first estimated in double with a bound of its distance
//   to the single-precision energy, from the crown's edge sums kept as edges
//   come and go; a trial whose estimate lies above the best so far by more
//   than a bound of every trial's slack is dropped at once; only the trials
//   that can still be the lowest get the exact single sum of their edge
//   heights, in edge order;
// - the crown's own pressure is kept up to date as marks change (in whole
//   units while every weight is a short binary fraction);
// - membership goes through the occupancy raster, and the next crown comes
//   from a priority queue with the tie rule of the scan of the active list.
// The results are bit for bit those of the plain loops kept under tests/.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/types.h"
#include "core/crown.h"

namespace forest {

class RegionGrowing {
public:
    // Paints the pixels of a crown in an 8-bit colour (ZOBRAZENISTROMU).
    using Paint = std::function<void(const TKORUNA&, std::uint8_t, std::uint8_t, std::uint8_t)>;
    // Called now and then with the finished and the total number of crowns.
    using Progress = std::function<void(std::int32_t finished, std::int32_t total)>;

    // OBR2 holds NX * NY cells and must outlive the run.
    RegionGrowing(std::int32_t NX, std::int32_t NY, const float* OBR2, const GrowthParameters& parameters);

    // Steps 2 to 6 of the run: occupancy cleared, one cross per tree top in list
    // order (painted green), then the pressure and the energy of every crown.
    // Precondition: every top lies in 2..NX-3 x 2..NY-3 (the caller checks).
    void plant(const TMAXIMUM* list, std::int32_t count, const Paint& paint);

    // The candidates of the next growth step of crown k, in gathering order.
    std::vector<TIMBOD> SEZNAMSOUSEDU(std::int32_t k);
    // One growth step of crown k: true when it grew by one pixel, false when it
    // finished (then it is painted and nothing else changes).
    bool KROKRUSTU(std::int32_t k, const Paint& paint);
    // Step 7: grows the crowns until all have finished.
    void grow(const Paint& paint, const Progress& progress);

    const GrowthGrid& grid() const { return grid_; }
    const GrowthParameters& parameters() const { return parameters_; }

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
    float meanHeightWith(std::int32_t k, float h) const;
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

}  // namespace forest
