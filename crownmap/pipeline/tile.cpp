#include "crownmap/pipeline/tile.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <limits>
#include <cmath>
#include <filesystem>
#include <span>

#include "core/cleanup.h"
#include "core/detection.h"
#include "core/failure.h"
#include "core/filters.h"
#include "core/flooding.h"
#include "core/growth.h"
#include "crownmap/output/crown_shape.h"
#include "crownmap/support/gdal_support.h"
#include "crownmap/inventory/height_sort.h"
#include "crownmap/support/staging.h"

namespace forest::crownmap {

namespace {

// The cleanup order: filtered height from the highest down; equal heights by
// column, then row, in the whole raster, so that every tile agrees.
bool cleanupBefore(const Candidate& a, const Candidate& b)
{
    if (a.smoothed != b.smoothed) return a.smoothed > b.smoothed;
    if (a.x != b.x) return a.x < b.x;
    return a.y < b.y;
}

}  // namespace

namespace {

// The squared cell distance from (x, y) to the box of an open plateau.
std::int64_t squaredDistanceToBox(std::int32_t x, std::int32_t y, const OpenPlateau& p)
{
    const std::int64_t dx = std::max<std::int64_t>({0, std::int64_t{p.x0} - x, std::int64_t{x} - p.x1});
    const std::int64_t dy = std::max<std::int64_t>({0, std::int64_t{p.y0} - y, std::int64_t{y} - p.y1});
    return dx * dx + dy * dy;
}

// The largest distance from an inner edge of a cell of the box: the distance
// is the smaller of a column's and a row's, each largest in the middle of the
// window or at the box's side nearest it.
std::int32_t deepestInBox(const InnerEdges& edges, const OpenPlateau& p)
{
    const auto deepest = [](std::int32_t from, std::int32_t to, std::int32_t size, bool low, bool high) {
        const auto depth = [&](std::int32_t v) {
            std::int32_t d = INT_MAX;
            if (low) d = std::min(d, v);
            if (high) d = std::min(d, size - 1 - v);
            return d;
        };
        return std::max({depth(from), depth(to), depth(std::clamp((size - 1) / 2, from, to)),
                         depth(std::clamp(size / 2, from, to))});
    };
    return std::min(deepest(p.x0, p.x1, edges.w, edges.left, edges.right),
                    deepest(p.y0, p.y1, edges.h, edges.top, edges.bottom));
}

// True when a top the window does not see could come before J in cleanup
// order and lie within `reach` cells of it: in the band along an inner edge,
// or on an open plateau not lower than J.
bool hiddenTopWithin(const CandidateWindow& s, const Candidate& J, std::int32_t reach)
{
    // Cells of the band `undetected` wide along an inner edge, and all beyond,
    // may hold tops this window does not see.
    if (s.edges.distance(J.x, J.y) - (s.undetected - 1) <= reach) return true;
    const std::int64_t reachSquared = std::int64_t{reach} * reach;
    for (const OpenPlateau& p : s.open)
        if (!(p.height < J.smoothed) && squaredDistanceToBox(J.x, J.y, p) <= reachSquared) return true;
    return false;
}

}  // namespace

void settleCandidates(std::vector<Candidate>& list, const CandidateWindow& s, double clearingMax,
                      const std::function<double(std::size_t)>& clearingOf)
{
    const InnerEdges& edges = s.edges;
    const auto reachMax = static_cast<std::int32_t>(std::ceil(clearingMax));
    const std::int32_t side = std::max(1, reachMax);
    const std::int32_t bx = edges.w / side + 1;
    const std::int32_t by = edges.h / side + 1;
    std::vector<std::vector<std::int32_t>> buckets(static_cast<std::size_t>(bx) * static_cast<std::size_t>(by));

    for (std::size_t j = 0; j < list.size(); ++j) {
        Candidate& J = list[j];
        bool removed = false;
        bool unsure = hiddenTopWithin(s, J, reachMax);
        const std::int32_t cx = J.x / side, cy = J.y / side;
        for (std::int32_t gy = std::max(0, cy - 1); gy <= std::min(by - 1, cy + 1) && !removed; ++gy) {
            for (std::int32_t gx = std::max(0, cx - 1); gx <= std::min(bx - 1, cx + 1) && !removed; ++gx) {
                for (const std::int32_t i : buckets[static_cast<std::size_t>(gy) * static_cast<std::size_t>(bx) + static_cast<std::size_t>(gx)]) {
                    const Candidate& I = list[static_cast<std::size_t>(i)];
                    const double dx = static_cast<double>(J.x - I.x);
                    const double dy = static_cast<double>(J.y - I.y);
                    const double rr = std::sqrt(dx * dx + dy * dy);  // as the cleanup measures it
                    if (I.reachKnown && I.status == Status::kept) {
                        if (rr < I.clearing) {
                            removed = true;
                            break;
                        }
                    } else if (rr < (I.reachKnown ? I.clearing : clearingMax)) {
                        unsure = true;
                    }
                }
            }
        }
        J.status = removed ? Status::removed : unsure ? Status::unsure : Status::kept;
        if (J.status == Status::removed) continue;
        if (edges.distance(J.x, J.y) >= s.kernelHalf + RAY_REACH) {
            J.clearing = clearingOf(j);
            J.reachKnown = true;
        }
        buckets[static_cast<std::size_t>(cy) * static_cast<std::size_t>(bx) + static_cast<std::size_t>(cx)].push_back(static_cast<std::int32_t>(j));
    }
}

void settleByWindow(std::vector<Candidate>& list, const CandidateWindow& s, const VariableWindow& window, double pixelSize)
{
    std::vector<WindowCandidate> points;
    points.reserve(list.size());
    for (const Candidate& c : list) points.push_back(WindowCandidate{c.x, c.y, c.smoothed});
    const std::vector<std::uint8_t> removed = windowRemovals(points, window, pixelSize, s.filtered.data(), s.edges.w, s.edges.h);
    for (std::size_t j = 0; j < list.size(); ++j) {
        Candidate& J = list[j];
        const double radius = windowRadius(window, J.smoothed, pixelSize);
        // A top or a smoothed height the window cannot tell lies a whole
        // number of cells away: in the band (whose smoothed heights are exact
        // from kernelHalf <= undetected - 1 cells on), or on an open plateau.
        const auto reach = static_cast<std::int32_t>(std::min(std::floor(radius), double{INT_MAX / 2}));
        J.status = hiddenTopWithin(s, J, reach) ? Status::unsure : removed[j] ? Status::removed : Status::kept;
        if (J.status == Status::removed) continue;
        J.clearing = radius;
        J.reachKnown = true;
    }
}

CandidateWindow findCandidates(const InputRaster& raster, const Plan& plan, const Rect& rect)
{
    const int kernel = kernelIndex(plan.options.kernel);
    const float limit = static_cast<float>(plan.options.minHeight);
    CandidateWindow s;
    s.window = rect;
    s.kernelHalf = kernelHalfWidthOf(plan.options.kernel);
    // Region growing needs a seed two cells from the window's edges.
    s.undetected = std::max(s.kernelHalf + 1, 2);
    s.heights = raster.read(s.window);
    const std::int32_t w = s.window.width(), h = s.window.height();
    s.filtered = kernel < 0 ? s.heights.heights : filterRaster(s.heights.heights, w, h, kernel);
    s.edges = InnerEdges{w, h, s.window.x0 > 0, s.window.x1 < plan.nx, s.window.y0 > 0, s.window.y1 < plan.ny};
    // Smoothed heights are exact kernelHalf cells inside an inner edge; the
    // band before `undetected` is taken as unknown.
    const ScanFrame frame{s.edges.left, s.edges.right, s.edges.top, s.edges.bottom, s.undetected - 1};
    TopScan scan = scanTops(s.filtered.data(), w, h, limit, frame);
    for (const TIMBOD& c : scan.tops) {
        const std::size_t at = static_cast<std::size_t>(c.Y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(c.X);
        s.candidates.push_back(Candidate{c.X, c.Y, s.filtered[at], s.heights.heights[at]});
    }
    for (const OpenPlateau& p : scan.open)
        if (deepestInBox(s.edges, p) >= s.undetected) s.open.push_back(p);
    // Window coordinates keep the order of the whole raster's.
    std::sort(s.candidates.begin(), s.candidates.end(), cleanupBefore);
    return s;
}

bool hidesTopsNear(const CandidateWindow& s, const Rect& core, std::int32_t margin)
{
    for (const OpenPlateau& p : s.open) {
        const std::int64_t gapX = std::max<std::int64_t>({0, std::int64_t{core.x0} - (p.x1 + s.window.x0), std::int64_t{p.x0} + s.window.x0 - (core.x1 - 1)});
        const std::int64_t gapY = std::max<std::int64_t>({0, std::int64_t{core.y0} - (p.y1 + s.window.y0), std::int64_t{p.y0} + s.window.y0 - (core.y1 - 1)});
        if (std::max(gapX, gapY) < margin) return true;
    }
    return false;
}

CrownEstimates estimatesInWindow(const CandidateWindow& s, const Candidate& top, const CleanupWeights& weights,
                                 double pixelSize, Window& rays)
{
    fillWindowRays(s.filtered, s.edges.w, s.edges.h, top.x, top.y, rays);
    return estimateCrown(rays, weights, pixelSize, true);
}

namespace {

struct Settled : CandidateWindow {
    std::vector<Candidate> kept;  // in cleanup order
    std::int32_t buffer;
};

Settled settleTile(const InputRaster& raster, const Plan& plan, const Rect& core)
{
    const CleanupWeights weights{plan.options.weights[0], plan.options.weights[1], plan.options.weights[2]};
    for (std::int32_t buffer = plan.buffer;; buffer *= 2) {
        Settled s;
        static_cast<CandidateWindow&>(s) = findCandidates(raster, plan, plan.windowAround(core, buffer));
        s.buffer = buffer;
        std::vector<Candidate>& list = s.candidates;
        Window window{};
        if (plan.options.window)
            settleByWindow(list, s, *plan.options.window, plan.pixelSize());
        else
            settleCandidates(list, s, plan.clearingMax,
                             [&](std::size_t j) { return estimatesInWindow(s, list[j], weights, plan.pixelSize(), window).CISTR; });

        // A crown of the core may come from a top up to CROWN_MARGIN away.
        bool settled = !hidesTopsNear(s, core, CROWN_MARGIN);
        const Rect near = plan.windowAround(core, CROWN_MARGIN);
        for (const Candidate& c : list) {
            if (c.status == Status::unsure && near.contains(c.x + s.window.x0, c.y + s.window.y0)) settled = false;
            if (c.status == Status::kept) s.kept.push_back(c);
        }
        const bool whole = s.window.x0 == 0 && s.window.y0 == 0 && s.window.x1 == plan.nx && s.window.y1 == plan.ny;
        if (settled || whole) return s;
    }
}

}  // namespace

CrownLayer coreLayer(const HeightWindow& window, const std::vector<Candidate>& kept, const Rect& core,
                     const std::vector<std::int32_t>& windowLabels, const std::vector<std::uint8_t>& inArea)
{
    CrownLayer layer;
    const auto w = static_cast<std::size_t>(window.rect.width());
    const std::int32_t cw = core.width(), ch = core.height();
    const std::size_t firstColumn = static_cast<std::size_t>(core.x0 - window.rect.x0);
    const auto rowStart = [&](std::int32_t y) { return static_cast<std::size_t>(y + core.y0 - window.rect.y0) * w + firstColumn; };
    layer.labels.resize(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch));  // each cell written below
    // The core label of a window label: 0 before its first cell, -1 for a top
    // outside the area of interest.
    std::vector<std::int32_t> compact(kept.size() + 1, 0);
    for (std::size_t i = 0; i < inArea.size(); ++i)
        if (!inArea[i]) compact[i + 1] = -1;
    std::int32_t* out = layer.labels.data();
    for (std::int32_t y = 0; y < ch; ++y) {
        const std::size_t row = rowStart(y);
        const std::int32_t* local = windowLabels.data() + row;
        const std::uint8_t* valid = window.valid.data() + row;
        const float* heights = window.heights.data() + row;
        for (std::int32_t x = 0; x < cw; ++x, ++out) {
            *out = 0;
            if (local[x] <= 0 || !valid[x]) continue;
            std::int32_t& label = compact[static_cast<std::size_t>(local[x])];
            if (label < 0) continue;
            if (label == 0) {
                const Candidate& top = kept[static_cast<std::size_t>(local[x] - 1)];
                const std::size_t topAt = static_cast<std::size_t>(top.y) * w + static_cast<std::size_t>(top.x);
                const float topHeight = window.valid[topAt] ? top.height : std::numeric_limits<float>::quiet_NaN();
                layer.parts.push_back(CrownPart{top.x + window.rect.x0, top.y + window.rect.y0, 0, 0.0, 0.0f, topHeight});
                label = static_cast<std::int32_t>(layer.parts.size());
            }
            CrownPart& part = layer.parts[static_cast<std::size_t>(label - 1)];
            const float height = heights[x];
            ++part.cells;
            part.heightSum += static_cast<double>(height);
            // A select rather than a branch: the heights come in no order.
            const float highest = part.heightMax;
            part.heightMax = part.cells == 1 || height > highest ? height : highest;
            *out = label;
        }
    }
    // Each part's heights, then sorted: the merge takes percentiles and sums
    // from them whatever the tiles cut.
    std::vector<std::size_t> next(layer.parts.size() + 1, 0);
    for (std::size_t k = 0; k < layer.parts.size(); ++k) next[k + 1] = next[k] + static_cast<std::size_t>(layer.parts[k].cells);
    layer.heights.resize(next.back());
    const std::int32_t* labels = layer.labels.data();
    for (std::int32_t y = 0; y < ch; ++y) {
        const float* heights = window.heights.data() + rowStart(y);
        for (std::int32_t x = 0; x < cw; ++x, ++labels)
            if (*labels != 0) layer.heights[next[static_cast<std::size_t>(*labels - 1)]++] = heights[x];
    }
    std::vector<std::uint32_t> scratch;
    for (std::size_t k = 0, from = 0; k < layer.parts.size(); ++k) {
        const auto cells = static_cast<std::size_t>(layer.parts[k].cells);
        sortHeights(std::span<float>(layer.heights.data() + from, cells), scratch);
        from += cells;
    }
    return layer;
}

namespace {

// The pieces of the core's crowns (4-connected cells of one label), in cell
// coordinates of the whole raster.
std::vector<CrownPiece> polygonizeCore(const std::vector<std::int32_t>& labels, const Rect& core)
{
    std::vector<CrownPiece> pieces;
    for (LabelPolygon& p : polygonizeLabels(labels.data(), core.width(), core.height(), core.x0, core.y0))
        pieces.push_back(CrownPiece{p.label, std::move(p.wkb)});
    return pieces;
}

// The pieces in the order of their crowns' tops (row-major, the order of the
// crowns' ids), each crown's pieces in the order of their first cells: the
// merge reads the pieces of a row of tiles side by side and holds only the
// crowns still open.
void sortByTop(std::vector<CrownPiece>& pieces, const std::vector<CrownPart>& parts)
{
    const auto key = [&parts](const CrownPiece& p) {
        if (p.label <= 0 || static_cast<std::size_t>(p.label) > parts.size()) return std::pair{-1, -1};
        const CrownPart& part = parts[static_cast<std::size_t>(p.label) - 1];
        return std::pair{part.row, part.column};
    };
    std::stable_sort(pieces.begin(), pieces.end(),
                     [&key](const CrownPiece& a, const CrownPiece& b) { return key(a) < key(b); });
}

// The region growing of the window's tops, its labels in window cells. The
// growth plants a seed two cells from every edge: along the raster's own
// edges the window is framed by two cells of ground, as cells outside the
// raster count, so that a top in the first or last column or row grows.
std::vector<std::int32_t> growCrowns(const Plan& plan, const CandidateWindow& s, std::vector<TMAXIMUM> tops,
                                     const std::function<void(double)>& progress)
{
    constexpr std::int32_t FRAME = 2;
    const std::int32_t w = s.window.width(), h = s.window.height();
    const std::int32_t left = s.edges.left ? 0 : FRAME, top = s.edges.top ? 0 : FRAME;
    const std::int32_t fw = w + left + (s.edges.right ? 0 : FRAME), fh = h + top + (s.edges.bottom ? 0 : FRAME);
    const auto at = [](std::int32_t x, std::int32_t y, std::int32_t width) {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
    };
    Raster framed(static_cast<std::size_t>(fw) * static_cast<std::size_t>(fh), 0.0f);
    for (std::int32_t y = 0; y < h; ++y)
        std::copy_n(s.filtered.begin() + static_cast<std::ptrdiff_t>(at(0, y, w)), w,
                    framed.begin() + static_cast<std::ptrdiff_t>(at(left, y + top, fw)));
    for (TMAXIMUM& t : tops) {
        t.X += left;
        t.Y += top;
    }
    GrowthParameters parameters = plan.options.grow;
    parameters.PIXELSIZE = static_cast<float>(plan.pixelSize());
    RegionGrowing run(fw, fh, framed.data(), parameters);
    const RegionGrowing::Paint noPaint = [](const TKORUNA&, std::uint8_t, std::uint8_t, std::uint8_t) {};
    run.plant(tops.data(), static_cast<std::int32_t>(tops.size()), noPaint);
    run.grow(noPaint, [&](std::int32_t finished, std::int32_t total) {
        if (total > 0) progress(static_cast<double>(finished) / total);
    });
    const std::vector<std::int32_t> framedLabels = run.crownLabels();
    std::vector<std::int32_t> labels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (std::int32_t y = 0; y < h; ++y)
        std::copy_n(framedLabels.begin() + static_cast<std::ptrdiff_t>(at(left, y + top, fw)), w,
                    labels.begin() + static_cast<std::ptrdiff_t>(at(0, y, w)));
    return labels;
}

// A tile whose window no cell of the area of interest reaches: no tops, no
// crowns, its raster not read.
TileResult untouchedTile(const Plan& plan, std::int32_t index, const Zones& zones)
{
    const Tile tile = plan.tile(index);
    TileResult r;
    r.buffer = plan.buffer;
    const std::size_t cells = static_cast<std::size_t>(tile.core.width()) * static_cast<std::size_t>(tile.core.height());
    if (plan.options.flood()) r.flood.labels.assign(cells, 0);
    if (plan.options.growing()) r.grow.labels.assign(cells, 0);
    if (plan.inventory.summaries()) r.summary = summariseTile(plan, zones, tile.core, tile.window, {}, {});
    return r;
}

}  // namespace

TileResult computeTile(const Plan& plan, std::int32_t index, const TileProgress& progress)
{
    // The tops take a fifth of a tile's time, the crowns the rest: each method
    // its share, a little of it for the polygons.
    const auto tell = [&progress](double fraction) {
        if (progress) progress(fraction);
    };
    const double methodShare = 0.8 / ((plan.options.flood() ? 1 : 0) + (plan.options.growing() ? 1 : 0));
    double methodStart = 0.2;
    const auto withinMethod = [&](double fraction) { tell(methodStart + methodShare * 0.9 * fraction); };
    const auto start = std::chrono::steady_clock::now();
    const Zones zones(plan);
    if (!zones.reaches(plan.tile(index).window)) return untouchedTile(plan, index, zones);
    const InputRaster raster(plan.input, plan.options.band);
    const Tile tile = plan.tile(index);
    const Settled s = settleTile(raster, plan, tile.core);
    tell(0.2);
    TileResult r;
    r.buffer = s.buffer;
    // Every top floods and grows, so that the crowns kept are those of the
    // whole raster; only those in the area of interest are kept.
    std::vector<std::uint8_t> inArea(s.kept.size());
    for (std::size_t i = 0; i < inArea.size(); ++i) inArea[i] = zones.inArea(s.kept[i].x + s.window.x0, s.kept[i].y + s.window.y0);
    for (std::size_t i = 0; i < inArea.size(); ++i) {
        const Candidate& c = s.kept[i];
        if (!tile.core.contains(c.x + s.window.x0, c.y + s.window.y0) || !inArea[i]) continue;
        r.tops.push_back(TileTop{c.x + s.window.x0, c.y + s.window.y0, c.height, c.smoothed, c.clearing * plan.pixelSize()});
    }

    std::vector<TMAXIMUM> tops(s.kept.size());
    for (std::size_t i = 0; i < tops.size(); ++i) {
        tops[i].X = s.kept[i].x;
        tops[i].Y = s.kept[i].y;
        tops[i].REALH = s.kept[i].height;
        tops[i].FLTH = s.kept[i].smoothed;
    }
    const std::int32_t w = s.window.width(), h = s.window.height();
    // A method's labels of the window as the core's crown layer, its polygons drawn.
    const auto coreCrowns = [&](const std::vector<std::int32_t>& labels, CrownLayer& layer) {
        withinMethod(1.0);
        layer = coreLayer(s.heights, s.kept, tile.core, labels, inArea);
        layer.pieces = polygonizeCore(layer.labels, tile.core);
        sortByTop(layer.pieces, layer.parts);
        methodStart += methodShare;
        tell(methodStart);
    };
    if (plan.options.flood())
        coreCrowns(floodFromTops(s.filtered, w, h, tops, static_cast<float>(plan.options.floodLimit),
                                 static_cast<float>(plan.options.floodTolerance), 1, withinMethod),
                   r.flood);
    if (plan.options.growing()) coreCrowns(growCrowns(plan, s, tops, withinMethod), r.grow);
    if (plan.inventory.summaries())
        r.summary = summariseTile(plan, zones, tile.core, s.window, s.heights.valid,
                                  plan.options.flood() ? r.flood.labels : r.grow.labels);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

bool runTile(const Plan& plan, std::int32_t index, const std::string& workdir, const TileProgress& progress)
{
    if (index < 0 || index >= plan.tileCount())
        throw Failure("tile " + std::to_string(index) + " is not in the plan (0.." + std::to_string(plan.tileCount() - 1) + ")");
    const std::string key = planKey(plan);
    if (tileComplete(workdir, index, key)) return false;
    checkInputUnchanged(plan);
    const TileResult r = computeTile(plan, index, progress);

    const std::string folder = tileFolder(workdir, index);
    // What runs of this tile killed on this machine left.
    const std::string base = std::filesystem::path(folder).filename().string();
    removeAbandonedStaging(workdir, {base, base + ".replaced"});
    StagedFolder staged(folder);
    const Tile tile = plan.tile(index);
    writeTileTops(staged.file("tops.bin"), r.tops);
    for (const auto& [name, layer] : {std::pair<std::string, const CrownLayer*>{"flood", &r.flood}, {"grow", &r.grow}}) {
        if (name == "flood" ? !plan.options.flood() : !plan.options.growing()) continue;
        writeCrownParts(staged.file(name + ".bin"), layer->parts);
        writeCrownLabels(staged.file(name + ".labels"), layer->labels, tile.core.width(), tile.core.height());
        writeCrownPieces(staged.file(name + ".pieces"), layer->pieces);
        writeCrownHeights(staged.file(name + ".heights"), layer->heights);
    }
    if (plan.inventory.summaries()) writeTileSummary(staged.file("summary.bin"), r.summary);
    writeTileMeta(staged.file("meta.json"), key, index,
                  TileMeta{static_cast<std::int64_t>(r.tops.size()), r.buffer, r.seconds});
    publishReplacing(staged, folder, "tile", [&] { return tileComplete(workdir, index, key); });
    return true;
}

}  // namespace forest::crownmap
