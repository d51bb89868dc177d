// A GeoPackage layer's R-tree written in one pass after its features, packed
// and in sorted order, instead of SQLite inserting each feature's box into it
// through a trigger (tens of thousands of instructions a feature).
//
// The layer keeps the standard index (the rtree virtual table, GDAL's
// triggers and its gpkg_extensions row): BulkRtree makes it while the layer
// is empty, holds back only the insert trigger while the features are
// written, then writes the tree's nodes straight into the rtree's tables and
// puts the trigger back.
//
// The boxes are sorted outside memory: held up to a run of `runEntries`, each
// full run sorted and written to a temporary file beside the GeoPackage, the
// runs merged while the nodes are written; so the memory stays bounded
// whatever the number of features. The temporary file is unlinked as soon as
// it is opened: nothing is left of it when the write ends, fails or the
// process is killed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

namespace forest::crownmap {

// A feature's box as SQLite's R-tree keeps it: single precision, rounded
// outwards.
struct RtreeEntry {
    std::int64_t id = 0;
    float minX = 0.0f, maxX = 0.0f, minY = 0.0f, maxY = 0.0f;
};

RtreeEntry rtreeEntry(std::int64_t id, const OGREnvelope& box);

class SortedBoxes;

class BulkRtree {
public:
    // 64 MiB of boxes.
    static constexpr std::size_t RUN_ENTRIES = (std::size_t{64} << 20) / sizeof(RtreeEntry);
    // What prepare holds a box, about: the box, its link, its share of a
    // node, and the sorts' merges.
    static constexpr std::int64_t PACKED_BYTES_PER_BOX = 80;

    // Right after the layer (created with SPATIAL_INDEX=NO) and its fields,
    // before any feature.
    BulkRtree(GDALDataset& gpkg, OGRLayer& layer, std::string path, std::size_t runEntries = RUN_ENTRIES);
    ~BulkRtree();
    BulkRtree(const BulkRtree&) = delete;
    BulkRtree& operator=(const BulkRtree&) = delete;

    // Every feature written that has a geometry.
    void add(std::int64_t id, const OGRGeometry& geometry);
    // A feature whose box is known (rtreeEntry of its envelope).
    void add(const RtreeEntry& entry);
    // The same by the geometry's box, not empty.
    void add(std::int64_t id, const OGREnvelope& box);

    // The boxes added.
    std::uint64_t size() const;
    // After the last feature, on any thread and without the GeoPackage: the
    // tree packed on up to `threads` threads and held in memory, for finish
    // to write (optional).
    void prepare(int threads = 1);
    // After the last feature: the tree written, the trigger back.
    void finish();
    // The sorted runs of boxes that went through the temporary files.
    std::size_t runs() const { return runs_; }

private:
    struct Packed;
    template <typename Out>
    void packInto(Out& out);
    void packOnThreads(Packed& out, int threads);

    GDALDataset& gpkg_;
    std::string path_, table_, triggerSql_;
    std::size_t runEntries_, nodeSize_ = 0;
    std::unique_ptr<SortedBoxes> entries_;
    std::unique_ptr<Packed> packed_;
    std::size_t runs_ = 0;
};

}  // namespace forest::crownmap
