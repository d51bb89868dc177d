#include "crownmap/output/gpkg_join.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include <ogrsf_frmts.h>

#include "core/failure.h"
#include "crownmap/output/gpkg_rtree.h"
#include "crownmap/output/part_rows.h"
#include "crownmap/output/sqlite_db.h"

namespace forest::crownmap {

namespace {

// The join's SQLite connection: GDAL's own to the GeoPackage written.
class Sql : public SqliteDb {
public:
    Sql(GDALDataset& gpkg, const std::string& path) : SqliteDb(gpkg, path, "cannot join the merge parts") {}
};

std::string quotedName(const std::string& name)
{
    std::string q = "\"";
    for (const char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + '"';
}

// The box of a geometry as GeoPackage stores it: from its header's envelope,
// else (a point, which GDAL writes without one) from the geometry itself;
// false for an empty geometry.
bool storedBox(const unsigned char* blob, int size, OGREnvelope& box, const std::string& path)
{
    const auto damaged = [&path] { return Failure::inFile(path, "holds a geometry that is none; write the merge part again"); };
    if (!blob || size < 8 || blob[0] != 'G' || blob[1] != 'P') throw damaged();
    const unsigned flags = blob[3];
    if (flags & 0x10U) return false;
    const unsigned envelope = (flags >> 1) & 7U;
    const int doubles = envelope == 1 ? 4 : envelope == 2 || envelope == 3 ? 6 : envelope == 4 ? 8 : 0;
    if (envelope > 4 || size < 8 + 8 * doubles) throw damaged();
    if (doubles > 0) {
        const bool swap = ((flags & 1U) != 0) != (std::endian::native == std::endian::little);
        const auto at = [&](int k) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, blob + 8 + 8 * k, sizeof bits);
            return std::bit_cast<double>(swap ? __builtin_bswap64(bits) : bits);
        };
        box.MinX = at(0);
        box.MaxX = at(1);
        box.MinY = at(2);
        box.MaxY = at(3);
        return true;
    }
    OGRGeometry* g = nullptr;
    const OGRErr read = OGRGeometryFactory::createFromWkb(blob + 8, nullptr, &g, static_cast<std::size_t>(size - 8));
    const OGRGeometryUniquePtr geometry(g);
    if (read != OGRERR_NONE || !geometry) throw damaged();
    if (geometry->IsEmpty()) return false;
    geometry->getEnvelope(&box);
    return true;
}

// Rows of the parts' layer as read, for the thread that inserts them: per
// value its type, and its number or the span of its bytes.
struct CopiedRows {
    struct Value {
        int type = SQLITE_NULL;
        std::int64_t integer = 0;
        double real = 0.0;
        std::size_t from = 0, size = 0;  // in `bytes`
    };
    std::vector<Value> values;  // a row after the other
    std::vector<unsigned char> bytes;
    bool last = false;          // nothing follows

    static constexpr std::size_t ROWS = 4096, BYTES = std::size_t{4} << 20;
    bool full(std::size_t columns) const { return values.size() >= ROWS * columns || bytes.size() >= BYTES; }
    void clear()
    {
        values.clear();
        bytes.clear();
        last = false;
    }
    void add(const PartRowsReader::Value& from)
    {
        Value& v = values.emplace_back();
        v.type = from.type;
        v.integer = from.integer;
        v.real = from.real;
        if (v.type == SQLITE_BLOB) {
            v.from = bytes.size();
            v.size = from.bytes.size();
            bytes.insert(bytes.end(), from.bytes.begin(), from.bytes.end());
        }
    }
    void bind(sqlite3_stmt* s, int c, const Value& v) const
    {
        const auto size = static_cast<int>(v.size);
        switch (v.type) {
        case SQLITE_INTEGER: sqlite3_bind_int64(s, c, v.integer); break;
        case SQLITE_FLOAT: sqlite3_bind_double(s, c, v.real); break;
        case SQLITE_BLOB: sqlite3_bind_blob(s, c, bytes.data() + v.from, size, SQLITE_STATIC); break;
        default: sqlite3_bind_null(s, c);
        }
    }
};

// Batches of rows passed from the thread reading the parts to the one
// writing the GeoPackage, a few at a time; either side can stop the other.
class RowChannel {
public:
    // The reader's: an empty batch to fill, or none when the writer stopped.
    std::unique_ptr<CopiedRows> empty()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || !free_.empty() || made_ < DEPTH; });
        if (stopped_) return nullptr;
        if (free_.empty()) {
            ++made_;
            return std::make_unique<CopiedRows>();
        }
        auto b = std::move(free_.back());
        free_.pop_back();
        b->clear();
        return b;
    }
    void send(std::unique_ptr<CopiedRows> b)
    {
        const std::lock_guard lock(mutex_);
        full_.push_back(std::move(b));
        changed_.notify_all();
    }
    // The writer's: the next batch, or none after a failure of the reader.
    std::unique_ptr<CopiedRows> receive()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failed_ || !full_.empty(); });
        if (full_.empty()) return nullptr;
        auto b = std::move(full_.front());
        full_.pop_front();
        return b;
    }
    void recycle(std::unique_ptr<CopiedRows> b)
    {
        const std::lock_guard lock(mutex_);
        free_.push_back(std::move(b));
        changed_.notify_all();
    }
    void fail()
    {
        const std::lock_guard lock(mutex_);
        failed_ = true;
        changed_.notify_all();
    }
    void stop()
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

private:
    static constexpr std::size_t DEPTH = 4;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<CopiedRows>> full_;
    std::vector<std::unique_ptr<CopiedRows>> free_;
    std::size_t made_ = 0;
    bool stopped_ = false, failed_ = false;
};

// The columns of a layer as its parts store them: its id, its geometry, its
// fields.
std::vector<std::string> columnNames(OGRLayer& layer)
{
    std::vector<std::string> names{layer.GetFIDColumn(), layer.GetGeometryColumn()};
    const OGRFeatureDefn* fields = layer.GetLayerDefn();
    for (int i = 0; i < fields->GetFieldCount(); ++i) names.emplace_back(fields->GetFieldDefn(i)->GetNameRef());
    return names;
}

// The layer's spatial reference id in crowns.gpkg, for the parts' geometries.
std::int32_t layerSrsId(const Sql& out, OGRLayer& layer, const std::string& path)
{
    const Statement srs = out.prepare("SELECT srs_id FROM gpkg_geometry_columns WHERE table_name = ?1");
    sqlite3_bind_text(srs.get(), 1, layer.GetName(), -1, SQLITE_TRANSIENT);
    if (!out.row(srs.get())) throw Failure::inFile(path, "the layer " + std::string(layer.GetName()) + " has no geometry column");
    return static_cast<std::int32_t>(sqlite3_column_int(srs.get(), 0));
}

// Batches of rows inserted into the layer's table: many rows a statement where
// there are, the statement's own work once for them.
class BatchWriter {
public:
    BatchWriter(const Sql& out, const std::string& table, const std::vector<std::string>& names) : out_(out), n_(names.size())
    {
        std::string columns, values;
        for (std::size_t c = 0; c < names.size(); ++c) {
            columns += (c ? ", " : "") + quotedName(names[c]);
            values += (c ? ", ?" : "?") + std::to_string(c + 1);
        }
        insert_ = out.prepare("INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")");
        std::string many = "INSERT INTO " + table + " (" + columns + ") VALUES ";
        for (std::size_t r = 0; r < ROWS_AT_ONCE; ++r) {
            many += r ? ", (" : "(";
            for (std::size_t c = 0; c < names.size(); ++c) many += (c ? ", ?" : "?") + std::to_string(r * names.size() + c + 1);
            many += ")";
        }
        insertMany_ = out.prepare(many);
    }
    void write(const CopiedRows& batch)
    {
        std::size_t at = 0;
        for (; at + ROWS_AT_ONCE * n_ <= batch.values.size(); at += ROWS_AT_ONCE * n_) {
            for (std::size_t c = 0; c < ROWS_AT_ONCE * n_; ++c) batch.bind(insertMany_.get(), static_cast<int>(c + 1), batch.values[at + c]);
            out_.done(insertMany_.get());
            features_ += static_cast<std::int64_t>(ROWS_AT_ONCE);
        }
        for (; at < batch.values.size(); at += n_) {
            for (std::size_t c = 0; c < n_; ++c) batch.bind(insert_.get(), static_cast<int>(c + 1), batch.values[at + c]);
            out_.done(insert_.get());
            ++features_;
        }
    }
    std::int64_t features() const { return features_; }

private:
    static constexpr std::size_t ROWS_AT_ONCE = 32;
    const Sql& out_;
    std::size_t n_;
    Statement insert_{nullptr, sqlite3_finalize}, insertMany_{nullptr, sqlite3_finalize};
    std::int64_t features_ = 0;
};

// Every part's rows of the layer, in id order, read into batches: the ids moved
// past the tops of the parts above, the geometries given the layer's spatial
// reference id, their boxes added to the index and the parts' extents merged.
class PartsReader {
public:
    PartsReader(const std::vector<JoinedPart>& parts, const std::string& layer, const std::vector<std::string>& names,
                std::int32_t srsId, BulkRtree& index)
        : parts_(parts), layer_(layer), columns_(names.size()),
          id_(static_cast<std::size_t>(std::find(names.begin(), names.end(), std::string("id")) - names.begin())), srsId_(srsId),
          index_(index)
    {
    }
    // Reads into batches for `deliver`; stops early where `deliver` says so
    // or `empty` has no batch left to fill.
    void read(const std::function<bool(std::unique_ptr<CopiedRows>)>& deliver,
              const std::function<std::unique_ptr<CopiedRows>()>& empty)
    {
        std::int64_t offset = 0;
        std::unique_ptr<CopiedRows> batch = empty();
        if (!batch) return;
        std::vector<PartRowsReader::Value> row;
        for (const JoinedPart& part : parts_) {
            PartRowsReader in(rowsFile(part.folder, layer_), static_cast<std::uint32_t>(columns_));
            std::int64_t last = 0;
            while (in.next(row)) {
                if (row[0].type != SQLITE_INTEGER || row[0].integer <= last || row[0].integer > part.tops)
                    throw Failure::inFile(in.path(), "holds a feature whose id is out of order; write the merge part again");
                last = row[0].integer;
                add(*batch, row, offset, in.path());
                if (batch->full(columns_)) {
                    if (!deliver(std::move(batch)) || !(batch = empty())) return;
                }
            }
            OGREnvelope e;
            if (in.extent(e)) {
                extent_.Merge(e);
                any_ = true;
            }
            offset += part.tops;
        }
        batch->last = true;
        deliver(std::move(batch));
    }
    // The extent of every part's features, none when they have none.
    const OGREnvelope* extent() const { return any_ ? &extent_ : nullptr; }

private:
    void add(CopiedRows& batch, const std::vector<PartRowsReader::Value>& row, std::int64_t offset, const std::string& path)
    {
        const std::int64_t fid = row[0].integer + offset;
        for (std::size_t c = 0; c < columns_; ++c) {
            PartRowsReader::Value v = row[c];
            if ((c == 0 || c == id_) && v.type == SQLITE_INTEGER) v.integer += offset;
            batch.add(v);
        }
        if (row[1].type != SQLITE_BLOB) return;
        // The geometry's spatial reference, as this layer numbers it.
        CopiedRows::Value& geometry = batch.values[batch.values.size() - columns_ + 1];
        if (geometry.size < 8) throw Failure::inFile(path, "holds a geometry that is none; write the merge part again");
        std::memcpy(batch.bytes.data() + geometry.from + 4, &srsId_, sizeof srsId_);
        OGREnvelope box;
        if (storedBox(row[1].bytes.data(), static_cast<int>(row[1].bytes.size()), box, path)) index_.add(fid, box);
    }

    const std::vector<JoinedPart>& parts_;
    std::string layer_;
    std::size_t columns_, id_;
    std::int32_t srsId_;
    BulkRtree& index_;
    OGREnvelope extent_;
    bool any_ = false;
};

// Reads and writes on this thread: one batch, written as soon as it is full.
void copySerially(PartsReader& reader, BatchWriter& writer)
{
    auto reuse = std::make_unique<CopiedRows>();
    reader.read(
        [&](std::unique_ptr<CopiedRows> batch) {
            writer.write(*batch);
            reuse = std::move(batch);
            return true;
        },
        [&] {
            reuse->clear();
            return std::move(reuse);
        });
}

// Reads on a thread of its own while this one writes.
void copyBeside(PartsReader& reader, BatchWriter& writer)
{
    RowChannel channel;
    std::exception_ptr readFailure;
    {
        const std::jthread readThread([&] {
            try {
                reader.read(
                    [&](std::unique_ptr<CopiedRows> batch) {
                        channel.send(std::move(batch));
                        return true;
                    },
                    [&] { return channel.empty(); });
            } catch (...) {
                readFailure = std::current_exception();
                channel.fail();
            }
        });
        try {
            for (;;) {
                std::unique_ptr<CopiedRows> batch = channel.receive();
                if (!batch) break;  // the reader failed
                writer.write(*batch);
                const bool last = batch->last;
                channel.recycle(std::move(batch));
                if (last) break;
            }
        } catch (...) {
            channel.stop();
            throw;
        }
    }
    if (readFailure) std::rethrow_exception(readFailure);
}

// GDAL's trigger that counts the layer's features, a statement on every
// insert, dropped; returns its SQL to put it back as it was (empty: none).
std::string holdBackCountTrigger(const Sql& out, OGRLayer& layer)
{
    std::string countTrigger;
    const std::string name = "trigger_insert_feature_count_" + std::string(layer.GetName());
    const Statement trigger = out.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
    sqlite3_bind_text(trigger.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (out.row(trigger.get())) countTrigger = reinterpret_cast<const char*>(sqlite3_column_text(trigger.get(), 0));
    sqlite3_reset(trigger.get());
    if (!countTrigger.empty()) out.exec("DROP TRIGGER " + quotedName(name));
    return countTrigger;
}

// The layer's count of features, as GDAL leaves it: a layer without features
// has none.
void setFeatureCount(const Sql& out, OGRLayer& layer, std::int64_t features)
{
    if (features == 0) return;
    const Statement count = out.prepare("UPDATE gpkg_ogr_contents SET feature_count = ?1 WHERE table_name = ?2");
    sqlite3_bind_int64(count.get(), 1, features);
    sqlite3_bind_text(count.get(), 2, layer.GetName(), -1, SQLITE_TRANSIENT);
    out.row(count.get());
}

void setExtent(const Sql& out, OGRLayer& layer, const OGREnvelope& extent)
{
    const Statement update =
        out.prepare("UPDATE gpkg_contents SET min_x = ?1, min_y = ?2, max_x = ?3, max_y = ?4 WHERE table_name = ?5");
    for (const auto& [i, v] : {std::pair{1, extent.MinX}, {2, extent.MinY}, {3, extent.MaxX}, {4, extent.MaxY}})
        sqlite3_bind_double(update.get(), i, v);
    sqlite3_bind_text(update.get(), 5, layer.GetName(), -1, SQLITE_TRANSIENT);
    out.row(update.get());
}

}  // namespace

void joinLayer(GDALDataset& gpkg, const std::string& path, OGRLayer& layer, const std::vector<JoinedPart>& parts, bool beside)
{
    BulkRtree index(gpkg, layer, path);
    const Sql out(gpkg, path);
    const std::vector<std::string> names = columnNames(layer);
    BatchWriter writer(out, quotedName(layer.GetName()), names);
    PartsReader reader(parts, layer.GetName(), names, layerSrsId(out, layer, path), index);
    out.exec("BEGIN");
    // The count of features is set once after the rows.
    const std::string countTrigger = holdBackCountTrigger(out, layer);
    if (beside)
        copyBeside(reader, writer);
    else
        copySerially(reader, writer);
    if (!countTrigger.empty()) out.exec(countTrigger);
    out.exec("COMMIT");
    index.finish();
    setFeatureCount(out, layer, writer.features());
    if (const OGREnvelope* extent = reader.extent()) setExtent(out, layer, *extent);
}

}  // namespace forest::crownmap
