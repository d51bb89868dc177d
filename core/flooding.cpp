#include "core/flooding.h"

#include <bit>
#include <climits>
#include <cstdint>
#include <cmath>
#include <string>
#include <utility>

#include "core/failure.h"
#include "core/numeric.h"

namespace forest {

namespace {

// The work list as a priority queue. Its key orders the points exactly as the
// ordered work list does (height first, then insertion recency):
//   high 32 bits: the height mapped to an unsigned integer that grows with it
//                 (-0 and +0 mapped alike, as they compare equal);
//   low 32 bits:  a sequence number, larger for a point inserted later; the tops
//                 get the smallest numbers, the earlier top the larger one, since
//                 a top stands in front of a later top of equal height and behind
//                 every point inserted in front of it.
// Every point gets its own sequence number, so the keys are distinct and the
// order of removal is fully determined.
struct QueuedPoint {
    std::uint64_t key;
    std::uint32_t index;  // pixel index y * nx + x
};

std::uint32_t orderedHeightBits(float h)
{
    if (h == 0.0f) h = 0.0f;  // -0 and +0 are equal heights
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(h);
    return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

std::uint64_t makeKey(float h, std::uint32_t sequence)
{
    return (static_cast<std::uint64_t>(orderedHeightBits(h)) << 32) | sequence;
}

// A 4-ary max-heap on the key: half the levels of a binary heap, and the four
// children of a node lie side by side in memory.
class PointHeap {
public:
    bool empty() const { return items_.empty(); }
    std::size_t capacity() const { return items_.capacity(); }
    const QueuedPoint& front() const { return items_.front(); }
    void release() { std::vector<QueuedPoint>().swap(items_); }

    void push(QueuedPoint p)
    {
        items_.push_back(p);
        std::size_t hole = items_.size() - 1;
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / ARITY;
            if (items_[parent].key >= p.key) break;
            items_[hole] = items_[parent];
            hole = parent;
        }
        items_[hole] = p;
    }

    QueuedPoint pop()
    {
        const QueuedPoint top = items_.front();
        const QueuedPoint last = items_.back();
        items_.pop_back();
        const std::size_t n = items_.size();
        if (n > 0) {
            std::size_t hole = 0;
            for (;;) {
                const std::size_t first = ARITY * hole + 1;
                if (first >= n) break;
                const std::size_t end = first + ARITY < n ? first + ARITY : n;
                std::size_t best = first;
                for (std::size_t c = first + 1; c < end; ++c)
                    if (items_[c].key > items_[best].key) best = c;
                if (items_[best].key <= last.key) break;
                items_[hole] = items_[best];
                hole = best;
            }
            items_[hole] = last;
        }
        return top;
    }

private:
    static constexpr std::size_t ARITY = 4;
    std::vector<QueuedPoint> items_;
};

// The points spread over 65536 height bands (the top 16 bits of the key, about
// 1/128 of the height wide), each band a heap of its own, and a bit per band
// that holds points. The highest band that holds points holds the highest key,
// so the order of removal is that of one heap over all points; the heaps stay
// small, since the flooding works in a narrow band of heights at a time.
class BandedQueue {
public:
    BandedQueue() : bands_(BAND_COUNT), occupied_(BAND_COUNT / 64, 0) {}

    bool empty() const { return size_ == 0; }
    // The point removed next, unless a higher one is pushed first.
    const QueuedPoint& front() const { return bands_[highest_].front(); }

    void push(QueuedPoint p)
    {
        const std::size_t band = static_cast<std::size_t>(p.key >> 48);
        PointHeap& heap = bands_[band];
        if (heap.empty()) occupied_[band / 64] |= std::uint64_t{1} << (band % 64);
        heap.push(p);
        if (size_ == 0 || band > highest_) highest_ = band;
        ++size_;
    }

    QueuedPoint pop()
    {
        PointHeap& heap = bands_[highest_];
        const QueuedPoint p = heap.pop();
        --size_;
        if (heap.empty()) {
            occupied_[highest_ / 64] &= ~(std::uint64_t{1} << (highest_ % 64));
            if (heap.capacity() > 4096) heap.release();  // the flooding has left this band
            if (size_ > 0) highest_ = highestOccupiedBelow(highest_);
        }
        return p;
    }

private:
    static constexpr std::size_t BAND_COUNT = 65536;

    // Some band below `band` is occupied.
    std::size_t highestOccupiedBelow(std::size_t band) const
    {
        std::size_t word = band / 64;
        std::uint64_t bits = occupied_[word] & ((std::uint64_t{1} << (band % 64)) - 1);
        while (bits == 0) bits = occupied_[--word];
        return word * 64 + 63 - static_cast<std::size_t>(std::countl_zero(bits));
    }

    std::vector<PointHeap> bands_;
    std::vector<std::uint64_t> occupied_;
    std::size_t highest_ = 0;
    std::size_t size_ = 0;
};

void checkInputs(const Raster& heights, std::int32_t nx, std::int32_t ny, const TMAXIMUM* tops, std::int32_t count,
                 std::int32_t firstLabel)
{
    if (nx < 0 || ny < 0) throw Failure("Watershed: the raster size " + std::to_string(nx) + " x " + std::to_string(ny) + " is not valid");
    const std::size_t cells = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    if (heights.size() != cells)
        throw Failure("Watershed: the filtered raster holds " + std::to_string(heights.size()) + " cells, not " +
                      std::to_string(nx) + " x " + std::to_string(ny) + "; filter the loaded raster first");
    if (count < 0 || static_cast<std::int64_t>(count) + firstLabel > INT32_MAX || firstLabel < 1)
        throw Failure("Watershed: " + std::to_string(count) + " tree tops do not fit the labels from " +
                      std::to_string(firstLabel));
    for (std::int32_t i = 0; i < count; ++i) {
        const TMAXIMUM& t = tops[i];
        if (t.X < 0 || t.X >= nx || t.Y < 0 || t.Y >= ny)
            throw Failure("Watershed: tree top " + std::to_string(i + 1) + " at (" + std::to_string(t.X) + ", " +
                          std::to_string(t.Y) + ") lies outside the raster of " + std::to_string(nx) + " x " +
                          std::to_string(ny));
    }
    for (std::int32_t i = 1; i < count; ++i) {
        if (std::isnan(tops[i].FLTH))
            throw Failure("Watershed: tree top " + std::to_string(i + 1) + " has a filtered height that is not a number");
        if (i >= 2 && tops[i].FLTH > tops[i - 1].FLTH)
            throw Failure("Watershed: the tree tops are not ordered by filtered height, highest first (top " +
                          std::to_string(i + 1) + ")");
    }
}

}  // namespace

std::vector<std::int32_t> floodFromTops(const Raster& heights, std::int32_t nx, std::int32_t ny,
                                        std::span<const TMAXIMUM> topList, float limit, float malo,
                                        std::int32_t firstLabel, const FloodProgress& progress)
{
    const TMAXIMUM* tops = topList.data();
    if (topList.size() > static_cast<std::size_t>(INT32_MAX))
        throw Failure("Watershed: " + std::to_string(topList.size()) + " tree tops are too many");
    const std::int32_t count = static_cast<std::int32_t>(topList.size());
    checkInputs(heights, nx, ny, tops, count, firstLabel);
    const std::size_t cells = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    std::vector<std::int32_t> labels(cells, 0);
    if (count == 0) return labels;

    // Seeds: later tops overwrite the label of a shared pixel.
    for (std::int32_t i = 0; i < count; ++i)
        labels[static_cast<std::size_t>(tops[i].Y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(tops[i].X)] =
            i + firstLabel;

    const float* h = heights.data();
    std::int32_t* lab = labels.data();
    const std::uint32_t width = static_cast<std::uint32_t>(nx);
    const std::uint32_t height = static_cast<std::uint32_t>(ny);
    const std::uint32_t topCount = static_cast<std::uint32_t>(count);
    std::uint32_t nextSequence = topCount;  // points inserted by the flooding
    BandedQueue heap;

    // The tests of one neighbour, in the order of the take condition: a labelled
    // neighbour is skipped before any height is compared.
    auto tryTake = [&](std::uint32_t n, float reach, std::int32_t label) {
        if (lab[n] != 0) return;
        const float hn = h[n];
        if (std::isnan(reach) || std::isnan(hn)) failNotANumber("Watershed: comparing filtered heights");
        if (reach > hn && hn > limit) {
            lab[n] = label;
            heap.push({makeKey(hn, nextSequence++), n});
        }
    };
    auto expand = [&](std::uint32_t index, std::int32_t label) {
        const std::uint32_t y = index / width;
        const std::uint32_t x = index - y * width;
        const float reach = h[index] + malo;  // single precision
        if (x + 1 < width) tryTake(index + 1, reach, label);
        if (y + 1 < height) tryTake(index + width, reach, label);
        if (x > 0) tryTake(index - 1, reach, label);
        if (y > 0) tryTake(index - width, reach, label);
    };
    auto topIndex = [&](std::int32_t i) {
        return static_cast<std::uint32_t>(tops[i].Y) * width + static_cast<std::uint32_t>(tops[i].X);
    };

    // Top 0 is the head of the work list when the flooding starts, whatever its
    // height; the other tops wait in list order.
    for (std::int32_t i = 1; i < count; ++i)
        heap.push({makeKey(tops[i].FLTH, topCount - 1 - static_cast<std::uint32_t>(i)), topIndex(i)});
    expand(topIndex(0), firstLabel);

    std::size_t expanded = 1;
    while (!heap.empty()) {
        const QueuedPoint p = heap.pop();
        const std::uint32_t sequence = static_cast<std::uint32_t>(p.key);
        // A top carries its own label even when a later top took its pixel; a
        // point taken by the flooding carries the label its pixel got then.
        const std::int32_t label = sequence < topCount
                                       ? static_cast<std::int32_t>(topCount - 1 - sequence) + firstLabel
                                       : lab[p.index];
        if (!heap.empty()) {
            // The expansions jump across the raster in height order, so the
            // pixels of the likely next point are fetched while this one expands.
            const std::uint32_t next = heap.front().index;
            __builtin_prefetch(h + next);
            __builtin_prefetch(lab + next);
            if (next >= width) {
                __builtin_prefetch(h + next - width);
                __builtin_prefetch(lab + next - width);
            }
            if (next + width < width * height) {
                __builtin_prefetch(h + next + width);
                __builtin_prefetch(lab + next + width);
            }
        }
        expand(p.index, label);
        ++expanded;
        if (progress && (expanded & 0xFFFFF) == 0)
            progress(static_cast<double>(expanded) / static_cast<double>(cells));
    }
    return labels;
}

}  // namespace forest
