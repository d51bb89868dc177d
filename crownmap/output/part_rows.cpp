/*
 * Turns geometries and numbers into the rows of one binary file and reads them back with checks.
 * The writer gathers bytes in a buffer that goes to the atomic file whenever it fills; the caller
 * gives a row's values in column order, then calls endRow, and after the last row commit, which
 * adds the trailer. The reader slides a buffer of its own over the file and hands out one row per
 * call. The trailer is checked against the rows given out, so a file is known to be complete only
 * once next has returned false.
 */
#include "crownmap/output/part_rows.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include <sqlite3.h>

#include "core/failure.h"

namespace forest::crownmap {

namespace {

constexpr char MAGIC[] = "crownmap rows 1\n";
constexpr std::size_t MAGIC_SIZE = sizeof MAGIC - 1;
constexpr std::uint8_t ROW = 0x01, END = 0x00;
// A blob larger than this is no geometry a tile draws.
constexpr std::uint32_t BLOB_LIMIT = std::uint32_t{1} << 30;
constexpr std::size_t BUFFER = std::size_t{1} << 20;

static_assert(std::endian::native == std::endian::little, "the GeoPackage blobs are written in the machine's byte order");

}  // namespace

// Appends to the end of blob and keeps what it already holds, so a caller that wants one geometry
// alone clears it first. The header takes 8 bytes, or 40 with an envelope.
void appendGpkgGeometry(const OGRGeometry& geometry, std::int32_t srsId, std::vector<std::uint8_t>& blob)
{
    // As GDAL's GeoPackage driver: no envelope for a point or an empty
    // geometry, an XY one otherwise; the header in the machine's byte order
    // (little-endian here), the geometry as ISO WKB.
    const bool point = wkbFlatten(geometry.getGeometryType()) == wkbPoint;
    const bool empty = geometry.IsEmpty();
    const std::size_t header = 8 + (point || empty ? 0 : 32);
    const std::size_t at = blob.size();
    blob.resize(at + header + geometry.WkbSize());
    std::uint8_t* p = blob.data() + at;
    p[0] = 'G';
    p[1] = 'P';
    p[2] = 0;
    // Bit 0 marks little-endian, bits 1 to 3 the envelope's kind, bit 4 an empty geometry: a
    // filled polygon gives 0x03, a point 0x01, an empty polygon 0x11.
    p[3] = static_cast<std::uint8_t>((empty ? 0x10U : 0U) | ((point || empty ? 0U : 1U) << 1) | 0x01U);
    std::memcpy(p + 4, &srsId, 4);
    if (header > 8) {
        OGREnvelope e;
        geometry.getEnvelope(&e);
        // Both x values come before both y values here, unlike in the trailer that commit writes.
        const double box[4] = {e.MinX, e.MaxX, e.MinY, e.MaxY};
        std::memcpy(p + 8, box, sizeof box);
    }
    if (geometry.exportToWkb(wkbNDR, p + header, wkbVariantIso) != OGRERR_NONE)
        throw Failure("a crown's geometry cannot be written as WKB");
}

PartRowsWriter::PartRowsWriter(const std::string& path, std::uint32_t columns) : file_(path), columns_(columns)
{
    // put flushes only after appending, so the buffer can run past BUFFER; the extra 4096 bytes
    // save a reallocation unless a large blob comes.
    buffer_.reserve(BUFFER + 4096);
    put(MAGIC, MAGIC_SIZE);
    put(&columns_, sizeof columns_);
}

void PartRowsWriter::put(const void* bytes, std::size_t size)
{
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    buffer_.insert(buffer_.end(), b, b + size);
    if (buffer_.size() >= BUFFER) flush();
}

void PartRowsWriter::flush()
{
    file_.write(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void PartRowsWriter::integer(std::int64_t value)
{
    // The first value of a row puts the row mark before it; inRow_ then counts the values for
    // endRow.
    if (inRow_++ == 0) buffer_.push_back(ROW);
    buffer_.push_back(SQLITE_INTEGER);
    put(&value, sizeof value);
}

void PartRowsWriter::real(double value)
{
    if (inRow_++ == 0) buffer_.push_back(ROW);
    buffer_.push_back(SQLITE_FLOAT);
    put(&value, sizeof value);
}

void PartRowsWriter::null()
{
    if (inRow_++ == 0) buffer_.push_back(ROW);
    buffer_.push_back(SQLITE_NULL);
}

void PartRowsWriter::geometry(const OGRGeometry& geometry)
{
    if (inRow_++ == 0) buffer_.push_back(ROW);
    blob_.clear();
    appendGpkgGeometry(geometry, 0, blob_);
    // An empty geometry has no envelope to add; a layer with only such geometries keeps any_ false
    // and so has no extent.
    if (!geometry.IsEmpty()) {
        OGREnvelope e;
        geometry.getEnvelope(&e);
        extent_.Merge(e);
        any_ = true;
    }
    buffer_.push_back(SQLITE_BLOB);
    const auto size = static_cast<std::uint32_t>(blob_.size());
    put(&size, sizeof size);
    put(blob_.data(), blob_.size());
}

void PartRowsWriter::endRow()
{
    // The reader finds columns only by counting values, so a row short or long by one would shift
    // all that follows.
    if (inRow_ != columns_) throw Failure::inFile(path(), "a row of " + std::to_string(inRow_) + " values, not " + std::to_string(columns_));
    inRow_ = 0;
    ++rows_;
}

void PartRowsWriter::commit()
{
    // END stands where the next row's mark would, which is how the reader knows that the rows are
    // over.
    buffer_.push_back(END);
    put(&rows_, sizeof rows_);
    buffer_.push_back(any_ ? 1 : 0);
    const double box[4] = {extent_.MinX, extent_.MinY, extent_.MaxX, extent_.MaxY};
    put(box, sizeof box);
    flush();
    file_.commit();
}

PartRowsReader::PartRowsReader(const std::string& path, std::uint32_t columns) : path_(path), columns_(columns)
{
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) throw Failure::inFile(path_, std::string("cannot be read: ") + std::strerror(errno) + "; write the merge part again");
    buffer_.resize(BUFFER);
    char magic[MAGIC_SIZE];
    take(magic, MAGIC_SIZE);
    std::uint32_t stored = 0;
    take(&stored, sizeof stored);
    if (std::memcmp(magic, MAGIC, MAGIC_SIZE) != 0) damaged("not a file of a merge part's rows");
    if (stored != columns_) damaged("rows of " + std::to_string(stored) + " columns, not " + std::to_string(columns_));
}

PartRowsReader::~PartRowsReader()
{
    if (file_) std::fclose(file_);
}

void PartRowsReader::damaged(const std::string& why) const
{
    throw Failure::inFile(path_, "is damaged (" + why + "); write the merge part again");
}

// Gives the next size bytes in one piece, even where they straddle two reads. With 6 bytes left in
// a buffer of 1048576 and 8 asked for, the 6 move to the front, at_ becomes 0 and end_ 6, and
// fread may fill the other 1048570. A larger request grows the buffer first. The move overwrites
// the front, which is why an earlier pointer does not outlast the next call.
const std::uint8_t* PartRowsReader::view(std::size_t size)
{
    if (end_ - at_ < size) {
        std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
        end_ -= at_;
        at_ = 0;
        if (buffer_.size() < size) buffer_.resize(size);
        while (end_ < size) {
            const std::size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
            if (got == 0) {
                if (std::ferror(file_)) throw Failure::inFile(path_, std::string("cannot be read: ") + std::strerror(errno));
                damaged("it ends early");
            }
            end_ += got;
        }
    }
    const std::uint8_t* p = buffer_.data() + at_;
    at_ += size;
    return p;
}

void PartRowsReader::take(void* to, std::size_t size) { std::memcpy(to, view(size), size); }

bool PartRowsReader::next(std::vector<Value>& row)
{
    if (done_) return false;
    std::uint8_t mark = 0;
    take(&mark, 1);
    if (mark == END) {
        std::uint64_t count = 0;
        take(&count, sizeof count);
        std::uint8_t has = 0;
        take(&has, 1);
        double box[4];
        take(box, sizeof box);
        if (count != rows_) damaged("its count of rows is not theirs");
        if (has > 1) damaged("its extent is none");
        if (has == 1) {
            extent_.MinX = box[0];
            extent_.MinY = box[1];
            extent_.MaxX = box[2];
            extent_.MaxY = box[3];
            any_ = true;
        }
        std::uint8_t more = 0;
        // view reads ahead, so surplus bytes may already lie in the buffer or still be in the
        // file; both places are looked at.
        if (std::fread(&more, 1, 1, file_) != 0 || at_ != end_) damaged("bytes after its end");
        done_ = true;
        return false;
    }
    if (mark != ROW) damaged("a row that is none");
    // The blobs first into their own buffer, so that the row's spans stay valid.
    row.resize(columns_);
    blobs_.clear();
    for (std::uint32_t c = 0; c < columns_; ++c) {
        Value& v = row[c];
        std::uint8_t type = 0;
        take(&type, 1);
        v.type = type;
        v.bytes = {};
        switch (type) {
        case SQLITE_INTEGER: take(&v.integer, sizeof v.integer); break;
        case SQLITE_FLOAT: take(&v.real, sizeof v.real); break;
        case SQLITE_NULL: break;
        case SQLITE_BLOB: {
            std::uint32_t size = 0;
            take(&size, sizeof size);
            // Checked before view, which would otherwise grow the buffer to whatever size a
            // damaged file names, up to 4 GiB.
            if (size > BLOB_LIMIT) damaged("a value beyond any crown's size");
            const std::uint8_t* bytes = view(size);
            v.integer = static_cast<std::int64_t>(blobs_.size());  // its place, until the row is read
            v.real = static_cast<double>(size);
            // This may move blobs_ to new memory, so a span made now could dangle at the row's
            // next blob; the loop below makes the spans once all blobs are in.
            blobs_.insert(blobs_.end(), bytes, bytes + size);
            break;
        }
        default: damaged("a value of no known type");
        }
    }
    for (std::uint32_t c = 0; c < columns_; ++c)
        if (Value& v = row[c]; v.type == SQLITE_BLOB) {
            v.bytes = std::span<const std::uint8_t>(blobs_).subspan(static_cast<std::size_t>(v.integer), static_cast<std::size_t>(v.real));
            v.integer = 0;
            v.real = 0.0;
        }
    ++rows_;
    return true;
}

std::string rowsFile(const std::string& folder, const std::string& layer) { return folder + "/" + layer + ".rows"; }

}  // namespace forest::crownmap
