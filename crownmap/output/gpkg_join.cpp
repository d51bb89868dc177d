#include "crownmap/output/gpkg_join.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <thread>

#include <sqlite3.h>

#include <ogrsf_frmts.h>

#include "core/failure.h"
#include "crownmap/output/gpkg_rtree.h"
#include "crownmap/output/part_rows.h"
#include "crownmap/output/sqlite_db.h"
#include "crownmap/plan/plan.h"

namespace forest::crownmap {

namespace {

// The join's SQLite connection: GDAL's own to the GeoPackage written.
using Sql = SqliteDb;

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
    std::size_t layer = 0;      // the layer's place in the join

    static constexpr std::size_t ROWS = 4096, BYTES = std::size_t{4} << 20;
    bool full(std::size_t columns) const { return values.size() >= ROWS * columns || bytes.size() >= BYTES; }
    void clear()
    {
        values.clear();
        bytes.clear();
        last = false;
        layer = 0;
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

using Deliver = std::function<bool(std::unique_ptr<CopiedRows>)>;
using Empty = std::function<std::unique_ptr<CopiedRows>()>;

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

// One layer's rows of the parts, in id order, read into batches a chunk of ids
// at a time: the ids moved past the tops of the parts above, the geometries
// given the layer's spatial reference id, their boxes added to the index and
// the parts' extents merged. The first row past a chunk waits for the next.
class LayerStream {
public:
    LayerStream(const std::vector<JoinedPart>& parts, std::string layer, const std::vector<std::string>& names,
                std::int32_t srsId, BulkRtree& index)
        : parts_(parts), layer_(std::move(layer)), columns_(names.size()),
          id_(static_cast<std::size_t>(std::find(names.begin(), names.end(), std::string("id")) - names.begin())), srsId_(srsId),
          index_(index)
    {
    }
    // The rows of ids up to `last` into batches of this layer for `deliver`;
    // false where `deliver` or `empty` stopped it. The parts given so far hold
    // every id up to `last`.
    bool readUpTo(std::int64_t last, std::size_t layer, const std::function<bool(std::unique_ptr<CopiedRows>)>& deliver,
                  const std::function<std::unique_ptr<CopiedRows>()>& empty)
    {
        std::unique_ptr<CopiedRows> batch;
        const auto room = [&]() -> bool {
            if (batch && !batch->full(columns_)) return true;
            if (batch && !deliver(std::move(batch))) return false;
            if (!(batch = empty())) return false;
            batch->layer = layer;
            return true;
        };
        for (;;) {
            if (waiting_) {
                if (row_[0].integer + offset_ > last) break;
                if (!room()) return false;
                add(*batch, row_, in_->path());
                waiting_ = false;
            }
            if (!in_) {
                if (part_ == parts_.size()) break;
                in_ = std::make_unique<PartRowsReader>(rowsFile(parts_[part_].folder, layer_), static_cast<std::uint32_t>(columns_));
                lastId_ = 0;
            }
            if (!in_->next(row_)) {
                OGREnvelope e;
                if (in_->extent(e)) {
                    extent_.Merge(e);
                    any_ = true;
                }
                offset_ += parts_[part_++].tops;
                in_.reset();
                continue;
            }
            if (row_[0].type != SQLITE_INTEGER || row_[0].integer <= lastId_ || row_[0].integer > parts_[part_].tops)
                throw Failure::inFile(in_->path(), "holds a feature whose id is out of order; write the merge part again");
            lastId_ = row_[0].integer;
            // The row stays in the reader's buffer until the next is read.
            waiting_ = true;
        }
        return !batch || batch->values.empty() || deliver(std::move(batch));
    }
    // The extent of every part's features read, none when they have none.
    const OGREnvelope* extent() const { return any_ ? &extent_ : nullptr; }

private:
    void add(CopiedRows& batch, const std::vector<PartRowsReader::Value>& row, const std::string& path)
    {
        const std::int64_t fid = row[0].integer + offset_;
        for (std::size_t c = 0; c < columns_; ++c) {
            PartRowsReader::Value v = row[c];
            if ((c == 0 || c == id_) && v.type == SQLITE_INTEGER) v.integer += offset_;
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
    std::size_t part_ = 0;  // the part read
    std::int64_t offset_ = 0, lastId_ = 0;
    std::unique_ptr<PartRowsReader> in_;
    std::vector<PartRowsReader::Value> row_;
    bool waiting_ = false;  // row_ is read, not yet in a batch
    OGREnvelope extent_;
    bool any_ = false;
};

// Reads and writes on this thread: one batch, written as soon as it is full.
void copySerially(const std::function<void(const Deliver&, const Empty&)>& read, const std::function<void(const CopiedRows&)>& write)
{
    auto reuse = std::make_unique<CopiedRows>();
    read(
        [&](std::unique_ptr<CopiedRows> batch) {
            write(*batch);
            reuse = std::move(batch);
            return true;
        },
        [&] {
            reuse->clear();
            return std::move(reuse);
        });
}

// Reads on a thread of its own while this one writes.
void copyBeside(const std::function<void(const Deliver&, const Empty&)>& read, const std::function<void(const CopiedRows&)>& write)
{
    RowChannel channel;
    std::exception_ptr readFailure;
    {
        const std::jthread readThread([&] {
            try {
                read(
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
                write(*batch);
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

struct GpkgJoin::Layer {
    Layer(GDALDataset& gpkg, const std::string& path, const Sql& out, OGRLayer& ogr, const std::vector<JoinedPart>& parts)
        : layer(ogr), index(gpkg, ogr, path), names(columnNames(ogr)), writer(out, quotedName(ogr.GetName()), names),
          stream(parts, ogr.GetName(), names, layerSrsId(out, ogr, path), index)
    {
    }
    OGRLayer& layer;
    BulkRtree index;
    std::vector<std::string> names;
    BatchWriter writer;
    LayerStream stream;
    std::string countTrigger;
};

GpkgJoin::GpkgJoin(GDALDataset& gpkg, std::string path, const std::vector<OGRLayer*>& layers, int threads)
    : gpkg_(gpkg), path_(std::move(path)), threads_(std::max(1, threads)), beside_(threads > 1),
      out_(std::make_unique<Sql>(gpkg, path_, "cannot join the merge parts"))
{
    for (OGRLayer* layer : layers) layers_.push_back(std::make_unique<Layer>(gpkg, path_, *out_, *layer, parts_));
    out_->exec("BEGIN");
    open_ = true;
    // The count of features is set once after the rows.
    for (auto& layer : layers_) layer->countTrigger = holdBackCountTrigger(*out_, layer->layer);
}

GpkgJoin::~GpkgJoin()
{
    if (open_) sqlite3_exec(static_cast<sqlite3*>(gpkg_.GetInternalHandle("SQLITE_HANDLE")), "ROLLBACK", nullptr, nullptr, nullptr);
}

void GpkgJoin::add(const std::vector<JoinedPart>& parts)
{
    for (const JoinedPart& part : parts) {
        parts_.push_back(part);
        given_ += part.tops;
    }
    copyUpTo(given_ / CHUNK_IDS * CHUNK_IDS);
}

void GpkgJoin::copyUpTo(std::int64_t last)
{
    if (last <= joined_) return;
    // The layers take turns a chunk of ids at a time: the file's pages depend
    // on the rows alone, not on where the parts end or when they came.
    const auto read = [&](const Deliver& deliver, const Empty& empty) {
        for (std::int64_t at = joined_; at < last;) {
            const std::int64_t to = std::min(last, at + CHUNK_IDS);
            for (std::size_t k = 0; k < layers_.size(); ++k)
                if (!layers_[k]->stream.readUpTo(to, k, deliver, empty)) return;
            at = to;
        }
        std::unique_ptr<CopiedRows> end = empty();
        if (!end) return;
        end->last = true;
        deliver(std::move(end));
    };
    const auto write = [&](const CopiedRows& batch) { layers_[batch.layer]->writer.write(batch); };
    if (beside_)
        copyBeside(read, write);
    else
        copySerially(read, write);
    joined_ = last;
}

void GpkgJoin::finish()
{
    copyUpTo(given_);
    for (auto& layer : layers_)
        if (!layer->countTrigger.empty()) out_->exec(layer->countTrigger);
    out_->exec("COMMIT");
    open_ = false;
    // With threads to spare, the layers' trees are packed in memory side by
    // side, each on its share of the threads, and written in turn, within
    // the memory the jobs' tiles had; a tree beyond that is packed as it is
    // written.
    std::vector<std::future<void>> packed(layers_.size());
    const int each = std::max(1, threads_ / static_cast<int>(std::max<std::size_t>(1, layers_.size())));
    std::int64_t room = JOB_TILE_BYTES * threads_;
    for (std::size_t k = 0; k < layers_.size() && beside_; ++k) {
        BulkRtree& index = layers_[k]->index;
        const auto bytes = static_cast<std::int64_t>(index.size()) * BulkRtree::PACKED_BYTES_PER_BOX;
        if (index.size() > BulkRtree::RUN_ENTRIES || bytes > room) continue;
        room -= bytes;
        packed[k] = std::async(std::launch::async, [&index, each] { index.prepare(each); });
    }
    for (std::size_t k = 0; k < layers_.size(); ++k) {
        Layer* layer = layers_[k].get();
        if (packed[k].valid()) packed[k].get();
        layer->index.finish();
        setFeatureCount(*out_, layer->layer, layer->writer.features());
        if (const OGREnvelope* extent = layer->stream.extent()) setExtent(*out_, layer->layer, *extent);
    }
}

}  // namespace forest::crownmap
