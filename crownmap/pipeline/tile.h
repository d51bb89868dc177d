// One tile of a plan: its tops and the crown cells of its core, written under
// the work folder as partial results for the merge (crownmap/plan/tile_files.h).
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/cleanup.h"
#include "core/data.h"
#include "core/detection.h"
#include "core/variable_window.h"
#include "crownmap/plan/plan.h"
#include "crownmap/inventory/cell_counts.h"
#include "crownmap/plan/tile_files.h"

namespace forest::crownmap {

struct TileResult {
    std::vector<TileTop> tops;         // tops of the core, in cleanup order
    CrownLayer flood, grow;
    std::int32_t buffer = 0;           // the buffer that settled every top of the core
    TileSummary summary;               // its cells in the stands and the grid
    double seconds = 0.0;
};

// The tops of a window as the cleanup of the whole raster settles them. A
// candidate is kept, removed, or unsure when a top the window cannot see, or
// one that is itself unsure, could remove it.
enum class Status : std::uint8_t { kept, removed, unsure };

struct Candidate {
    std::int32_t x, y;  // in the window
    float smoothed, height;
    Status status = Status::kept;
    bool reachKnown = false;
    double clearing = 0.0;  // CISTR, cells
};

// Distance (cells) from a window cell to the nearest inner edge of the window,
// that is an edge that is not the raster's own.
struct InnerEdges {
    std::int32_t w = 0, h = 0;
    bool left = false, right = false, top = false, bottom = false;
    std::int32_t distance(std::int32_t x, std::int32_t y) const
    {
        std::int32_t d = INT_MAX;
        if (left) d = std::min(d, x);
        if (right) d = std::min(d, w - 1 - x);
        if (top) d = std::min(d, y);
        if (bottom) d = std::min(d, h - 1 - y);
        return d;
    }
};

// One window of the raster, smoothed with the plan's kernel, and its tops
// (core/detection.h scanTops: up to the raster's edge and on plateaus) not
// lower than the plan's height limit whose plateaus the window sees whole, in
// cleanup order. The window cannot tell the tops of its band of `undetected`
// cells along an inner edge, nor of the open plateaus that reach out of it
// (in window coordinates; those inside the band are left out).
struct CandidateWindow {
    Rect window;
    HeightWindow heights;
    Raster filtered;
    InnerEdges edges;
    std::int32_t kernelHalf = 0, undetected = 0;
    std::vector<Candidate> candidates;
    std::vector<OpenPlateau> open;
};
CandidateWindow findCandidates(const InputRaster& raster, const Plan& plan, const Rect& window);

// True when a top the window cannot see, of an open plateau, may lie less than
// `margin` cells from the core (raster coordinates): then a wider window must
// settle it.
bool hidesTopsNear(const CandidateWindow& s, const Rect& core, std::int32_t margin);

// The crown estimates of a top whose rays lie in the window; `rays` is the
// cleanup's window, reused.
CrownEstimates estimatesInWindow(const CandidateWindow& s, const Candidate& top, const CleanupWeights& weights,
                                 double pixelSize, Window& rays);

// Settles the candidates of window s (a copy of s.candidates, in cleanup
// order) as the cleanup of the whole raster would. clearingOf(j) gives the
// clearing distance of candidate j once it is known not to be removed and its
// rays lie in the window; a top that could remove another is at most
// clearingMax away. Whether a candidate is kept depends only on the
// candidates before it.
void settleCandidates(std::vector<Candidate>& list, const CandidateWindow& s, double clearingMax,
                      const std::function<double(std::size_t)>& clearingOf);

// Settles the candidates of window s (a copy of s.candidates, in cleanup
// order) as the variable window over the whole raster would: unsure when its
// radius reaches cells where the window cannot tell every top or smoothed
// height, else removed by a higher cell or an earlier candidate within it,
// or kept. A candidate not
// removed gets its radius (cells) as its clearing distance.
void settleByWindow(std::vector<Candidate>& list, const CandidateWindow& s, const VariableWindow& window, double pixelSize);

// The crown cells of a tile's core from the labels of its window (window.rect;
// 1.. the tops `kept`, in the window's coordinates; 0 or less none), relabelled
// 1.. in row-major order of their first cells in the core; only the valid
// cells of the crowns of the tops in the area of interest (inArea, one a top).
CrownLayer coreLayer(const HeightWindow& window, const std::vector<Candidate>& kept, const Rect& core,
                     const std::vector<std::int32_t>& windowLabels, const std::vector<std::uint8_t>& inArea);

// Told now and then the share of a tile done, 0 to 1, from the thread that
// computes it.
using TileProgress = std::function<void(double)>;

// The tile as a pure function of the plan and its index.
TileResult computeTile(const Plan& plan, std::int32_t index, const TileProgress& progress = {});

// Computes and writes a tile unless it is complete for this plan; true when it
// was computed.
bool runTile(const Plan& plan, std::int32_t index, const std::string& workdir, const TileProgress& progress = {});

}  // namespace forest::crownmap
