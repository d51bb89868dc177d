/*
 * Stores a tile's results as binary files plus a one-line JSON record, and reads them back with
 * each count, index and number checked before it is used. Writers build on whole-file replacement;
 * fixed-size records go through one pair of templates, while labels and pieces have encodings of
 * their own. The crown parts come first on reading: their number bounds the labels and pieces, and
 * their cell counts divide up the heights. Labels and pieces are read as streams whose readers
 * keep a position between calls. A file that does not fit ends in a Failure, except in the
 * completeness test, which answers false.
 */
#include "crownmap/plan/tile_files.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/input_file.h"
#include "crownmap/plan/options.h"
#include "crownmap/support/work_file.h"

namespace forest::crownmap {

namespace {

constexpr std::uint32_t WKB_POLYGON = 3;
// meta.json is one short line.
constexpr std::uint64_t META_LIMIT = 4096;

// Pads to six digits and grows beyond them: 42 gives tile_000042, 1234567 gives tile_1234567.
std::string indexName(std::int32_t index)
{
    char name[32];
    std::snprintf(name, sizeof name, "tile_%06d", index);
    return name;
}

std::string methodFile(const std::string& workdir, std::int32_t index, const std::string& method, const char* ending)
{
    return tileFolder(workdir, index) + "/" + method + ending;
}

std::uint64_t cellsOf(const Rect& r)
{
    // Each side is widened before the product, which could pass 32 bits: 50000 x 50000 cells are
    // 2500000000.
    return static_cast<std::uint64_t>(r.width()) * static_cast<std::uint64_t>(r.height());
}

// Being noreturn, it may end a function that has to return a value, as in the number check of
// readTileMeta.
[[noreturn]] void damaged(const std::string& path, const std::string& what)
{
    throw Failure::inFile(path, what + "; run the tile again");
}

// Copies the records' memory as it is, so T must be trivially copyable and its layout is part of
// the file format. An empty vector leaves a file of the count 0 alone.
template <typename T>
void writeRecords(const std::string& path, const std::vector<T>& records)
{
    AtomicFile out(path);
    const std::uint64_t n = records.size();
    out.write(&n, sizeof n);
    out.write(records.data(), records.size() * sizeof(T));
    out.commit();
}

// The records of a file written by writeRecords; its size must be exactly
// that of its count of records, and no more than `most` records.
template <typename T>
std::vector<T> readRecords(const std::string& path, std::uint64_t most)
{
    // The size of a file with the most records allowed, given to the read as its limit so that the
    // plan, not the file's own count, bounds the memory used.
    const std::uint64_t limit = sizeof(std::uint64_t) + most * sizeof(T);
    std::string bytes;
    try {
        bytes = readWorkFile(path, limit);
    } catch (const Failure& e) {
        throw Failure(std::string(e.what()) + "; run the tile again");
    }
    std::uint64_t n = 0;
    if (bytes.size() < sizeof n) damaged(path, "cannot be read");
    std::memcpy(&n, bytes.data(), sizeof n);
    const std::uint64_t size = bytes.size() - sizeof n;
    // Dividing the size avoids multiplying a count from the file, which could wrap round. For
    // 56-byte records, 112 bytes match a count of 2; 130 bytes also divide to 2 but leave 18 over
    // and are refused.
    if (size / sizeof(T) != n || size % sizeof(T) != 0)
        damaged(path, "does not hold the " + std::to_string(n) + " records its count gives");
    std::vector<T> records(static_cast<std::size_t>(n));
    // An empty vector's data() may be null, which memcpy must not be given even for no bytes.
    if (n > 0) std::memcpy(records.data(), bytes.data() + sizeof n, static_cast<std::size_t>(size));
    return records;
}

bool finite(double v) { return std::isfinite(v); }

// Little-endian numbers of a WKB.
std::uint32_t uint32At(const std::uint8_t* p)
{
    // The casts come before the shifts because a byte would otherwise widen to a signed int, and a
    // high byte shifted by 24 could reach its sign bit.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

double doubleAt(const std::uint8_t* p)
{
    std::uint64_t bits = 0;
    // Starts at the last, most significant byte, so the value is the same whatever the machine's
    // byte order.
    for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
    return std::bit_cast<double>(bits);
}

// Whether `wkb` is an ISO WKB Polygon, little-endian, of closed rings of at
// least four points, all within the core's cell corners.
bool polygonInCore(const std::vector<std::uint8_t>& wkb, const Rect& core)
{
    const std::size_t size = wkb.size();
    // Nine bytes are the least a polygon has: one for the byte order, four for the type and four
    // for the number of rings.
    if (size < 9 || wkb[0] != 1 || uint32At(&wkb[1]) != WKB_POLYGON) return false;
    const std::uint32_t rings = uint32At(&wkb[5]);
    if (rings == 0) return false;
    std::size_t at = 9;
    for (std::uint32_t r = 0; r < rings; ++r) {
        // `at` never passes `size`, so the subtraction cannot wrap.
        if (size - at < 4) return false;
        const std::uint32_t points = uint32At(&wkb[at]);
        at += 4;
        // A point takes 16 bytes. Dividing the bytes left avoids a 32-bit product: 268435456
        // points times 16 would wrap to 0 and seem to fit.
        if (points < 4 || (size - at) / 16 < points) return false;
        for (std::uint32_t i = 0; i < points; ++i, at += 16) {
            const double x = doubleAt(&wkb[at]), y = doubleAt(&wkb[at + 8]);
            // Written as a negated range so that NaN, which fails every comparison, is refused
            // too. The far sides x1 and y1 are allowed because these are corners of cells, not
            // cells.
            if (!(x >= core.x0 && x <= core.x1 && y >= core.y0 && y <= core.y1)) return false;
        }
        // Compares the ring's last point with its first, byte for byte. For five points starting
        // at byte 13, `at` is now 93, the last point is at 77 and the first at 13.
        if (std::memcmp(&wkb[at - 16], &wkb[at - 16 * std::size_t{points}], 16) != 0) return false;
    }
    // Bytes left after the last ring also make the piece invalid.
    return at == size;
}

}  // namespace

std::string tileFolder(const std::string& workdir, std::int32_t index) { return workdir + "/" + indexName(index); }

// Looks at meta.json alone, so that record must not be in place before the tile's other files are.
// A record without a format counts as format 1 and does not match.
bool tileComplete(const std::string& workdir, std::int32_t index, const std::string& key)
{
    try {
        // A damaged record, or something else in its place, is no complete tile.
        const nlohmann::json j = nlohmann::json::parse(readWorkFile(tileFolder(workdir, index) + "/meta.json", META_LIMIT));
        return j.at("plan").get<std::string>() == key && j.value("format", nlohmann::json(1)) == TILE_FORMAT;
    } catch (const nlohmann::json::exception&) {
        return false;
    } catch (const Failure&) {
        return false;
    }
}

void writeTileTops(const std::string& path, const std::vector<TileTop>& tops) { writeRecords(path, tops); }

void writeCrownParts(const std::string& path, const std::vector<CrownPart>& parts) { writeRecords(path, parts); }

void writeCrownHeights(const std::string& path, const std::vector<float>& heights) { writeRecords(path, heights); }

// `labels` must hold w * h values, row by row. A row 0 0 0 7 7 becomes the runs (3, 0) and (2, 7),
// the bytes 03 00 02 07.
void writeCrownLabels(const std::string& path, const std::vector<std::int32_t>& labels, std::int32_t w, std::int32_t h)
{
    std::string bytes(2 * sizeof(std::int32_t), '\0');
    std::memcpy(bytes.data(), &w, sizeof w);
    std::memcpy(bytes.data() + sizeof w, &h, sizeof h);
    // Seven bits a byte, lowest first, the top bit set while more follow: 300 becomes AC 02.
    const auto number = [&bytes](std::uint32_t n) {
        for (; n >= 0x80; n >>= 7) bytes.push_back(static_cast<char>((n & 0x7f) | 0x80));
        bytes.push_back(static_cast<char>(n));
    };
    for (std::int32_t y = 0; y < h; ++y) {
        const std::int32_t* row = labels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        // Runs end with their row even when the next row goes on with the same label, so that the
        // reader can decode row by row.
        for (std::int32_t x = 0; x < w;) {
            std::int32_t end = x + 1;
            while (end < w && row[end] == row[x]) ++end;
            number(static_cast<std::uint32_t>(end - x));
            number(static_cast<std::uint32_t>(row[x]));
            x = end;
        }
    }
    writeFileAtomically(path, bytes);
}

void writeCrownPieces(const std::string& path, const std::vector<CrownPiece>& pieces)
{
    // Written field by field, since a piece owns its bytes through a vector and cannot be copied
    // as a record. Each piece takes 8 bytes and its polygon.
    AtomicFile out(path);
    const std::uint64_t n = pieces.size();
    out.write(&n, sizeof n);
    for (const CrownPiece& p : pieces) {
        const auto size = static_cast<std::uint32_t>(p.wkb.size());
        out.write(&p.label, sizeof p.label);
        out.write(&size, sizeof size);
        out.write(p.wkb.data(), size);
    }
    out.commit();
}

void writeTileMeta(const std::string& path, const std::string& key, std::int32_t index, const TileMeta& meta)
{
    // The ordered JSON type keeps the keys in this order, and dump() without an indent gives a
    // single line.
    const nlohmann::ordered_json j{{"plan", key},          {"format", TILE_FORMAT},  {"index", index},
                                   {"tops", meta.tops},    {"buffer", meta.buffer}, {"seconds", meta.seconds}};
    writeFileAtomically(path, j.dump() + '\n');
}

// Checks the record's numbers and its index; the plan's key and the format are compared by
// tileComplete, not here.
TileMeta readTileMeta(const Plan& plan, const std::string& workdir, std::int32_t index)
{
    const std::string path = tileFolder(workdir, index) + "/meta.json";
    TileMeta meta;
    try {
        std::string text;
        try {
            text = readWorkFile(path, META_LIMIT);
        } catch (const Failure& e) {
            throw Failure(std::string(e.what()) + "; run the tile again");
        }
        const nlohmann::json j = nlohmann::json::parse(text);
        // Whole numbers only: a fraction or a number beyond the type's range
        // is damage, not something to convert.
        const auto whole = [&](const char* name, std::int64_t low, std::int64_t high) {
            // Only a Failure is turned into damage here. A missing name throws a JSON exception
            // instead, which the outer catch reports.
            try {
                return integerFromJson(j.at(name), name, low, high);
            } catch (const Failure& e) {
                damaged(path, e.what());
            }
        };
        constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
        // Catches a folder that was copied or renamed to another tile's index.
        if (whole("index", lowest, highest) != index) damaged(path, "is the record of another tile");
        meta = TileMeta{whole("tops", 0, std::numeric_limits<std::int64_t>::max()),
                        static_cast<std::int32_t>(whole("buffer", lowest, highest)), j.at("seconds").get<double>()};
    } catch (const nlohmann::json::exception&) {
        damaged(path, "cannot be read");
    }
    const Rect core = plan.tile(index).core;
    // A cell holds at most one top, so a core of 100 x 100 cells can have no more than 10000.
    if (meta.tops < 0 || static_cast<std::uint64_t>(meta.tops) > cellsOf(core))
        damaged(path, "gives " + std::to_string(meta.tops) + " tops for a core of " + std::to_string(cellsOf(core)) +
                          " cells");
    // The buffer grows from the plan's until the tile is settled or its
    // window is the whole raster.
    const std::int64_t largest = std::max<std::int64_t>(plan.buffer, 2 * std::int64_t{std::max(plan.nx, plan.ny)});
    // Both ends are allowed. With a plan's buffer of 100 and a raster of 3000 x 2000 cells, 100 to
    // 6000 pass; if the plan's buffer is itself the larger bound, only that value does.
    if (meta.buffer < plan.buffer || meta.buffer > largest)
        damaged(path, "gives a buffer of " + std::to_string(meta.buffer) + " cells, not between the plan's " +
                          std::to_string(plan.buffer) + " and " + std::to_string(largest));
    // The negated comparison refuses NaN as well as negative times; the second test refuses
    // infinity.
    if (!(meta.seconds >= 0.0) || !finite(meta.seconds)) damaged(path, "gives no time of the tile");
    return meta;
}

std::vector<TileTop> readTileTops(const Plan& plan, const std::string& workdir, std::int32_t index)
{
    const std::string path = tileFolder(workdir, index) + "/tops.bin";
    const Rect core = plan.tile(index).core;
    std::vector<TileTop> tops = readRecords<TileTop>(path, cellsOf(core));
    for (const TileTop& t : tops) {
        if (!core.contains(t.column, t.row))
            damaged(path, "holds a top at column " + std::to_string(t.column) + ", row " + std::to_string(t.row) +
                              ", outside the tile's core");
        // Heights may be negative but must be finite; the diameter must also be 0 or more.
        if (!finite(t.height) || !finite(t.smoothed) || !(t.diameter >= 0.0) || !finite(t.diameter))
            damaged(path, "holds a top without finite heights and diameter");
        // These fields are filled only by the merge, so anything but 0 here, NaN included, means
        // that the bytes are not what the tile step writes.
        if (t.crownAreaFlood != 0.0 || t.crownAreaGrow != 0.0 || t.crownDiameter != 0.0 || t.dbhCm != 0.0)
            damaged(path, "holds a top with the merge's figures");
    }
    return tops;
}

std::vector<CrownPart> readCrownParts(const Plan& plan, const std::string& workdir, std::int32_t index,
                                      const std::string& method)
{
    const std::string path = methodFile(workdir, index, method, ".bin");
    const std::uint64_t cells = cellsOf(plan.tile(index).core);
    std::vector<CrownPart> parts = readRecords<CrownPart>(path, cells);
    const Rect raster{0, 0, plan.nx, plan.ny};
    if (parts.size() > cells) damaged(path, "holds more crowns than its core has cells");
    for (const CrownPart& p : parts) {
        // Tested against the raster, not the core: a crown can reach into this core from a top in
        // a neighbouring tile.
        if (!raster.contains(p.column, p.row)) damaged(path, "holds a crown whose top lies outside the raster");
        if (p.cells < 1 || static_cast<std::uint64_t>(p.cells) > cells)
            damaged(path, "holds a crown of " + std::to_string(p.cells) + " cells in a core of " + std::to_string(cells));
        // Only infinity is refused for the top's height, because NaN there stands for a no-data
        // cell.
        if (!finite(p.heightSum) || !finite(p.heightMax) || std::isinf(p.topHeight))
            damaged(path, "holds a crown without finite heights");
    }
    return parts;
}

// `parts` must have passed readCrownParts: each then has at least one cell, which the look at a
// crown's last height relies on.
std::vector<float> readCrownHeights(const Plan& plan, const std::string& workdir, std::int32_t index,
                                    const std::string& method, const std::vector<CrownPart>& parts)
{
    const std::string path = methodFile(workdir, index, method, ".heights");
    std::vector<float> heights = readRecords<float>(path, cellsOf(plan.tile(index).core));
    std::uint64_t cells = 0;
    for (const CrownPart& p : parts) cells += static_cast<std::uint64_t>(p.cells);
    // Has to come before the loop, whose indexes run up to the sum of the crowns' cells.
    if (heights.size() != cells || cells > cellsOf(plan.tile(index).core))
        damaged(path, "holds " + std::to_string(heights.size()) + " heights for crowns of " + std::to_string(cells) + " cells");
    std::size_t at = 0;
    for (const CrownPart& p : parts) {
        // Parts of 3 and 2 cells own heights 0 to 2 and 3 to 4. Order is checked within a part
        // only, and equal neighbours are allowed.
        const std::size_t end = at + static_cast<std::size_t>(p.cells);
        for (std::size_t i = at; i < end; ++i)
            if (!finite(heights[i]) || (i > at && !(heights[i - 1] <= heights[i])))
                damaged(path, "holds a crown's heights not finite and ascending");
        // The heights ascend, so the last one is the crown's highest and must equal the part's
        // exactly.
        if (heights[end - 1] != p.heightMax) damaged(path, "holds a crown's heights that do not reach its highest");
        at = end;
    }
    return heights;
}

CrownLabelReader::CrownLabelReader(const Plan& plan, const std::string& workdir, std::int32_t index,
                                   const std::string& method, std::size_t partCount)
    : path_(methodFile(workdir, index, method, ".labels")), buffer_(1 << 16), partCount_(static_cast<std::int64_t>(partCount))
{
    const Rect core = plan.tile(index).core;
    // Done before opening, since opening something like a named pipe could wait without end.
    requireRegularFile(path_);
    in_.open(path_, std::ios::binary);
    std::int32_t size[2] = {0, 0};
    in_.read(reinterpret_cast<char*>(size), sizeof size);
    if (!in_) damaged(path_, "cannot be read");
    width_ = size[0];
    height_ = size[1];
    // Once the width agrees with the core, callers can size their rows from the plan.
    if (width_ != core.width() || height_ != core.height())
        damaged(path_, "holds labels of " + std::to_string(width_) + " x " + std::to_string(height_) +
                           " cells, not of the core's " + std::to_string(core.width()) + " x " +
                           std::to_string(core.height()));
}

// Undoes the encoding of writeCrownLabels: AC 02 gives 44 + (2 << 7) = 300. Bytes come through a
// buffer that is refilled when used up, so a number may lie across two refills.
std::uint64_t CrownLabelReader::number()
{
    std::uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
        if (at_ == end_) {
            in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
            end_ = static_cast<std::size_t>(in_.gcount());
            at_ = 0;
            if (end_ == 0) damaged(path_, "is cut short");
        }
        const auto byte = static_cast<std::uint8_t>(buffer_[at_++]);
        // Five bytes, at shifts 0 to 28, are enough for 32 bits; a sixth is refused. Five can
        // still carry 35 bits, hence the 64-bit result and the range checks in readRow.
        if (shift > 28) damaged(path_, "holds a number too large for a label");
        n |= std::uint64_t{byte & 0x7fu} << shift;
        if (!(byte & 0x80)) return n;
    }
}

void CrownLabelReader::readRow(std::int32_t* labels)
{
    for (std::int32_t x = 0; x < width_;) {
        const std::uint64_t length = number();
        const std::uint64_t label = number();
        // Keeps the fill below inside the row, and refusing length 0 makes sure that the loop
        // moves on.
        if (length == 0 || length > static_cast<std::uint64_t>(width_ - x)) damaged(path_, "holds a run of labels beyond its row");
        // A label equal to the number of parts is valid, since labels count from 1 and 0 means no
        // crown.
        if (label > static_cast<std::uint64_t>(partCount_))
            damaged(path_, "holds the label " + std::to_string(label) + " of no crown");
        std::fill_n(labels + x, static_cast<std::size_t>(length), static_cast<std::int32_t>(label));
        x += static_cast<std::int32_t>(length);
    }
    // After the last row both the buffer and the stream must be used up. This is reached only when
    // the reading gets that far.
    if (++row_ == height_ && (at_ != end_ || in_.peek() != std::ifstream::traits_type::eof()))
        damaged(path_, "holds more than its labels");
}

// Runs have no index, so rows can only be decoded in turn. After rows 0 to 9, asking for 10 on
// simply continues, while asking for 5 starts again and decodes five rows to drop them. Ascending
// ranges therefore read the file once.
void CrownLabelReader::read(std::int32_t from, std::int32_t to, std::int32_t* labels)
{
    if (from < row_) {
        // Back to the first row.
        in_.clear();
        // Skips the width and height. The stream's state is cleared first because a refill that
        // met the end of the file leaves it failed, and a failed stream does not seek.
        in_.seekg(2 * sizeof(std::int32_t));
        // Bytes still in the buffer belong to the old position and must not be decoded after the
        // jump.
        at_ = end_ = 0;
        row_ = 0;
    }
    std::vector<std::int32_t> passed(row_ < from ? static_cast<std::size_t>(width_) : 0);
    while (row_ < from) readRow(passed.data());
    for (std::int32_t y = from; y < to; ++y) readRow(labels + static_cast<std::size_t>(y - from) * static_cast<std::size_t>(width_));
}

CrownLayer readCrownLayer(const Plan& plan, const std::string& workdir, std::int32_t index, const std::string& method)
{
    CrownLayer layer;
    // Read first because their number is the limit for the labels. The layer's heights and pieces
    // stay empty.
    layer.parts = readCrownParts(plan, workdir, index, method);
    CrownLabelReader reader(plan, workdir, index, method, layer.parts.size());
    const Rect core = plan.tile(index).core;
    layer.labels.resize(cellsOf(core));
    reader.read(0, core.height(), layer.labels.data());
    return layer;
}

CrownPieceReader::CrownPieceReader(const Plan& plan, const std::string& workdir, std::int32_t index,
                                   const std::string& method, std::size_t partCount)
    : path_(methodFile(workdir, index, method, ".pieces")), core_(plan.tile(index).core), partCount_(partCount)
{
    requireRegularFile(path_);
    in_.open(path_, std::ios::binary);
    in_.read(reinterpret_cast<char*>(&left_), sizeof left_);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path_, ec);
    if (!in_ || ec) damaged(path_, "cannot be read");
    bytes_ = size - sizeof left_;
    // Every piece takes at least 8 bytes for its label and size, so 3 pieces need 24 or more; a
    // larger count cannot be true.
    if (left_ > bytes_ / 8) damaged(path_, "is shorter than its " + std::to_string(left_) + " pieces");
}

// Overwrites `piece`, so one object can serve a whole loop. The end of the file is checked in the
// call after the last piece, so callers should go on until false.
bool CrownPieceReader::next(CrownPiece& piece)
{
    if (left_ == 0) {
        if (bytes_ != 0) damaged(path_, "holds more than its pieces");
        return false;
    }
    --left_;
    std::uint32_t size = 0;
    in_.read(reinterpret_cast<char*>(&piece.label), sizeof piece.label);
    in_.read(reinterpret_cast<char*>(&size), sizeof size);
    // The size is compared with the bytes left before the polygon's memory is set aside. Testing
    // for 8 bytes first keeps the subtraction from wrapping.
    if (!in_ || bytes_ < 8 || bytes_ - 8 < size) damaged(path_, "is cut short");
    bytes_ -= 8 + std::uint64_t{size};
    if (piece.label < 1 || static_cast<std::size_t>(piece.label) > partCount_)
        damaged(path_, "holds a crown piece of no crown");
    piece.wkb.resize(size);
    in_.read(reinterpret_cast<char*>(piece.wkb.data()), size);
    if (!in_) damaged(path_, "is cut short");
    if (!polygonInCore(piece.wkb, core_)) damaged(path_, "holds a crown piece that is no polygon in the tile's core");
    return true;
}

}  // namespace forest::crownmap
