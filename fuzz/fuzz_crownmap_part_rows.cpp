// The join of merge parts with one file of a part's rows replaced by the
// input (its first byte chooses which): a damaged file is refused naming it,
// or what it holds is joined into a GeoPackage of sound features.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/failure.h"
#include "crownmap/support/gdal_support.h"
#include "crownmap/pipeline/merge.h"
#include "crownmap/pipeline/tile.h"
#include "crownmap/crownmap_support.h"
#include "fuzz_support.h"

namespace {

namespace cm = forest::crownmap;

const char* const FILES[] = {"tops.rows", "crowns_flood.rows"};

// A small sample forest in tiles of 64 cells (flooding only), its tiles and
// its one merge part, once.
struct Fixture {
    std::string workdir, folder, out, kept;
    Fixture()
    {
        cm::initialiseGdal();
        const std::filesystem::path root = forest::fuzz::scratch();
        cm::testing::writeGeoTiff(cm::testing::sampleForest(40, 2), (root / "chm.tif").string());
        cm::Options o;
        o.tileSize = 64;
        o.crowns = "flood";
        workdir = (root / "work").string();
        const cm::Plan plan = cm::makePlan((root / "chm.tif").string(), o);
        cm::writePlan(plan, workdir);
        for (std::int32_t i = 0; i < plan.tileCount(); ++i) cm::runTile(plan, i, workdir);
        cm::writeMergePart(plan, workdir, {0, plan.tilesY});
        char name[64];
        std::snprintf(name, sizeof name, "/merge/rows_000000_%06d", plan.tilesY);
        folder = workdir + name;
        out = (root / "out").string();
        kept = (root / "kept").string();
        std::filesystem::copy(folder, kept);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Fixture fixture;
    if (size == 0) return 0;
    forest::fuzz::withFileReplaced(fixture.folder, fixture.kept, FILES[data[0] % std::size(FILES)], data, size,
                                   [&] { cm::mergeTiles(fixture.workdir, fixture.out, {0.0, 1 + data[0] / 128}, nullptr, nullptr); });
    return 0;
}
