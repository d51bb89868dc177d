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

void settleCandidates(std::vector<Candidate>& list, const InnerEdges& edges, std::int32_t undetected,
                      std::int32_t kernelHalf, double clearingMax, const std::function<double(std::size_t)>& clearingOf)
{
    const auto reachMax = static_cast<std::int32_t>(std::ceil(clearingMax));
    const std::int32_t side = std::max(1, reachMax);
    const std::int32_t bx = edges.w / side + 1;
    const std::int32_t by = edges.h / side + 1;
    std::vector<std::vector<std::int32_t>> buckets(static_cast<std::size_t>(bx) * static_cast<std::size_t>(by));

    for (std::size_t j = 0; j < list.size(); ++j) {
        Candidate& J = list[j];
        bool removed = false;
        // Cells of the band `undetected` wide along an inner edge, and all
        // beyond, may hold tops this window does not see.
        bool unsure = edges.distance(J.x, J.y) - (undetected - 1) <= reachMax;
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
        if (edges.distance(J.x, J.y) >= kernelHalf + RAY_REACH) {
            J.clearing = clearingOf(j);
            J.reachKnown = true;
        }
        buckets[static_cast<std::size_t>(cy) * static_cast<std::size_t>(bx) + static_cast<std::size_t>(cx)].push_back(static_cast<std::int32_t>(j));
    }
}

CandidateWindow findCandidates(const InputRaster& raster, const Plan& plan, const Rect& rect)
{
    const int kernel = kernelIndex(plan.options.kernel);
    const float limit = static_cast<float>(plan.options.minHeight);
    CandidateWindow s;
    s.window = rect;
    s.kernelHalf = kernelHalfWidthOf(plan.options.kernel);
    s.undetected = std::max(s.kernelHalf + 1, 2);
    s.heights = raster.read(s.window);
    const std::int32_t w = s.window.width(), h = s.window.height();
    s.filtered = kernel < 0 ? s.heights.heights : filterRaster(s.heights.heights, w, h, kernel);
    s.edges = InnerEdges{w, h, s.window.x0 > 0, s.window.x1 < plan.nx, s.window.y0 > 0, s.window.y1 < plan.ny};
    for (const TIMBOD& c : scanLocalMaxima(s.filtered.data(), w, h, limit).cells) {
        if (s.edges.distance(c.X, c.Y) < s.undetected) continue;
        const std::size_t at = static_cast<std::size_t>(c.Y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(c.X);
        s.candidates.push_back(Candidate{c.X, c.Y, s.filtered[at], s.heights.heights[at]});
    }
    // Window coordinates keep the order of the whole raster's.
    std::sort(s.candidates.begin(), s.candidates.end(), cleanupBefore);
    return s;
}

CrownEstimates estimatesInWindow(const CandidateWindow& s, const Candidate& top, const CleanupWeights& weights,
                                 double pixelSize, Window& rays)
{
    fillWindowRays(s.filtered, s.edges.w, s.edges.h, top.x, top.y, rays);
    return estimateCrown(rays, weights, pixelSize);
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
        settleCandidates(list, s.edges, s.undetected, s.kernelHalf, plan.clearingMax,
                         [&](std::size_t j) { return estimatesInWindow(s, list[j], weights, plan.pixelSize(), window).CISTR; });

        bool settled = true;
        for (const Candidate& c : list) {
            if (c.status == Status::unsure && core.contains(c.x + s.window.x0, c.y + s.window.y0)) settled = false;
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
    if (plan.options.flood()) {
        const std::vector<std::int32_t> labels =
            floodFromTops(s.filtered, w, h, tops, static_cast<float>(plan.options.floodLimit),
                          static_cast<float>(plan.options.floodTolerance), 1, withinMethod);
        withinMethod(1.0);
        r.flood = coreLayer(s.heights, s.kept, tile.core, labels, inArea);
        r.flood.pieces = polygonizeCore(r.flood.labels, tile.core);
        sortByTop(r.flood.pieces, r.flood.parts);
        methodStart += methodShare;
        tell(methodStart);
    }
    if (plan.options.growing()) {
        GrowthParameters parameters = plan.options.grow;
        parameters.PIXELSIZE = static_cast<float>(plan.pixelSize());
        RegionGrowing run(w, h, s.filtered.data(), parameters);
        const RegionGrowing::Paint noPaint = [](const TKORUNA&, std::uint8_t, std::uint8_t, std::uint8_t) {};
        run.plant(tops.data(), static_cast<std::int32_t>(tops.size()), noPaint);
        run.grow(noPaint, [&](std::int32_t finished, std::int32_t total) {
            if (total > 0) withinMethod(static_cast<double>(finished) / total);
        });
        withinMethod(1.0);
        r.grow = coreLayer(s.heights, s.kept, tile.core, run.crownLabels(), inArea);
        r.grow.pieces = polygonizeCore(r.grow.labels, tile.core);
        sortByTop(r.grow.pieces, r.grow.parts);
        methodStart += methodShare;
        tell(methodStart);
    }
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
