// The crown rasters (crowns_METHOD.tif): Int32 labels, the id of each
// cell's tree, from the tiles' label files.
#pragma once

#include <string>
#include <vector>

#include <gdal_priv.h>

#include "crownmap/pipeline/tile_rows.h"

namespace forest::crownmap {

// The crown raster of one method, a row of blocks at a time from the top
// down, each row's blocks from the left: the file's bytes do not depend on the
// tile size. Only the tiles that reach the block row are open; `jobs`
// threads compress. The rows of blocks are written as the tile rows they
// need are held by `rows` (TileRows::extend), while the tiles run; any thread
// may call, one at a time.
class CrownRasterWriter {
public:
    CrownRasterWriter(std::string path, const Plan& plan, std::string workdir, std::string method, int jobs);
    ~CrownRasterWriter();
    CrownRasterWriter(const CrownRasterWriter&) = delete;
    CrownRasterWriter& operator=(const CrownRasterWriter&) = delete;

    // Writes the rows of blocks whose cells lie in tile rows below `ready`,
    // which `rows` holds with every tile row their tiles' windows reach.
    void writeUpTo(TileRows& rows, std::int32_t ready);
    // The rest, with `rows` holding every tile row; the file closed.
    void finish(TileRows& rows);

private:
    struct OpenTile;
    std::string path_, workdir_, method_;
    const Plan& plan_;
    GDALDatasetUniquePtr ds_;
    int blockWidth_ = 0, blockHeight_ = 0;
    std::vector<OpenTile> open_;  // of the tile rows from firstRow_ on
    std::int32_t firstRow_ = 0, nextRow_ = 0, y0_ = 0;
    std::vector<std::int32_t> strip_, tileRows_, block_;
};

void writeCrownRaster(const std::string& path, const Plan& plan, const std::string& workdir, const std::string& method,
                      TileRows& rows, int jobs);

}  // namespace forest::crownmap
