// The join: the merge parts' files of rows inserted into a layer of
// crowns.gpkg as they are stored, GeoPackage geometries ready made, in id
// order, in one transaction, with the layer's spatial index made once after
// them (crownmap/output/gpkg_rtree.h). Everything here speaks SQLite to the
// GeoPackage GDAL has open; callers hand it files of rows, never SQL.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <gdal_priv.h>

namespace forest::crownmap {

// GDAL's date of this thread for the GeoPackage written meanwhile.
class FixedDate {
public:
    FixedDate() { CPLSetThreadLocalConfigOption("OGR_CURRENT_DATE", "2000-01-01T00:00:00.000Z"); }
    ~FixedDate() { CPLSetThreadLocalConfigOption("OGR_CURRENT_DATE", nullptr); }
    FixedDate(const FixedDate&) = delete;
    FixedDate& operator=(const FixedDate&) = delete;
};

// One merge part as the join reads it: the folder of its files of rows
// (crownmap/output/part_rows.h) and how many tops it holds, the ids its rows
// are numbered by from 1.
struct JoinedPart {
    std::string folder;
    std::int64_t tops = 0;
};

class SqliteDb;

// The layers' features of every part, in id order, copied as they are
// stored, their ids moved past the tops of the parts above, in one
// transaction whatever the parts; then each layer's spatial index, its count
// and its extent. The parts come in order, as they are complete: the rows
// they complete are joined at once, the layers taking turns a chunk of
// CHUNK_IDS ids at a time, so that the file is the same however the parts
// came. With `threads` above 1, another thread reads the parts while this one
// writes, and the spatial indexes are packed on the threads beside. Any
// thread may call, one at a time.
class GpkgJoin {
public:
    static constexpr std::int64_t CHUNK_IDS = 65536;

    // `layers`: empty, made without a spatial index, in the order their
    // chunks take turns.
    GpkgJoin(GDALDataset& gpkg, std::string path, const std::vector<OGRLayer*>& layers, int threads);
    ~GpkgJoin();
    GpkgJoin(const GpkgJoin&) = delete;
    GpkgJoin& operator=(const GpkgJoin&) = delete;

    // The next parts in id order: joins the chunks of ids they complete.
    void add(const std::vector<JoinedPart>& parts);
    // After the last part: the rest of the rows, then each layer's spatial
    // index, count and extent.
    void finish();

private:
    struct Layer;
    void copyUpTo(std::int64_t last);

    GDALDataset& gpkg_;
    std::string path_;
    int threads_ = 1;
    bool beside_ = false, open_ = false;
    std::unique_ptr<SqliteDb> out_;
    std::vector<JoinedPart> parts_;
    std::vector<std::unique_ptr<Layer>> layers_;
    std::int64_t given_ = 0, joined_ = 0;  // the ids of the parts given, and of those joined
};

}  // namespace forest::crownmap
