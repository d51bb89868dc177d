#include "crownmap/output/gpkg_rtree.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "core/failure.h"
#include "crownmap/support/gdal_support.h"
#include "crownmap/support/scratch_file.h"
#include "crownmap/output/sqlite_db.h"
#include "crownmap/support/parallel.h"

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

class Db : public SqliteDb {
public:
    Db(GDALDataset& gpkg, const std::string& path) : SqliteDb(gpkg, path, "cannot write the spatial index") {}
};

RtreeEntry boxOf(std::span<const RtreeEntry> node, std::int64_t id)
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

// The order of the boxes' centres in x, then in y; ids break ties.
bool byX(const RtreeEntry& a, const RtreeEntry& b)
{
    const float ca = a.minX + a.maxX, cb = b.minX + b.maxX;
    return ca != cb ? ca < cb : a.id < b.id;
}

bool byY(const RtreeEntry& a, const RtreeEntry& b)
{
    const float ca = a.minY + a.maxY, cb = b.minY + b.maxY;
    return ca != cb ? ca < cb : a.id < b.id;
}

bool byId(const RtreeEntry& a, const RtreeEntry& b) { return a.id < b.id; }

constexpr std::size_t LINKS_AT_ONCE = 64;

}  // namespace

// Boxes sorted by `less` (byX unless said): in memory up to a run, beyond
// that in sorted runs in a temporary file beside the GeoPackage, merged when
// they are read.
class SortedBoxes {
public:
    using Less = bool (*)(const RtreeEntry&, const RtreeEntry&);
    SortedBoxes(std::string near, std::size_t runEntries, Less less = byX)
        : runEntries_(std::max<std::size_t>(1, runEntries)), less_(less), file_(std::move(near))
    {
    }

    void add(const RtreeEntry& entry)
    {
        if (held_.size() == runEntries_) spill();
        if (held_.size() == held_.capacity()) held_.reserve(std::min(runEntries_, std::max<std::size_t>(4096, 2 * held_.size())));
        held_.push_back(entry);
        ++count_;
    }
    std::uint64_t size() const { return count_; }
    std::size_t runs() const { return runs_.size(); }
    // Every box added, in no order, when no run went to the file; once.
    std::vector<RtreeEntry> take()
    {
        std::vector<RtreeEntry> all;
        all.swap(held_);
        return all;
    }

    // Every box added, in order, to visit(box); once.
    template <typename F>
    void drain(F visit)
    {
        if (runs_.empty()) {
            std::sort(held_.begin(), held_.end(), less_);
            for (const RtreeEntry& e : held_) visit(e);
            std::vector<RtreeEntry>().swap(held_);
            return;
        }
        if (!held_.empty()) spill();
        std::vector<RtreeEntry>().swap(held_);
        // A k-way merge of the runs, each read a block at a time.
        std::vector<Cursor> cursors;
        for (const Run& run : runs_) cursors.push_back(Cursor{run.offset, run.offset + run.entries * sizeof(RtreeEntry), {}, 0});
        std::vector<std::size_t> heads;
        for (std::size_t k = 0; k < cursors.size(); ++k)
            if (refill(cursors[k])) heads.push_back(k);
        const auto later = [&](std::size_t a, std::size_t b) { return less_(cursors[b].head(), cursors[a].head()); };
        std::make_heap(heads.begin(), heads.end(), later);
        while (!heads.empty()) {
            std::pop_heap(heads.begin(), heads.end(), later);
            Cursor& c = cursors[heads.back()];
            visit(c.head());
            if (++c.at < c.block.size() || refill(c))
                std::push_heap(heads.begin(), heads.end(), later);
            else
                heads.pop_back();
        }
    }

private:
    static constexpr std::size_t BLOCK_ENTRIES = 4096;
    struct Run {
        std::uint64_t offset, entries;
    };
    struct Cursor {
        std::uint64_t next, end;  // bytes of the file
        std::vector<RtreeEntry> block;
        std::size_t at;
        const RtreeEntry& head() const { return block[at]; }
    };

    // The held boxes sorted, appended to the file as one run.
    void spill()
    {
        std::sort(held_.begin(), held_.end(), less_);
        runs_.push_back(Run{file_.append(held_.data(), held_.size() * sizeof(RtreeEntry)), held_.size()});
        held_.clear();
    }

    // The cursor's next block; false at the end of its run.
    bool refill(Cursor& c) const
    {
        const std::uint64_t bytes = std::min<std::uint64_t>(c.end - c.next, BLOCK_ENTRIES * sizeof(RtreeEntry));
        c.block.resize(static_cast<std::size_t>(bytes / sizeof(RtreeEntry)));
        c.at = 0;
        file_.read(c.next, c.block.data(), static_cast<std::size_t>(bytes));
        c.next += bytes;
        return !c.block.empty();
    }

    std::size_t runEntries_;
    Less less_;
    std::vector<RtreeEntry> held_;
    std::uint64_t count_ = 0;
    ScratchFile file_;
    std::vector<Run> runs_;
};

namespace {

// Sort-tile-recursive packing: vertical slices by the boxes' centres in x,
// each cut into full nodes by their centres in y; node(cells, index) for each
// node in turn. Only a slice is held.
template <typename F>
void pack(SortedBoxes& cells, std::size_t perNode, F node)
{
    const std::uint64_t nodes = (cells.size() + perNode - 1) / perNode;
    const auto slices = static_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<double>(nodes))));
    const std::uint64_t perSlice = slices * perNode;
    std::vector<RtreeEntry> slice;
    std::int64_t index = 0;
    const auto cut = [&] {
        std::sort(slice.begin(), slice.end(), byY);
        for (std::size_t c = 0; c < slice.size(); c += perNode)
            node(std::span<const RtreeEntry>(slice).subspan(c, std::min(perNode, slice.size() - c)), index++);
        slice.clear();
    };
    cells.drain([&](const RtreeEntry& e) {
        slice.push_back(e);
        if (slice.size() == perSlice) cut();
    });
    if (!slice.empty()) cut();
}

void putBigEndian(std::vector<unsigned char>& out, std::uint64_t v, int bytes)
{
    for (int b = bytes - 1; b >= 0; --b) out.push_back(static_cast<unsigned char>(v >> (8 * b)));
}

// A node as SQLite's R-tree stores it: depth (root only) and count, then
// each cell's id and bounds, big-endian, padded to the node size.
// `firstChild`: the number of the level below's first node, 0 for leaves.
void nodeBlob(std::vector<unsigned char>& blob, std::span<const RtreeEntry> node, std::int64_t firstChild, int depth,
              std::size_t size)
{
    blob.clear();
    putBigEndian(blob, static_cast<std::uint64_t>(depth), 2);
    putBigEndian(blob, node.size(), 2);
    for (const RtreeEntry& c : node) {
        putBigEndian(blob, static_cast<std::uint64_t>(firstChild + c.id), 8);
        for (const float v : {c.minX, c.maxX, c.minY, c.maxY}) putBigEndian(blob, std::bit_cast<std::uint32_t>(v), 4);
    }
    blob.resize(size, 0);
}

}  // namespace

RtreeEntry rtreeEntry(std::int64_t id, const OGREnvelope& box)
{
    return {id, roundDown(box.MinX), roundUp(box.MaxX), roundDown(box.MinY), roundUp(box.MaxY)};
}

BulkRtree::BulkRtree(GDALDataset& gpkg, OGRLayer& layer, std::string path, std::size_t runEntries)
    : gpkg_(gpkg), path_(std::move(path)), table_(std::string("rtree_") + layer.GetName() + "_" + layer.GetGeometryColumn()),
      runEntries_(runEntries), entries_(std::make_unique<SortedBoxes>(path_, runEntries))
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
    // The empty tree's root tells the node size SQLite chose.
    const Statement root = db.prepare("SELECT length(data) FROM " + quoted(table_ + "_node") + " WHERE nodeno = 1");
    if (sqlite3_step(root.get()) != SQLITE_ROW) db.fail();
    nodeSize_ = static_cast<std::size_t>(sqlite3_column_int64(root.get(), 0));
    if (nodeSize_ < 4 + 2 * 24) throw Failure::inFile(path_, "the spatial index of " + table_ + " has nodes too small to pack");
}

void BulkRtree::add(std::int64_t id, const OGRGeometry& geometry)
{
    if (geometry.IsEmpty()) return;
    OGREnvelope box;
    geometry.getEnvelope(&box);
    add(rtreeEntry(id, box));
}

void BulkRtree::add(const RtreeEntry& entry) { entries_->add(entry); }

void BulkRtree::add(std::int64_t id, const OGREnvelope& box) { add(rtreeEntry(id, box)); }

namespace {

// The levels from the leaves up to the root: packing n cells makes
// ceil(n / perNode) nodes. Node numbers go from the root (1) down, level by
// level; first[l] is the number of level l's first node.
struct Levels {
    std::vector<std::uint64_t> counts;
    std::vector<std::int64_t> first;
    Levels(std::uint64_t entries, std::size_t perNode)
    {
        if (entries > 0)
            for (std::uint64_t n = entries; counts.empty() || counts.back() > 1; n = counts.back())
                counts.push_back((n + perNode - 1) / perNode);
        first.assign(counts.size() + 1, 1);
        for (std::size_t l = counts.size(); l-- > 0;) first[l] = first[l + 1] + static_cast<std::int64_t>(counts[l]);
        for (std::size_t l = 0; l < counts.size(); ++l) first[l] -= static_cast<std::int64_t>(counts[l]);
    }
};

// The statements of the tree, straight into the rtree's tables.
class TreeWriter {
public:
    TreeWriter(const Db& db, const std::string& table)
        : db_(db), rootNode_(db.prepare("UPDATE " + quoted(table + "_node") + " SET data = ? WHERE nodeno = 1")),
          node_(db.prepare("INSERT INTO " + quoted(table + "_node") + " VALUES (?, ?)")),
          parent_(db.prepare("INSERT INTO " + quoted(table + "_parent") + " VALUES (?, ?)")),
          rowid_(db.prepare("INSERT INTO " + quoted(table + "_rowid") + " VALUES (?, ?)")), rowids_(db.prepare(manyLinks(table)))
    {
    }
    void node(std::int64_t number, const std::vector<unsigned char>& blob)
    {
        sqlite3_stmt* write = number == 1 ? rootNode_.get() : node_.get();
        int column = 1;
        if (number != 1) sqlite3_bind_int64(write, column++, number);
        sqlite3_bind_blob(write, column, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
        db_.done(write);
    }
    void parent(std::int64_t child, std::int64_t parent)
    {
        sqlite3_bind_int64(parent_.get(), 1, child);
        sqlite3_bind_int64(parent_.get(), 2, parent);
        db_.done(parent_.get());
    }
    // The leaves' links by feature id: SQLite appends them to the rowid
    // table's pages in order instead of inserting each at a place of its own.
    // LINKS_AT_ONCE links a statement where there are, the statement's own
    // work once for them.
    void link(std::int64_t id, std::int64_t node)
    {
        held_.emplace_back(id, node);
        if (held_.size() < LINKS_AT_ONCE) return;
        put(rowids_.get(), 0, LINKS_AT_ONCE);
        held_.clear();
    }
    void endLinks()
    {
        for (std::size_t k = 0; k < held_.size(); ++k) put(rowid_.get(), k, 1);
        held_.clear();
    }

private:
    static std::string manyLinks(const std::string& table)
    {
        std::string many = "INSERT INTO " + quoted(table + "_rowid") + " VALUES (?, ?)";
        for (std::size_t k = 1; k < LINKS_AT_ONCE; ++k) many += ", (?, ?)";
        return many;
    }
    void put(sqlite3_stmt* write, std::size_t from, std::size_t count)
    {
        for (std::size_t k = 0; k < count; ++k) {
            sqlite3_bind_int64(write, static_cast<int>(2 * k + 1), held_[from + k].first);
            sqlite3_bind_int64(write, static_cast<int>(2 * k + 2), held_[from + k].second);
        }
        db_.done(write);
    }
    const Db& db_;
    Statement rootNode_, node_, parent_, rowid_, rowids_;
    std::vector<std::pair<std::int64_t, std::int64_t>> held_;
};

}  // namespace

// The tree's statements kept in memory in their order, to be written later:
// each level's nodes, each node above the leaves followed by its children's
// parent links, and the leaves' links after the leaves.
struct BulkRtree::Packed {
    struct Node {
        std::int64_t number;
        std::vector<unsigned char> blob;
        std::size_t parents;  // parent links after it
    };
    std::vector<Node> nodes;
    std::vector<std::pair<std::int64_t, std::int64_t>> parents, links;
    std::size_t leaves = 0;  // nodes before the links
    void node(std::int64_t number, const std::vector<unsigned char>& blob) { nodes.push_back(Node{number, blob, 0}); }
    void parent(std::int64_t child, std::int64_t parent)
    {
        parents.emplace_back(child, parent);
        ++nodes.back().parents;
    }
    void link(std::int64_t id, std::int64_t node) { links.emplace_back(id, node); }
    void endLinks() { leaves = nodes.size(); }
    void writeTo(TreeWriter& out) const
    {
        std::size_t p = 0;
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            if (k == leaves) writeLinks(out);
            out.node(nodes[k].number, nodes[k].blob);
            for (std::size_t c = 0; c < nodes[k].parents; ++c, ++p) out.parent(parents[p].first, parents[p].second);
        }
        if (leaves == nodes.size()) writeLinks(out);
    }
    void writeLinks(TreeWriter& out) const
    {
        for (const auto& [id, node] : links) out.link(id, node);
        out.endLinks();
    }
};

template <typename Out>
void BulkRtree::packInto(Out& out)
{
    const std::size_t perNode = (nodeSize_ - 4) / 24;
    const Levels levels(entries_->size(), perNode);
    const std::vector<std::uint64_t>& counts = levels.counts;
    const std::vector<std::int64_t>& first = levels.first;
    std::vector<unsigned char> blob;
    blob.reserve(nodeSize_);
    std::unique_ptr<SortedBoxes> cells = std::move(entries_);
    // The node's number rides in the box.
    SortedBoxes links(path_, runEntries_, byId);
    for (std::size_t l = 0; l < counts.size(); ++l) {
        const int depth = l + 1 == counts.size() ? static_cast<int>(l) : 0;
        // The boxes of this level's nodes, by their place in it, for the level above.
        std::unique_ptr<SortedBoxes> above = l + 1 < counts.size() ? std::make_unique<SortedBoxes>(path_, runEntries_) : nullptr;
        const std::int64_t firstChild = l == 0 ? 0 : first[l - 1];
        std::uint64_t made = 0;
        pack(*cells, perNode, [&](std::span<const RtreeEntry> cellsOfNode, std::int64_t i) {
            const std::int64_t number = first[l] + i;
            nodeBlob(blob, cellsOfNode, firstChild, depth, nodeSize_);
            out.node(number, blob);
            for (const RtreeEntry& c : cellsOfNode) {
                if (l == 0) {
                    const auto n = static_cast<std::uint64_t>(number);
                    links.add(RtreeEntry{c.id, std::bit_cast<float>(static_cast<std::uint32_t>(n)),
                                         std::bit_cast<float>(static_cast<std::uint32_t>(n >> 32)), 0.0f, 0.0f});
                    continue;
                }
                out.parent(firstChild + c.id, number);
            }
            if (above) above->add(boxOf(cellsOfNode, i));
            ++made;
        });
        runs_ += cells->runs();
        if (made != counts[l]) throw Failure::inFile(path_, "the spatial index of " + table_ + " lost nodes while packed");
        cells = std::move(above);
        if (l == 0) {
            links.drain([&](const RtreeEntry& c) {
                const std::uint64_t n = std::bit_cast<std::uint32_t>(c.minX) | std::uint64_t{std::bit_cast<std::uint32_t>(c.maxX)} << 32;
                out.link(c.id, static_cast<std::int64_t>(n));
            });
            out.endLinks();
        }
    }
}

BulkRtree::~BulkRtree() = default;

std::uint64_t BulkRtree::size() const { return entries_ ? entries_->size() : 0; }

namespace {

// v sorted by `less` (a strict order: no two elements equal) on up to
// `threads` threads: the order std::sort gives.
template <typename T, typename Less>
void sortOnThreads(std::vector<T>& v, Less less, int threads)
{
    const std::size_t pieces = std::clamp<std::size_t>(v.size() / 4096, 1, static_cast<std::size_t>(std::max(1, threads)));
    std::vector<std::size_t> bounds(pieces + 1);
    for (std::size_t k = 0; k <= pieces; ++k) bounds[k] = v.size() * k / pieces;
    parallelFor(static_cast<std::int32_t>(pieces), threads, [&](std::int32_t k) {
        std::sort(v.begin() + static_cast<std::ptrdiff_t>(bounds[static_cast<std::size_t>(k)]),
                  v.begin() + static_cast<std::ptrdiff_t>(bounds[static_cast<std::size_t>(k) + 1]), less);
    });
    for (std::size_t width = 1; width < pieces; width *= 2) {
        const auto merges = static_cast<std::int32_t>((pieces + 2 * width - 1) / (2 * width));
        parallelFor(merges, threads, [&](std::int32_t m) {
            const std::size_t from = static_cast<std::size_t>(m) * 2 * width;
            const std::size_t middle = std::min(pieces, from + width), to = std::min(pieces, from + 2 * width);
            if (middle < to)
                std::inplace_merge(v.begin() + static_cast<std::ptrdiff_t>(bounds[from]), v.begin() + static_cast<std::ptrdiff_t>(bounds[middle]),
                                   v.begin() + static_cast<std::ptrdiff_t>(bounds[to]), less);
        });
    }
}

}  // namespace

// The packing of packInto with every box in memory, its slices and nodes on
// up to `threads` threads; the same statements.
void BulkRtree::packOnThreads(Packed& out, int threads)
{
    const std::size_t perNode = (nodeSize_ - 4) / 24;
    const Levels levels(entries_->size(), perNode);
    std::vector<RtreeEntry> cells = entries_->take();
    entries_.reset();
    sortOnThreads(cells, byX, threads);
    std::vector<std::pair<std::int64_t, std::int64_t>> links;
    for (std::size_t l = 0; l < levels.counts.size(); ++l) {
        const int depth = l + 1 == levels.counts.size() ? static_cast<int>(l) : 0;
        const std::int64_t firstChild = l == 0 ? 0 : levels.first[l - 1];
        // pack(): slices of perSlice boxes, each by y, cut into nodes.
        const std::uint64_t nodes = (cells.size() + perNode - 1) / perNode;
        if (nodes != levels.counts[l]) throw Failure::inFile(path_, "the spatial index of " + table_ + " lost nodes while packed");
        const auto slices = static_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<double>(nodes))));
        const std::size_t perSlice = slices * perNode;
        const auto sliceCount = static_cast<std::int32_t>((cells.size() + perSlice - 1) / perSlice);
        const std::size_t firstNode = out.nodes.size();
        out.nodes.resize(firstNode + nodes);
        std::vector<RtreeEntry> above(nodes);
        if (l == 0) links.resize(cells.size());
        parallelFor(sliceCount, threads, [&](std::int32_t s) {
            const std::size_t from = static_cast<std::size_t>(s) * perSlice, to = std::min(cells.size(), from + perSlice);
            std::sort(cells.begin() + static_cast<std::ptrdiff_t>(from), cells.begin() + static_cast<std::ptrdiff_t>(to), byY);
            for (std::size_t c = from; c < to; c += perNode) {
                const std::span<const RtreeEntry> cellsOfNode(cells.data() + c, std::min(perNode, to - c));
                const auto i = static_cast<std::int64_t>(c / perNode);
                Packed::Node& node = out.nodes[firstNode + static_cast<std::size_t>(i)];
                node.number = levels.first[l] + i;
                node.blob.reserve(nodeSize_);
                nodeBlob(node.blob, cellsOfNode, firstChild, depth, nodeSize_);
                if (l == 0)
                    for (std::size_t k = 0; k < cellsOfNode.size(); ++k) links[c + k] = {cellsOfNode[k].id, node.number};
                above[static_cast<std::size_t>(i)] = boxOf(cellsOfNode, i);
            }
        });
        if (l == 0) {
            // The links by feature id, as the file of links gives them.
            sortOnThreads(links, std::less<>(), threads);
            out.links = std::move(links);
            out.leaves = out.nodes.size();
        } else {
            for (std::size_t n = firstNode; n < out.nodes.size(); ++n) {
                const std::size_t c0 = (n - firstNode) * perNode;
                for (std::size_t c = c0; c < std::min(cells.size(), c0 + perNode); ++c)
                    out.parents.emplace_back(firstChild + cells[c].id, out.nodes[n].number);
                out.nodes[n].parents = std::min(cells.size(), c0 + perNode) - c0;
            }
        }
        sortOnThreads(above, byX, threads);
        cells = std::move(above);
    }
}

void BulkRtree::prepare(int threads)
{
    auto packed = std::make_unique<Packed>();
    if (threads > 1 && entries_->runs() == 0)
        packOnThreads(*packed, threads);
    else
        packInto(*packed);
    packed_ = std::move(packed);
}

void BulkRtree::finish()
{
    const Db db(gpkg_, path_);
    db.exec("BEGIN");
    const Statement root = db.prepare("SELECT count(*) FROM " + quoted(table_ + "_rowid"));
    if (sqlite3_step(root.get()) != SQLITE_ROW) db.fail();
    if (sqlite3_column_int64(root.get(), 0) != 0)
        throw Failure::inFile(path_, "the spatial index of " + table_ + " is not empty before its bulk write");
    TreeWriter out(db, table_);
    if (packed_)
        packed_->writeTo(out);
    else
        packInto(out);
    packed_.reset();
    db.exec(triggerSql_);
    db.exec("COMMIT");
}

}  // namespace forest::crownmap
