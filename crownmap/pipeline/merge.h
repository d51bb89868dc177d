// The merge: the partial results of every tile become the final outputs,
// streamed tile by tile, never the whole raster in memory.
//
// It runs in two steps. A merge part of some tile rows holds what depends on
// the tops of those rows: their features of the tree list and the polygons of
// their crowns, read from their own tile rows and from those whose tiles'
// windows reach them. Parts are written as their tiles complete, on several
// threads or machines, each into WORKDIR/merge/rows_FROM_TO (a file of rows
// of each layer, crownmap/output/part_rows.h, and meta.json, with the plan's key).
// The join then inserts the parts' features in id order into crowns.gpkg as
// they are stored, GeoPackage geometries ready made, builds each layer's
// spatial index once, and writes the stands, the grid and the crown rasters.
// Whatever the parts' boundaries, the outputs are the same.
#pragma once

#include <string>
#include <vector>

#include <gdal.h>

#include "crownmap/plan/plan.h"

namespace forest::crownmap {

struct MergeSettings {
    double planSeconds = 0.0;  // 0 when unknown (a split run)
    int jobs = 1;              // threads for the missing parts, and for the crown rasters beside the GeoPackage
};

// Tile rows [from, to); or raster rows, where said.
struct RowRange {
    std::int32_t from = 0, to = 0;
    bool operator==(const RowRange&) const = default;
};

// The buffer of each tile: its own when complete, else the plan's.
std::vector<std::int32_t> knownBuffers(const Plan& plan, const std::string& workdir);
// By tile row, the raster rows its tiles' windows span with these buffers.
std::vector<RowRange> windowRows(const Plan& plan, const std::vector<std::int32_t>& buffers);
// The tile rows a merge part of `rows` reads: every tile row whose window
// reaches one of its raster rows, and those between.
RowRange partReach(const Plan& plan, const std::vector<RowRange>& windows, RowRange rows);
// "FROM:TO", tile rows of the plan, 0 <= FROM < TO <= tile rows; throws
// Failure saying what is wrong otherwise.
RowRange rowRangeFromText(const std::string& text, const Plan& plan);

// Writes the merge part of tile rows `rows` unless a complete one is there;
// true when it wrote it. Fails, naming them, when tiles it reads are missing.
bool writeMergePart(const Plan& plan, const std::string& workdir, RowRange rows);
// The complete merge parts in the work folder, for `crownmap status`.
std::vector<RowRange> completeMergeParts(const Plan& plan, const std::string& workdir);

// Writes crowns.gpkg, crowns_flood.tif, crowns_grow.tif and run.json into
// outdir as one set (crownmap/support/result_set.h), which also removes what would
// describe an earlier result beside them: the statistics and overviews GIS
// tools left beside a replaced raster (.aux.xml, .ovr) and the crown raster
// of a method not run. Fails, naming them, when tiles are missing, and when
// the input is one of the outputs. Uses the complete merge parts there and
// writes the missing ones first, a tile row each.
void mergeTiles(const std::string& workdir, const std::string& outdir, const MergeSettings& settings,
                GDALProgressFunc progress, void* progressData);

// Creates the output folder and those above it; fails naming it, and saying
// so when it is a file.
void createOutputFolder(const std::string& outdir);

// Indices of the tiles not yet complete for the plan in workdir.
std::vector<std::int32_t> incompleteTiles(const Plan& plan, const std::string& workdir);

constexpr const char* CROWNMAP_VERSION = "crownmap 1.0";

}  // namespace forest::crownmap
