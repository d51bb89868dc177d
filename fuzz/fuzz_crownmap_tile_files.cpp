// The readers of a crownmap tile's files, as the merge reads them, with one of
// the files replaced by the input (its first byte chooses which): what they
// accept lies in the tile and the raster, never beyond.
#include <cmath>
#include <cstdint>
#include <filesystem>

#include "core/failure.h"
#include "crownmap/support/gdal_support.h"
#include "crownmap/pipeline/tile.h"
#include "crownmap/plan/tile_files.h"
#include "crownmap/crownmap_support.h"
#include "fuzz_support.h"

namespace {

namespace cm = forest::crownmap;

constexpr std::int32_t TILE = 4;  // the middle one of 3 x 3
const char* const FILES[] = {"meta.json", "tops.bin", "flood.bin", "flood.pieces", "flood.heights", "flood.labels"};

// A sample forest of 160 x 160 cells, its plan in tiles of 64 cells (flooding
// only) and every tile computed, once.
struct Fixture {
    std::string workdir, folder, kept;
    cm::Plan plan;
    Fixture()
    {
        cm::initialiseGdal();
        const std::filesystem::path root = forest::fuzz::scratch();
        cm::testing::writeGeoTiff(cm::testing::sampleForest(160, 1), (root / "chm.tif").string());
        cm::Options o;
        o.tileSize = 64;
        o.crowns = "flood";
        workdir = (root / "work").string();
        plan = cm::makePlan((root / "chm.tif").string(), o);
        cm::writePlan(plan, workdir);
        for (std::int32_t i = 0; i < plan.tileCount(); ++i) cm::runTile(plan, i, workdir);
        folder = cm::tileFolder(workdir, TILE);
        kept = (root / "kept").string();
        std::filesystem::copy(folder, kept);
    }
};

void readAsTheMergeDoes(const cm::Plan& plan, const std::string& workdir)
{
    const cm::TileMeta meta = cm::readTileMeta(plan, workdir, TILE);
    const cm::Rect core = plan.tile(TILE).core;
    if (meta.buffer < plan.buffer || meta.tops < 0) forest::fuzz::broken("meta.json out of range accepted");
    for (const cm::TileTop& t : cm::readTileTops(plan, workdir, TILE))
        if (!core.contains(t.column, t.row) || !std::isfinite(t.height)) forest::fuzz::broken("a top outside the core accepted");
    const cm::CrownLayer layer = cm::readCrownLayer(plan, workdir, TILE, "flood");
    for (const cm::CrownPart& p : layer.parts)
        if (p.column < 0 || p.row < 0 || p.column >= plan.nx || p.row >= plan.ny || p.cells < 1)
            forest::fuzz::broken("a crown outside the raster accepted");
    for (const std::int32_t label : layer.labels)
        if (label < 0 || static_cast<std::size_t>(label) > layer.parts.size()) forest::fuzz::broken("a label of no crown accepted");
    const std::vector<float> heights = cm::readCrownHeights(plan, workdir, TILE, "flood", layer.parts);
    std::size_t cells = 0;
    for (const cm::CrownPart& p : layer.parts) cells += static_cast<std::size_t>(p.cells);
    if (heights.size() != cells) forest::fuzz::broken("heights of other crowns accepted");
    for (const float h : heights)
        if (!std::isfinite(h)) forest::fuzz::broken("a height that is not finite accepted");
    cm::CrownPieceReader pieces(plan, workdir, TILE, "flood", layer.parts.size());
    for (cm::CrownPiece piece; pieces.next(piece);)
        if (piece.label < 1 || static_cast<std::size_t>(piece.label) > layer.parts.size() || piece.wkb.size() < 9)
            forest::fuzz::broken("a piece of no crown accepted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Fixture fixture;
    if (size == 0) return 0;
    forest::fuzz::withFileReplaced(fixture.folder, fixture.kept, FILES[data[0] % std::size(FILES)], data, size,
                                   [&] { readAsTheMergeDoes(fixture.plan, fixture.workdir); });
    return 0;
}
