/*
 * Joins the tiles' crown labels into one GeoTIFF of crown ids, one row of blocks at a time from
 * the top. For each block row it opens the tiles that reach into it, turns their labels into ids
 * in a strip as wide as the raster, and cuts the strip into blocks. The position and the open
 * tiles are kept between calls, so writeUpTo can be called again as more tile rows become ready;
 * finish writes the rest and closes the file.
 */
#include "crownmap/pipeline/label_raster.h"

#include <algorithm>
#include <utility>

#include "crownmap/output/layers.h"
#include "crownmap/plan/tile_files.h"
#include "crownmap/support/gdal_support.h"

namespace forest::crownmap {

// A tile whose rows are still being copied. Its labels count from 1 in the order of its crown
// parts, so part k has its id at ids[k + 1].
struct CrownRasterWriter::OpenTile {
    Rect core;
    CrownLabelReader labels;
    std::vector<std::int32_t> ids;  // of its labels
};

CrownRasterWriter::CrownRasterWriter(std::string path, const Plan& plan, std::string workdir, std::string method, int jobs)
    : path_(std::move(path)), workdir_(std::move(workdir)), method_(std::move(method)), plan_(plan)
{
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    const std::string threads = "NUM_THREADS=" + std::to_string(std::max(1, jobs));
    const char* options[] = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "COMPRESS=DEFLATE", "BIGTIFF=IF_SAFER",
                             threads.c_str(), nullptr};
    ds_.reset(driver->Create(path_.c_str(), plan.nx, plan.ny, 1, GDT_Int32, const_cast<char**>(options)));
    if (!ds_) failWriting(path_);
    ds_->SetGeoTransform(const_cast<double*>(plan.geotransform.data()));
    if (const auto srs = spatialReference(plan)) ds_->SetSpatialRef(srs.get());
    GDALRasterBand* band = ds_->GetRasterBand(1);
    // The strip starts as 0 too, so cells that get no crown's id read as no-data.
    band->SetNoDataValue(0.0);
    band->GetBlockSize(&blockWidth_, &blockHeight_);
}

// Defaulted here because destroying open_ needs the full definition of OpenTile, which stands in
// this file.
CrownRasterWriter::~CrownRasterWriter() = default;

// Writes the block rows that the first `ready` tile rows cover in full. With tiles of 1000 rows,
// blocks of 256 and ready = 1, the strips ending at 256, 512 and 768 are written; the one ending
// at 1024 needs the second tile row, so the method returns with y0_ at 768 and a later call goes
// on from there.
void CrownRasterWriter::writeUpTo(TileRows& rows, std::int32_t ready)
{
    const Plan& plan = plan_;
    GDALRasterBand* band = ds_->GetRasterBand(1);
    const std::int64_t readyY = std::min<std::int64_t>(plan.ny, static_cast<std::int64_t>(ready) * plan.options.tileSize);
    for (; y0_ < plan.ny; y0_ += blockHeight_) {
        const std::int32_t y0 = y0_, y1 = std::min(plan.ny, y0 + blockHeight_);
        if (y1 > readyY) return;
        // A strip can span several tile rows: the one from 768 to 1024 still needs tile row 0 and
        // opens row 1, which starts at 1000.
        while (nextRow_ < plan.tilesY && nextRow_ * plan.options.tileSize < y1) {
            for (std::int32_t i = nextRow_ * plan.tilesX; i < (nextRow_ + 1) * plan.tilesX; ++i) {
                CrownLayer tile;  // without its labels
                tile.parts = readCrownParts(plan, workdir_, i, method_);
                open_.push_back(OpenTile{plan.tile(i).core, CrownLabelReader(plan, workdir_, i, method_, tile.parts.size()),
                                         partIds(tile, rows)});
            }
            ++nextRow_;
        }
        strip_.assign(static_cast<std::size_t>(plan.nx) * static_cast<std::size_t>(y1 - y0), 0);
        for (OpenTile& t : open_) {
            // The strip's rows that lie in this tile's core; the reader wants them counted from
            // the core's own top.
            const std::int32_t from = std::max(y0, t.core.y0), to = std::min(y1, t.core.y1);
            if (from >= to) continue;
            const std::int32_t w = t.core.width();
            tileRows_.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(to - from));
            t.labels.read(from - t.core.y0, to - t.core.y0, tileRows_.data());
            for (std::int32_t y = from; y < to; ++y)
                for (std::int32_t x = 0; x < w; ++x)
                    strip_[static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(plan.nx) + static_cast<std::size_t>(t.core.x0 + x)] =
                        t.ids[static_cast<std::size_t>(tileRows_[static_cast<std::size_t>(y - from) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)])];
        }
        // Each block straight to the writer, past GDAL's block cache (whose
        // lock the tiles' reads share), from the left; the cells beyond the
        // raster's edge are 0, as GDAL fills them.
        block_.resize(static_cast<std::size_t>(blockWidth_) * static_cast<std::size_t>(blockHeight_));
        // The last block may be partly outside: a raster 600 wide has blocks at 0, 256 and 512,
        // the last with 88 columns of data.
        for (std::int32_t bx = 0; bx * blockWidth_ < plan.nx; ++bx) {
            const std::int32_t x0 = bx * blockWidth_, w = std::min(blockWidth_, plan.nx - x0);
            std::fill(block_.begin(), block_.end(), 0);
            for (std::int32_t y = 0; y < y1 - y0; ++y)
                std::copy_n(strip_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(plan.nx) + static_cast<std::size_t>(x0),
                            w, block_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(blockWidth_));
            if (band->WriteBlock(bx, y0 / blockHeight_, block_.data()) != CE_None) failWriting(path_);
        }
        // The tile rows this block row finished.
        while (firstRow_ < nextRow_ && (firstRow_ + 1) * plan.options.tileSize <= y1) {
            // Tiles are opened row by row, so the oldest row's tilesX tiles stand at the front. A
            // last tile row that the raster's edge cuts short does not meet the test above and
            // stays open until finish.
            open_.erase(open_.begin(), open_.begin() + plan.tilesX);
            rows.passed(firstRow_++);
        }
    }
}

void CrownRasterWriter::finish(TileRows& rows)
{
    // With all tile rows ready the limit is the raster's height, so no strip is held back.
    writeUpTo(rows, plan_.tilesY);
    open_.clear();
    closeWritten(ds_, path_);
}

void writeCrownRaster(const std::string& path, const Plan& plan, const std::string& workdir, const std::string& method,
                      TileRows& rows, int jobs)
{
    CrownRasterWriter writer(path, plan, workdir, method, jobs);
    writer.finish(rows);
}

}  // namespace forest::crownmap
