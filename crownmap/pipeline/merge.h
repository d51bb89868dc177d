// The merge: the partial results of every tile become the final outputs,
// streamed tile by tile, never the whole raster in memory. It writes the
// merge parts still missing (crownmap/pipeline/merge_parts.h), then joins
// them in id order into crowns.gpkg (crownmap/output/gpkg_join.h), writes the
// stands, the grid and the crown rasters, and publishes them with run.json as
// one set. Whatever the parts' boundaries, the outputs are the same.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gdal.h>
#include <nlohmann/json.hpp>

#include "crownmap/pipeline/merge_parts.h"
#include "crownmap/plan/plan.h"

namespace forest::crownmap {

struct MergeSettings {
    double planSeconds = 0.0;  // 0 when unknown (a split run)
    int jobs = 1;              // threads for the missing parts, and for the crown rasters beside the GeoPackage
    // Where set: called once the merge reads no more of the tiles, beside the
    // GeoPackage still being written, with the threads it may use (a run
    // removes its own tiles then).
    std::function<void(int threads)> tilesRead;
};

// What a merge wrote, for the run's last lines.
struct MergeSummary {
    nlohmann::ordered_json counts;       // run.json's
    std::vector<std::string> warnings;   // run.json's: the plan's, then the merge's
    std::size_t mergeWarnings = 0;       // the last ones, found by the merge
    std::vector<std::string> outputs;    // the files published, in outdir
};

// Writes crowns.gpkg, crowns_flood.tif, crowns_grow.tif and run.json into
// outdir as one set (crownmap/support/result_set.h), which also removes what would
// describe an earlier result beside them: the statistics and overviews GIS
// tools left beside a replaced raster (.aux.xml, .ovr) and the crown raster
// of a method not run. Fails, naming them, when tiles are missing, and when
// the input is one of the outputs. Uses the complete merge parts there and
// writes the missing ones first, a tile row each. Warns of a crown limit at
// or above the height limit, with the tops below it.
MergeSummary mergeTiles(const std::string& workdir, const std::string& outdir, const MergeSettings& settings,
                GDALProgressFunc progress, void* progressData);

class StagedFolder;

// A merge that joins the merge parts into crowns.gpkg as they are complete,
// while the tiles run (crownmap/pipeline/run.h), and finishes after them; the
// outputs are those of mergeTiles. Any thread may call joinRows, one at a
// time.
class StreamedMerge {
public:
    // Checks the output folder as mergeTiles does and makes its staging
    // folder; crowns.gpkg is begun by the first join.
    StreamedMerge(const std::string& workdir, const std::string& outdir, int jobs);
    ~StreamedMerge();
    StreamedMerge(const StreamedMerge&) = delete;
    StreamedMerge& operator=(const StreamedMerge&) = delete;

    // Joins the merge parts of the tile rows after those joined, a tile row
    // each, up to tile row `to` or the first not written; returns the tile
    // row it reached.
    std::int32_t joinRows(std::int32_t to);
    // The crown rasters, one for each crown method: crown raster k written
    // down to tile row `ready`, with every tile of the first `complete` tile
    // rows complete and every tile row below `ready` reaching only those
    // (its tiles' windows). One thread at a time for each raster.
    std::size_t crownRasters() const { return methods_.size(); }
    void writeCrownRows(std::size_t k, std::int32_t complete, std::int32_t ready);
    // After every tile: the rest of mergeTiles. A part joined that a tile
    // has made stale since (its buffer grew) starts the join again.
    MergeSummary finish(const MergeSettings& settings, GDALProgressFunc progress, void* progressData);

private:
    struct GeoPackage;
    struct CrownRaster;
    void openGeoPackage();
    CrownRaster& crownRaster(std::size_t k);

    std::string workdir_, outdir_;
    int jobs_ = 1;
    std::unique_ptr<Plan> plan_;
    std::unique_ptr<StagedFolder> staged_;
    std::unique_ptr<GeoPackage> gpkg_;
    std::vector<PartMeta> joined_;
    std::vector<std::string> methods_;
    std::vector<std::unique_ptr<CrownRaster>> rasters_;
};

// Creates the output folder and those above it; fails naming it, and saying
// so when it is a file.
void createOutputFolder(const std::string& outdir);

constexpr const char* CROWNMAP_VERSION = "crownmap 1.0";

}  // namespace forest::crownmap
