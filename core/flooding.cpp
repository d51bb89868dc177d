#include "core/flooding.h"

#include <bit>
#include <climits>
#include <cstdint>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "core/failure.h"
#include "core/messages.h"
#include "core/numeric.h"

namespace forest {

namespace {

// The work list as a priority queue with the work list's order: the highest
// height first, of equal heights the point inserted last. Heights are mapped to
// unsigned keys that grow with them (-0 and +0 alike, as they compare equal).
//
// The keys spread over 65536 bands by their high 16 bits. A band collects its
// points unsorted, in the order they come, until it becomes the highest band
// that holds points; then it is opened: each of its 65536 keys gets a stack
// (last in, first out) and a bit that tells whether the stack holds points.
// Points of one height thus leave in the reverse order of their insertion,
// which is the work list's order among equal heights: a point inserted later
// goes in front of equal ones, and the tops, entered first and from the last
// to the second, keep their list order among themselves. Points that come to
// an open band (the flooding works in a narrow range of heights at a time, and
// it may climb by less than the tolerance) go straight onto their stacks.
std::uint32_t orderedHeightBits(float h)
{
    if (h == 0.0f) h = 0.0f;  // -0 and +0 are equal heights
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(h);
    return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

class FloodQueue {
public:
    struct Point {
        std::uint32_t index;  // pixel index y * nx + x
        std::int32_t label;
    };

    FloodQueue() : bands_(BAND_COUNT), openedAs_(BAND_COUNT, NONE), occupied_(BAND_COUNT / 64, 0) {}

    bool empty() const { return size_ == 0; }

    void push(float height, Point p)
    {
        const std::uint32_t key = orderedHeightBits(height);
        const std::uint32_t band = key >> 16;
        const std::uint32_t slot = openedAs_[band];
        if (slot != NONE) {
            pushOpen(opened_[slot], key & 0xFFFFu, p);
        } else {
            std::vector<Pending>& waiting = bands_[band];
            if (waiting.empty()) occupied_[band / 64] |= std::uint64_t{1} << (band % 64);
            waiting.push_back({key & 0xFFFFu, p});
        }
        if (size_ == 0 || band > highest_) highest_ = band;
        ++size_;
    }

    Point pop()
    {
        std::uint32_t slot = openedAs_[highest_];
        if (slot == NONE) slot = open(highest_);
        OpenBand& b = opened_[slot];
        Stack& stack = b.stacks[b.top];
        const Point p = stack.first;
        if (stack.rest == NONE) {
            clearKey(b);
        } else {
            const std::uint32_t node = stack.rest;
            stack.first = nodes_[node].point;
            stack.rest = nodes_[node].next;
            nodes_[node].next = free_;
            free_ = node;
        }
        --size_;
        if (--b.count == 0) {
            openedAs_[highest_] = NONE;
            spare_.push_back(slot);
            occupied_[highest_ / 64] &= ~(std::uint64_t{1} << (highest_ % 64));
            if (size_ > 0) highest_ = highestOccupiedBelow(highest_);
        }
        return p;
    }

    // Pixels of the next points (at most two) when the highest band is open.
    int upcoming(std::uint32_t* out) const
    {
        const std::uint32_t slot = size_ == 0 ? NONE : openedAs_[highest_];
        if (slot == NONE) return 0;
        const OpenBand& b = opened_[slot];
        const Stack& stack = b.stacks[b.top];
        out[0] = stack.first.index;
        if (stack.rest == NONE) return 1;
        out[1] = nodes_[stack.rest].point.index;
        return 2;
    }

private:
    static constexpr std::uint32_t BAND_COUNT = 65536;
    static constexpr std::uint32_t KEYS = 65536;  // keys of a band
    static constexpr std::uint32_t NONE = 0xFFFFFFFFu;

    struct Node {
        Point point;
        std::uint32_t next;  // the point below on its stack, or the next free node
    };
    struct Pending {
        std::uint32_t key;  // low 16 bits of the key
        Point point;
    };
    // The stack of one key: its top point in place (most stacks hold one
    // point), the points below it in nodes.
    struct Stack {
        Point first;
        std::uint32_t rest;
    };
    // An open band: a stack per key (valid where its bit is set), a summary bit
    // per word of key bits, and the highest key that holds points.
    struct OpenBand {
        std::unique_ptr<Stack[]> stacks{new Stack[KEYS]};
        std::unique_ptr<std::uint64_t[]> bits{new std::uint64_t[KEYS / 64]()};
        std::uint64_t summary[KEYS / 64 / 64] = {};
        std::uint32_t top = 0;
        std::uint32_t count = 0;
    };

    std::uint32_t newNode(Point p, std::uint32_t next)
    {
        if (free_ != NONE) {
            const std::uint32_t node = free_;
            free_ = nodes_[node].next;
            nodes_[node] = {p, next};
            return node;
        }
        nodes_.push_back({p, next});
        return static_cast<std::uint32_t>(nodes_.size() - 1);
    }

    void pushOpen(OpenBand& b, std::uint32_t key, Point p)
    {
        std::uint64_t& word = b.bits[key / 64];
        const std::uint64_t bit = std::uint64_t{1} << (key % 64);
        Stack& stack = b.stacks[key];
        if ((word & bit) != 0) {
            stack.rest = newNode(stack.first, stack.rest);
        } else {
            stack.rest = NONE;
            word |= bit;
            b.summary[key / 4096] |= std::uint64_t{1} << (key / 64 % 64);
        }
        stack.first = p;
        if (b.count == 0 || key > b.top) b.top = key;
        ++b.count;
    }

    // The stack of the highest key is empty: its bit goes, and the highest key
    // below that holds points (if any) becomes the top.
    void clearKey(OpenBand& b)
    {
        const std::uint32_t key = b.top;
        std::uint64_t& word = b.bits[key / 64];
        word &= ~(std::uint64_t{1} << (key % 64));
        if (word != 0) {
            b.top = key / 64 * 64 + 63 - static_cast<std::uint32_t>(std::countl_zero(word));
            return;
        }
        std::uint32_t s = key / 4096;
        b.summary[s] &= ~(std::uint64_t{1} << (key / 64 % 64));
        for (;;) {
            if (b.summary[s] != 0) {
                const std::uint32_t w = s * 64 + 63 - static_cast<std::uint32_t>(std::countl_zero(b.summary[s]));
                b.top = w * 64 + 63 - static_cast<std::uint32_t>(std::countl_zero(b.bits[w]));
                return;
            }
            if (s == 0) return;  // the band is empty
            --s;
        }
    }

    std::uint32_t open(std::uint32_t band)
    {
        std::uint32_t slot;
        if (!spare_.empty()) {
            slot = spare_.back();
            spare_.pop_back();
        } else {
            slot = static_cast<std::uint32_t>(opened_.size());
            opened_.emplace_back();
        }
        openedAs_[band] = slot;
        std::vector<Pending>& waiting = bands_[band];
        OpenBand& b = opened_[slot];
        for (const Pending& w : waiting) pushOpen(b, w.key, w.point);
        if (waiting.capacity() > 4096) std::vector<Pending>().swap(waiting);
        else waiting.clear();
        return slot;
    }

    // Some band below `band` is occupied.
    std::uint32_t highestOccupiedBelow(std::uint32_t band) const
    {
        std::uint32_t word = band / 64;
        std::uint64_t bits = occupied_[word] & ((std::uint64_t{1} << (band % 64)) - 1);
        while (bits == 0) bits = occupied_[--word];
        return word * 64 + 63 - static_cast<std::uint32_t>(std::countl_zero(bits));
    }

    std::vector<std::vector<Pending>> bands_;
    std::vector<std::uint32_t> openedAs_;  // slot of an open band, or NONE
    std::vector<std::uint64_t> occupied_;  // a bit per band that holds points
    std::vector<OpenBand> opened_;
    std::vector<std::uint32_t> spare_;     // slots of bands that were emptied
    std::vector<Node> nodes_;
    std::uint32_t free_ = NONE;
    std::uint32_t highest_ = 0;
    std::size_t size_ = 0;
};

void checkInputs(const Raster& heights, std::int32_t nx, std::int32_t ny, const TMAXIMUM* tops, std::int32_t count,
                 std::int32_t firstLabel)
{
    if (nx < 0 || ny < 0) throw Failure(format(translate("forest", "Watershed: the raster size %1 x %2 is not valid"), {std::to_string(nx), std::to_string(ny)}));
    const std::size_t cells = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    if (heights.size() != cells)
        throw Failure(format(translate("forest", "Watershed: the filtered raster holds %1 cells, not %2 x %3; filter the loaded raster first"),
                             {std::to_string(heights.size()), std::to_string(nx), std::to_string(ny)}));
    if (count < 0 || static_cast<std::int64_t>(count) + firstLabel > INT32_MAX || firstLabel < 1)
        throw Failure(format(translate("forest", "Watershed: %1 tree tops do not fit the labels from %2"),
                             {std::to_string(count), std::to_string(firstLabel)}));
    for (std::int32_t i = 0; i < count; ++i) {
        const TMAXIMUM& t = tops[i];
        if (t.X < 0 || t.X >= nx || t.Y < 0 || t.Y >= ny)
            throw Failure(format(translate("forest", "Watershed: tree top %1 at (%2, %3) lies outside the raster of %4 x %5"),
                                 {std::to_string(i + 1), std::to_string(t.X), std::to_string(t.Y), std::to_string(nx),
                                  std::to_string(ny)}));
    }
    for (std::int32_t i = 1; i < count; ++i) {
        if (std::isnan(tops[i].FLTH))
            throw Failure(format(translate("forest", "Watershed: tree top %1 has a filtered height that is not a number"),
                                 {std::to_string(i + 1)}));
        if (i >= 2 && tops[i].FLTH > tops[i - 1].FLTH)
            throw Failure(format(translate("forest", "Watershed: the tree tops are not ordered by filtered height, highest first (top %1)"),
                                 {std::to_string(i + 1)}));
    }
}

}  // namespace

std::vector<std::int32_t> floodFromTops(const Raster& heights, std::int32_t nx, std::int32_t ny,
                                        std::span<const TMAXIMUM> topList, float limit, float malo,
                                        std::int32_t firstLabel, const FloodProgress& progress)
{
    const TMAXIMUM* tops = topList.data();
    if (topList.size() > static_cast<std::size_t>(INT32_MAX))
        throw Failure(format(translate("forest", "Watershed: %1 tree tops are too many"), {std::to_string(topList.size())}));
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
    FloodQueue queue;

    // A bit per pixel that has a label: the flooding reads these bits (an
    // eighth of a row where the labels take four rows) and only writes labels.
    std::vector<std::uint64_t> labelled((cells + 63) / 64, 0);
    std::uint64_t* done = labelled.data();
    const auto isLabelled = [done](std::uint32_t n) { return (done[n / 64] >> (n % 64)) & 1u; };
    const auto setLabelled = [done](std::uint32_t n) { done[n / 64] |= std::uint64_t{1} << (n % 64); };
    for (std::int32_t i = 0; i < count; ++i)
        setLabelled(static_cast<std::uint32_t>(tops[i].Y) * width + static_cast<std::uint32_t>(tops[i].X));

    // The tests of one neighbour, in the order of the take condition: a labelled
    // neighbour is skipped before any height is compared.
    auto tryTake = [&](std::uint32_t n, float reach, std::int32_t label) {
        if (isLabelled(n)) return;
        const float hn = h[n];
        if (std::isnan(reach) || std::isnan(hn)) failNotANumber("Watershed: comparing filtered heights");
        if (reach > hn && hn > limit) {
            lab[n] = label;
            setLabelled(n);
            queue.push(hn, {n, label});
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
    // height; the other tops wait in list order, so they enter from the last.
    // A top carries its own label even when a later top took its pixel.
    for (std::int32_t i = count - 1; i >= 1; --i) queue.push(tops[i].FLTH, {topIndex(i), i + firstLabel});
    expand(topIndex(0), firstLabel);

    std::size_t expanded = 1;
    while (!queue.empty()) {
        const FloodQueue::Point p = queue.pop();
        // The expansions jump across the raster in height order, so the
        // pixels of the next points are fetched while this one expands.
        std::uint32_t next[2];
        const int upcoming = queue.upcoming(next);
        for (int i = 0; i < upcoming; ++i) {
            const std::uint32_t n = next[i];
            __builtin_prefetch(h + n);
            if (n >= width) __builtin_prefetch(h + n - width);
            if (n + width < width * height) __builtin_prefetch(h + n + width);
        }
        expand(p.index, p.label);
        ++expanded;
        if (progress && (expanded & 0xFFFFF) == 0)
            progress(static_cast<double>(expanded) / static_cast<double>(cells));
    }
    return labels;
}

}  // namespace forest
