// The join: the merge parts' files of rows inserted into a layer of
// crowns.gpkg as they are stored, GeoPackage geometries ready made, in id
// order, in one transaction, with the layer's spatial index made once after
// them (crownmap/output/gpkg_rtree.h). Everything here speaks SQLite to the
// GeoPackage GDAL has open; callers hand it files of rows, never SQL.
#pragma once

#include <cstdint>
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

// The layer's features of every part, in id order, copied as they are
// stored, their ids moved past the tops of the parts above, in one
// transaction whatever the parts; then the layer's spatial index, its count
// and its extent. With `beside`, another thread reads the parts while this
// one writes.
void joinLayer(GDALDataset& gpkg, const std::string& path, OGRLayer& layer, const std::vector<JoinedPart>& parts, bool beside);

}  // namespace forest::crownmap
