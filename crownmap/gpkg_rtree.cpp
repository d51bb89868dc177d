#include "crownmap/gpkg_rtree.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include <sqlite3.h>

#include "core/failure.h"
#include "crownmap/gdal_support.h"

namespace forest::crownmap {

namespace {

// SQLite's own rounding of a box's bounds to single precision, outwards.
float roundDown(double d)
{
    float f = static_cast<float>(d);
    if (f > d) f = static_cast<float>(d * (d < 0 ? 1.0 + 1.0 / 8388608.0 : 1.0 - 1.0 / 8388608.0));
    return f;
}

float roundUp(double d)
{
    float f = static_cast<float>(d);
    if (f < d) f = static_cast<float>(d * (d < 0 ? 1.0 - 1.0 / 8388608.0 : 1.0 + 1.0 / 8388608.0));
    return f;
}

std::string quoted(const std::string& name)
{
    std::string q = "\"";
    for (const char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + '"';
}

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

class Db {
public:
    Db(GDALDataset& gpkg, const std::string& path) : path_(path)
    {
        db_ = static_cast<sqlite3*>(gpkg.GetInternalHandle("SQLITE_HANDLE"));
        if (!db_) throw Failure::inFile(path, "cannot reach the GeoPackage's database");
    }
    void exec(const std::string& sql) const
    {
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail();
    }
    Statement prepare(const std::string& sql) const
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) fail();
        return Statement(s, &sqlite3_finalize);
    }
    void done(sqlite3_stmt* s) const
    {
        if (sqlite3_step(s) != SQLITE_DONE) fail();
        sqlite3_reset(s);
    }
    [[noreturn]] void fail() const
    {
        throw Failure::inFile(path_, "cannot write the spatial index: " + std::string(sqlite3_errmsg(db_)));
    }

private:
    sqlite3* db_ = nullptr;
    std::string path_;
};

// One node of the tree: its cells are features (leaves) or the nodes of
// the level below, by their place in it.
using Node = std::vector<RtreeEntry>;

RtreeEntry boxOf(const Node& node, std::int64_t id)
{
    RtreeEntry box = node.front();
    box.id = id;
    for (const RtreeEntry& c : node) {
        box.minX = std::min(box.minX, c.minX);
        box.maxX = std::max(box.maxX, c.maxX);
        box.minY = std::min(box.minY, c.minY);
        box.maxY = std::max(box.maxY, c.maxY);
    }
    return box;
}

// Sort-tile-recursive packing: vertical slices by the boxes' centres in x,
// each cut into full nodes by their centres in y.
std::vector<Node> pack(std::vector<RtreeEntry> cells, std::size_t perNode)
{
    const auto byX = [](const RtreeEntry& a, const RtreeEntry& b) {
        const float ca = a.minX + a.maxX, cb = b.minX + b.maxX;
        return ca != cb ? ca < cb : a.id < b.id;
    };
    const auto byY = [](const RtreeEntry& a, const RtreeEntry& b) {
        const float ca = a.minY + a.maxY, cb = b.minY + b.maxY;
        return ca != cb ? ca < cb : a.id < b.id;
    };
    const std::size_t nodes = (cells.size() + perNode - 1) / perNode;
    const auto slices = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(nodes))));
    const std::size_t perSlice = slices * perNode;
    std::sort(cells.begin(), cells.end(), byX);
    std::vector<Node> packed;
    for (std::size_t s = 0; s < cells.size(); s += perSlice) {
        const auto first = cells.begin() + static_cast<std::ptrdiff_t>(s);
        const auto last = cells.begin() + static_cast<std::ptrdiff_t>(std::min(cells.size(), s + perSlice));
        std::sort(first, last, byY);
        for (auto c = first; c < last;) {
            const auto end = last - c > static_cast<std::ptrdiff_t>(perNode) ? c + static_cast<std::ptrdiff_t>(perNode) : last;
            packed.emplace_back(c, end);
            c = end;
        }
    }
    return packed;
}

void putBigEndian(std::vector<unsigned char>& out, std::uint64_t v, int bytes)
{
    for (int b = bytes - 1; b >= 0; --b) out.push_back(static_cast<unsigned char>(v >> (8 * b)));
}

// A node as SQLite's R-tree stores it: depth (root only) and count, then
// each cell's id and bounds, big-endian, padded to the node size.
std::vector<unsigned char> nodeBlob(const Node& node, const std::vector<std::int64_t>& ids, int depth, std::size_t size)
{
    std::vector<unsigned char> blob;
    blob.reserve(size);
    putBigEndian(blob, static_cast<std::uint64_t>(depth), 2);
    putBigEndian(blob, node.size(), 2);
    for (const RtreeEntry& c : node) {
        putBigEndian(blob, static_cast<std::uint64_t>(ids.empty() ? c.id : ids[static_cast<std::size_t>(c.id)]), 8);
        for (const float v : {c.minX, c.maxX, c.minY, c.maxY}) putBigEndian(blob, std::bit_cast<std::uint32_t>(v), 4);
    }
    blob.resize(size, 0);
    return blob;
}

}  // namespace

RtreeEntry rtreeEntry(std::int64_t id, const OGREnvelope& box)
{
    return {id, roundDown(box.MinX), roundUp(box.MaxX), roundDown(box.MinY), roundUp(box.MaxY)};
}

BulkRtree::BulkRtree(GDALDataset& gpkg, OGRLayer& layer, std::string path)
    : gpkg_(gpkg), path_(std::move(path)), table_(std::string("rtree_") + layer.GetName() + "_" + layer.GetGeometryColumn())
{
    const std::string sql = std::string("SELECT CreateSpatialIndex('") + layer.GetName() + "', '" +
                            layer.GetGeometryColumn() + "')";
    OGRLayer* result = gpkg.ExecuteSQL(sql.c_str(), nullptr, nullptr);
    bool built = false;
    if (result) {
        const OGRFeatureUniquePtr row(result->GetNextFeature());
        built = row && row->GetFieldAsInteger(0) == 1;
        gpkg.ReleaseResultSet(result);
    }
    if (!built) throw Failure::inFile(path_, "cannot create the spatial index of " + std::string(layer.GetName()) + ": " +
                                                 lastGdalError("no reason given"));
    const Db db(gpkg, path_);
    const Statement trigger = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?");
    const std::string name = table_ + "_insert";
    sqlite3_bind_text(trigger.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(trigger.get()) != SQLITE_ROW) db.fail();
    triggerSql_ = reinterpret_cast<const char*>(sqlite3_column_text(trigger.get(), 0));
    db.exec("DROP TRIGGER " + quoted(name));
}

void BulkRtree::add(std::int64_t id, const OGRGeometry& geometry)
{
    if (geometry.IsEmpty()) return;
    OGREnvelope box;
    geometry.getEnvelope(&box);
    add(id, box);
}

void BulkRtree::add(std::int64_t id, const OGREnvelope& box) { entries_.push_back(rtreeEntry(id, box)); }

void BulkRtree::finish()
{
    const Db db(gpkg_, path_);
    db.exec("BEGIN");
    // The empty tree's root tells the node size SQLite chose.
    const Statement root = db.prepare("SELECT length(data), (SELECT count(*) FROM " + quoted(table_ + "_rowid") +
                                      ") FROM " + quoted(table_ + "_node") + " WHERE nodeno = 1");
    if (sqlite3_step(root.get()) != SQLITE_ROW) db.fail();
    const auto size = static_cast<std::size_t>(sqlite3_column_int64(root.get(), 0));
    if (sqlite3_column_int64(root.get(), 1) != 0 || size < 4 + 2 * 24)
        throw Failure::inFile(path_, "the spatial index of " + table_ + " is not empty before its bulk write");
    const std::size_t perNode = (size - 4) / 24;

    // The levels from the leaves up to the root.
    std::vector<std::vector<Node>> levels;
    if (!entries_.empty()) levels.push_back(pack(std::move(entries_), perNode));
    entries_.clear();
    while (!levels.empty() && levels.back().size() > 1) {
        std::vector<RtreeEntry> boxes;
        for (std::size_t i = 0; i < levels.back().size(); ++i)
            boxes.push_back(boxOf(levels.back()[i], static_cast<std::int64_t>(i)));
        levels.push_back(pack(std::move(boxes), perNode));
    }
    // Node numbers from the root (1) down, level by level.
    std::vector<std::vector<std::int64_t>> numbers(levels.size());
    std::int64_t next = 1;
    for (std::size_t l = levels.size(); l-- > 0;)
        for (std::size_t i = 0; i < levels[l].size(); ++i) numbers[l].push_back(next++);

    const Statement rootNode = db.prepare("UPDATE " + quoted(table_ + "_node") + " SET data = ? WHERE nodeno = 1");
    const Statement node = db.prepare("INSERT INTO " + quoted(table_ + "_node") + " VALUES (?, ?)");
    const Statement parent = db.prepare("INSERT INTO " + quoted(table_ + "_parent") + " VALUES (?, ?)");
    const Statement rowid = db.prepare("INSERT INTO " + quoted(table_ + "_rowid") + " VALUES (?, ?)");
    const std::vector<std::int64_t> none;
    for (std::size_t l = 0; l < levels.size(); ++l) {
        const int depth = l + 1 == levels.size() ? static_cast<int>(l) : 0;
        for (std::size_t i = 0; i < levels[l].size(); ++i) {
            const std::int64_t number = numbers[l][i];
            const std::vector<unsigned char> blob = nodeBlob(levels[l][i], l == 0 ? none : numbers[l - 1], depth, size);
            sqlite3_stmt* write = number == 1 ? rootNode.get() : node.get();
            int column = 1;
            if (number != 1) sqlite3_bind_int64(write, column++, number);
            sqlite3_bind_blob(write, column, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
            db.done(write);
            for (const RtreeEntry& c : levels[l][i]) {
                sqlite3_stmt* link = l == 0 ? rowid.get() : parent.get();
                sqlite3_bind_int64(link, 1, l == 0 ? c.id : numbers[l - 1][static_cast<std::size_t>(c.id)]);
                sqlite3_bind_int64(link, 2, number);
                db.done(link);
            }
        }
    }
    db.exec(triggerSql_);
    db.exec("COMMIT");
}

}  // namespace forest::crownmap
