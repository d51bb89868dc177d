#include "crownmap/pipeline/label_raster.h"

#include <algorithm>

#include <gdal_priv.h>

#include "crownmap/output/layers.h"
#include "crownmap/plan/tile_files.h"
#include "crownmap/support/gdal_support.h"

namespace forest::crownmap {

void writeCrownRaster(const std::string& path, const Plan& plan, const std::string& workdir, const std::string& method,
                      TileRows& rows, int jobs)
{
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    const std::string threads = "NUM_THREADS=" + std::to_string(std::max(1, jobs));
    const char* options[] = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "COMPRESS=DEFLATE", "BIGTIFF=IF_SAFER",
                             threads.c_str(), nullptr};
    GDALDatasetUniquePtr ds(driver->Create(path.c_str(), plan.nx, plan.ny, 1, GDT_Int32, const_cast<char**>(options)));
    if (!ds) failWriting(path);
    ds->SetGeoTransform(const_cast<double*>(plan.geotransform.data()));
    if (const auto srs = spatialReference(plan)) ds->SetSpatialRef(srs.get());
    GDALRasterBand* band = ds->GetRasterBand(1);
    band->SetNoDataValue(0.0);
    int blockWidth = 0, blockHeight = 0;
    band->GetBlockSize(&blockWidth, &blockHeight);
    struct OpenTile {
        Rect core;
        CrownLabelReader labels;
        std::vector<std::int32_t> ids;  // of its labels
    };
    std::vector<OpenTile> open;  // of the tile rows from `firstRow` on
    std::int32_t firstRow = 0, nextRow = 0;
    std::vector<std::int32_t> strip, tileRows;
    for (std::int32_t y0 = 0; y0 < plan.ny; y0 += blockHeight) {
        const std::int32_t y1 = std::min(plan.ny, y0 + blockHeight);
        while (nextRow < rows.read().to && nextRow * plan.options.tileSize < y1) {
            for (std::int32_t i = nextRow * plan.tilesX; i < (nextRow + 1) * plan.tilesX; ++i) {
                CrownLayer tile;  // without its labels
                tile.parts = readCrownParts(plan, workdir, i, method);
                open.push_back(OpenTile{plan.tile(i).core, CrownLabelReader(plan, workdir, i, method, tile.parts.size()),
                                        partIds(tile, rows)});
            }
            ++nextRow;
        }
        strip.assign(static_cast<std::size_t>(plan.nx) * static_cast<std::size_t>(y1 - y0), 0);
        for (OpenTile& t : open) {
            const std::int32_t from = std::max(y0, t.core.y0), to = std::min(y1, t.core.y1);
            if (from >= to) continue;
            const std::int32_t w = t.core.width();
            tileRows.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(to - from));
            t.labels.read(from - t.core.y0, to - t.core.y0, tileRows.data());
            for (std::int32_t y = from; y < to; ++y)
                for (std::int32_t x = 0; x < w; ++x)
                    strip[static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(plan.nx) + static_cast<std::size_t>(t.core.x0 + x)] =
                        t.ids[static_cast<std::size_t>(tileRows[static_cast<std::size_t>(y - from) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)])];
        }
        if (band->RasterIO(GF_Write, 0, y0, plan.nx, y1 - y0, strip.data(), plan.nx, y1 - y0, GDT_Int32, 0, 0) != CE_None)
            failWriting(path);
        for (std::int32_t bx = 0; bx * blockWidth < plan.nx; ++bx)
            if (band->FlushBlock(bx, y0 / blockHeight) != CE_None) failWriting(path);
        // The tile rows this block row finished.
        while (firstRow < nextRow && (firstRow + 1) * plan.options.tileSize <= y1) {
            open.erase(open.begin(), open.begin() + plan.tilesX);
            rows.passed(firstRow++);
        }
    }
    closeWritten(ds, path);
}

}  // namespace forest::crownmap
