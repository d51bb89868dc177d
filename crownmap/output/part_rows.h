// A merge part's layer as a file of rows, LAYER.rows in the part's folder:
// each feature the values of the layer's columns (its id, its geometry as a
// GeoPackage stores it, its fields), typed as SQLite keeps them, so that the
// join inserts them into crowns.gpkg as they are, without GDAL's feature
// writer and without reading a database back.
//
// The file: "crownmap rows 1\n", a uint32 column count, then the rows, each a
// 0x01 byte and its values in column order, each a type byte (SQLite's:
// 1 integer, 2 real, 4 blob, 5 null) and an int64, a double, or a uint32 size
// and that many bytes; then a 0x00 byte, a uint64 row count, a byte telling
// whether the layer has an extent, and its MinX, MinY, MaxX, MaxY. Numbers in
// the byte order of the machine, as the tiles' files.
//
// The geometries are GeoPackage geometry blobs (little-endian, with an XY
// envelope except for points), their spatial reference id left 0: the join
// writes the id of its own layer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <ogr_geometry.h>

#include "core/atomic_file.h"

namespace forest::crownmap {

// The GeoPackage blob of a geometry, with spatial reference id `srsId`, byte
// for byte as GDAL's GeoPackage driver writes it.
void appendGpkgGeometry(const OGRGeometry& geometry, std::int32_t srsId, std::vector<std::uint8_t>& blob);

class PartRowsWriter {
public:
    PartRowsWriter(const std::string& path, std::uint32_t columns);
    void integer(std::int64_t value);
    void real(double value);
    void null();
    // The geometry column: the geometry's blob; its envelope joins the extent.
    void geometry(const OGRGeometry& geometry);
    // After the row's last value.
    void endRow();
    // Writes the trailer and puts the file in place; fails naming it.
    void commit();
    const std::string& path() const { return file_.target(); }

private:
    void put(const void* bytes, std::size_t size);
    void flush();

    AtomicFile file_;
    std::uint32_t columns_ = 0, inRow_ = 0;
    std::uint64_t rows_ = 0;
    OGREnvelope extent_;
    bool any_ = false;
    std::vector<std::uint8_t> buffer_, blob_;
};

// A part's rows read back one after another, each value checked.
class PartRowsReader {
public:
    struct Value {
        int type = 5;             // SQLite's type code
        std::int64_t integer = 0;
        double real = 0.0;
        std::span<const std::uint8_t> bytes;  // a blob's, valid until the next row
    };
    PartRowsReader(const std::string& path, std::uint32_t columns);
    ~PartRowsReader();
    PartRowsReader(const PartRowsReader&) = delete;
    PartRowsReader& operator=(const PartRowsReader&) = delete;

    // The next row's values, false after the last; then the trailer read and
    // checked.
    bool next(std::vector<Value>& row);
    // After the last row: the layer's extent, when it has features with a
    // geometry.
    bool extent(OGREnvelope& e) const
    {
        e = extent_;
        return any_;
    }
    const std::string& path() const { return path_; }

private:
    [[noreturn]] void damaged(const std::string& why) const;
    void take(void* to, std::size_t size);
    const std::uint8_t* view(std::size_t size);  // valid until the next call

    std::string path_;
    std::FILE* file_ = nullptr;
    std::uint32_t columns_ = 0;
    std::uint64_t rows_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::size_t at_ = 0, end_ = 0;
    std::vector<std::uint8_t> blobs_;
    OGREnvelope extent_;
    bool any_ = false, done_ = false;
};

// A merge part's file of a layer's rows in the part's folder.
std::string rowsFile(const std::string& folder, const std::string& layer);

}  // namespace forest::crownmap
