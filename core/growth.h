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
//
// The cached candidates and running sums live in core/growth_engine.h, which
// only the region growing itself includes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/types.h"
#include "core/crown.h"

namespace forest {

// What a run leaves: the occupancy raster (0 free, crown ID + 666 owned), the
// crowns in the order of the tree tops, and the crown indices in the order
// the crowns finished.
struct GrowthResult {
    std::vector<std::int32_t> OBSAZENO;
    std::vector<TKORUNA> VSECHNYSTROMY;
    std::vector<std::int32_t> HOTOVESTROMY;
};

class RegionGrowing {
public:
    // Paints the pixels of a crown in an 8-bit colour (ZOBRAZENISTROMU).
    using Paint = std::function<void(const TKORUNA&, std::uint8_t, std::uint8_t, std::uint8_t)>;
    // Called now and then with the finished and the total number of crowns.
    using Progress = std::function<void(std::int32_t finished, std::int32_t total)>;

    // OBR2 holds NX * NY cells and must outlive the run.
    RegionGrowing(std::int32_t NX, std::int32_t NY, const float* OBR2, const GrowthParameters& parameters);
    ~RegionGrowing();
    RegionGrowing(RegionGrowing&&) noexcept;
    RegionGrowing& operator=(RegionGrowing&&) noexcept;

    // Steps 2 to 6 of the run: occupancy cleared, one cross per tree top in list
    // order (painted green), then the pressure and the energy of every crown.
    // Precondition: every top lies in 2..NX-3 x 2..NY-3 (the caller checks).
    void plant(const TMAXIMUM* list, std::int32_t count, const Paint& paint);

    // The candidates of the next growth step of crown k, in gathering order;
    // none once it has finished.
    std::vector<TIMBOD> SEZNAMSOUSEDU(std::int32_t k) const;
    // One growth step of crown k: true when it grew by one pixel, false when it
    // finished (then it is painted and nothing else changes).
    bool KROKRUSTU(std::int32_t k, const Paint& paint);
    // Step 7: grows the crowns until all have finished.
    void grow(const Paint& paint, const Progress& progress);

    // The state of the run so far (see GrowthResult), for reading only.
    const std::vector<std::int32_t>& OBSAZENO() const;
    const std::vector<TKORUNA>& VSECHNYSTROMY() const;
    const std::vector<std::int32_t>& HOTOVESTROMY() const;
    // The crown of every cell: 0 where no crown is, else the crown's ID (its
    // 1-based place in the list of tree tops).
    std::vector<std::int32_t> crownLabels() const;
    // The result moved out at the end of a run; the run holds nothing after.
    GrowthResult takeResult();

private:
    class Engine;
    std::unique_ptr<Engine> engine_;
};

}  // namespace forest
