#include "core/flooding.h"

#include <bit>
#include <climits>
#include <limits>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "core/failure.h"
#include "core/messages.h"
#include "core/numeric.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace forest {

namespace {

// Heights as unsigned keys that grow with them; -0 and +0 get one key, as they
// compare equal. Keys of numbers lie from key(-inf) = 0x007FFFFF to
// key(+inf) = 0xFF800000; the values around that range belong to NaN.
std::uint32_t orderedHeightBits(float h)
{
    if (h == 0.0f) h = 0.0f;  // -0 and +0 are equal heights
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(h);
    return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

float heightOfKey(std::uint32_t key)
{
    return std::bit_cast<float>((key & 0x80000000u) != 0 ? (key & 0x7FFFFFFFu) : ~key);
}

// The flooding's own copy of the raster: one 32-bit cell per pixel that tells
// all the take test needs.
//
//   - a pixel that may still be taken holds the key of its height;
//   - a pixel whose height is not a number holds NOT_A_NUMBER, below every key;
//   - every other cell holds a value at or above key(+inf): a pixel at or below
//     the limit (or at +inf: no sum exceeds it), a taken pixel that waits in
//     the queue, a labelled pixel (its label, or BIG_LABEL when the label is
//     kept aside), and the frame of one cell around the raster.
//
// The take test "reach > height and height > limit" of an unlabelled neighbour
// is then the one comparison key(reach) > cell: every refused cell compares
// false, a number above the limit compares as its height, and NOT_A_NUMBER
// compares true and fails in the branch that takes. When the reach itself is
// not a number, any unlabelled neighbour inside the raster fails.
//
// The cells lie in tiles of 4 x 4 (64 bytes, one cache line): the pixel and
// its four neighbours take two lines on average, where rows take three. The
// flooding jumps across the whole raster in height order, so these fetches are
// what its time goes into on a large raster.
constexpr std::uint32_t NOT_A_NUMBER = 0;
constexpr std::uint32_t REFUSED = 0xFF800000u;  // = key(+inf)
constexpr std::uint32_t FRAME = 0xFF800001u;
constexpr std::uint32_t WAITING = 0xFF800002u;
constexpr std::uint32_t BIG_LABEL = 0xFF800003u;
constexpr std::uint32_t LABEL_BASE = 0xFF800004u;  // + list index of the top
constexpr std::uint32_t LABELS_IN_CELLS = 0xFFFFFFFFu - LABEL_BASE + 1;

class TiledCells {
public:
    TiledCells(std::int32_t nx, std::int32_t ny)
        : nx_(static_cast<std::uint32_t>(nx)), ny_(static_cast<std::uint32_t>(ny)),
          tilesAcross_((nx_ + 2 + 3) / 4)
    {
        const std::uint64_t tilesDown = (static_cast<std::uint64_t>(ny_) + 2 + 3) / 4;
        const std::uint64_t count = tilesDown * tilesAcross_ * 16;
        if (count > 0xFFFFFFFFull)
            throw Failure(format(translate("forest", "Watershed: the raster of %1 x %2 cells is too large to flood"),
                                 {std::to_string(nx), std::to_string(ny)}));
        tileRow_ = tilesAcross_ * 16;
        count_ = static_cast<std::uint32_t>(count);
        // In pages of 2 MB where the system gives them: the flooding's random
        // fetches would otherwise miss the address translation cache as well.
        constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
        const std::size_t bytes = (count * sizeof(std::uint32_t) + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        cells_.reset(static_cast<std::uint32_t*>(std::aligned_alloc(HUGE_PAGE, bytes)));
        if (!cells_) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        madvise(cells_.get(), bytes, MADV_HUGEPAGE);
#endif
    }

    std::uint32_t* data() { return cells_.get(); }
    std::uint32_t count() const { return count_; }

    // Cell of pixel (x, y); the frame lies at x = -1, y = -1, x = nx, y = ny.
    std::uint32_t at(std::int64_t x, std::int64_t y) const
    {
        const auto px = static_cast<std::uint32_t>(x + 1);
        const auto py = static_cast<std::uint32_t>(y + 1);
        return ((py / 4) * tilesAcross_ + px / 4) * 16 + (py % 4) * 4 + px % 4;
    }

    std::uint32_t right(std::uint32_t c) const { return (c & 3u) != 3u ? c + 1 : c + 13; }
    std::uint32_t down(std::uint32_t c) const { return (c & 12u) != 12u ? c + 4 : c + tileRow_ - 12; }
    std::uint32_t left(std::uint32_t c) const { return (c & 3u) != 0u ? c - 1 : c - 13; }
    std::uint32_t up(std::uint32_t c) const { return (c & 12u) != 0u ? c - 4 : c - tileRow_ + 12; }

    // Fills the cells from the heights: refused at or below the limit.
    void fill(const float* h, float limit)
    {
        std::uint32_t* cells = cells_.get();
        const std::uint32_t rows = count_ / tileRow_ * 4;
        for (std::uint32_t py = 0; py < rows; ++py) {
            const std::uint32_t rowStart = (py / 4) * tileRow_ + (py % 4) * 4;
            const bool inside = py >= 1 && py <= ny_;
            const float* row = inside ? h + static_cast<std::size_t>(py - 1) * nx_ : nullptr;
            for (std::uint32_t px = 0; px < tilesAcross_ * 4; ++px) {
                std::uint32_t value = FRAME;
                if (inside && px >= 1 && px <= nx_) {
                    const float v = row[px - 1];
                    value = std::isnan(v) ? NOT_A_NUMBER : v > limit ? orderedHeightBits(v) : REFUSED;
                }
                cells[rowStart + (px / 4) * 16 + px % 4] = value;
            }
        }
    }

private:
    std::uint32_t nx_, ny_;
    std::uint32_t tilesAcross_;
    std::uint32_t tileRow_ = 0;
    std::uint32_t count_ = 0;
    struct Free {
        void operator()(std::uint32_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint32_t[], Free> cells_;
};

// The work list as a priority queue with the work list's order: the highest
// key first, of equal keys the point inserted last.
//
// The keys spread over 65536 bands by their high 16 bits. A band collects its
// points unsorted, in the order they come, until it becomes the highest band
// that holds points; then it is opened: a counting sort lays its points out in
// the order they leave (keys from the highest, of one key the last inserted
// first), and each key gets a stack (last in, first out) that starts at its
// run of points, and a bit that tells whether the stack holds points. Points
// of one height thus leave in the reverse order of their insertion, which is
// the work list's order among equal heights: a point inserted later goes in
// front of equal ones, and the tops, entered first and from the last to the
// second, keep their list order among themselves. Points that come to an open
// band (the flooding works in a narrow range of heights at a time, and it may
// climb by less than the tolerance) go on top of their stacks.
//
// The stacks of an open band are chains of nodes in one array of the band that
// only grows until the band is empty: the sorted runs read forwards, and the
// points that came later lie near each other, as they came; the nodes are not
// reused one by one, which would scatter the chains over memory.
class FloodQueue {
public:
    struct Point {
        std::uint32_t cell;
        std::uint32_t top;  // list index of the top whose crown it joins; TOP_FLAG: a top itself
    };
    static constexpr std::uint32_t TOP_FLAG = 0x80000000u;
    static constexpr std::uint32_t NONE = 0xFFFFFFFFu;

    FloodQueue() : bands_(BAND_COUNT), openedAs_(BAND_COUNT, NONE), occupied_(BAND_COUNT / 64, 0) {}

    bool empty() const { return size_ == 0; }

    void push(std::uint32_t key, Point p)
    {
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

    // Removes the next point; `key` receives its key.
    Point pop(std::uint32_t& key)
    {
        std::uint32_t slot = openedAs_[highest_];
        if (slot == NONE) slot = open(highest_);
        OpenBand& b = opened_[slot];
        key = highest_ << 16 | b.top;
        const Node& node = b.nodes[b.heads[b.top]];
        const Point p = node.point;
        if (node.next == NONE) clearKey(b);
        else b.heads[b.top] = node.next;
        --size_;
        if (--b.count == 0) {
            b.nodes.clear();
            b.sorted = 0;
            openedAs_[highest_] = NONE;
            spare_.push_back(slot);
            occupied_[highest_ / 64] &= ~(std::uint64_t{1} << (highest_ % 64));
            if (size_ > 0) highest_ = highestOccupiedBelow(highest_);
        }
        return p;
    }

    // The cell of a point that leaves about `ahead` pops after the next one if
    // nothing comes in meanwhile, or NONE. Most points leave along the sorted
    // nodes of an opening, where it is read at once; elsewhere the stacks are
    // followed for a few points.
    std::uint32_t peek(std::uint32_t ahead) const
    {
        if (size_ == 0) return NONE;
        const std::uint32_t slot = openedAs_[highest_];
        if (slot == NONE) return NONE;
        const OpenBand& b = opened_[slot];
        std::uint32_t key = b.top;
        const std::uint32_t next = b.heads[key];
        if (next < b.sorted) return next + ahead < b.sorted ? b.nodes[next + ahead].point.cell : NONE;
        for (std::uint32_t steps = 0; steps < 4; ++steps) {
            for (std::uint32_t node = b.heads[key]; node != NONE; node = b.nodes[node].next) {
                if (ahead == 0) return b.nodes[node].point.cell;
                --ahead;
            }
            key = highestKeyBelow(b, key);
            if (key == NONE) return NONE;
        }
        return NONE;
    }

private:
    static constexpr std::uint32_t BAND_COUNT = 65536;
    static constexpr std::uint32_t KEYS = 65536;  // keys of a band

    struct Node {
        Point point;
        std::uint32_t next;  // the node below on its stack, or NONE
    };
    struct Pending {
        std::uint32_t key;  // low 16 bits of the key
        Point point;
    };
    // An open band: the node on top of the stack of each key (valid where its
    // bit is set), a summary bit per word of key bits, and the highest key
    // that holds points.
    struct OpenBand {
        std::unique_ptr<std::uint32_t[]> heads{new std::uint32_t[KEYS]};
        std::unique_ptr<std::uint64_t[]> bits{new std::uint64_t[KEYS / 64]()};
        std::uint64_t summary[KEYS / 64 / 64] = {};
        std::vector<Node> nodes;
        std::uint32_t top = 0;
        std::uint32_t count = 0;
        std::uint32_t sorted = 0;  // nodes[0..sorted-1]: the points of the opening, in the order they leave
    };

    static void setBit(OpenBand& b, std::uint32_t key)
    {
        b.bits[key / 64] |= std::uint64_t{1} << (key % 64);
        b.summary[key / 4096] |= std::uint64_t{1} << (key / 64 % 64);
    }

    static void pushOpen(OpenBand& b, std::uint32_t key, Point p)
    {
        const bool held = ((b.bits[key / 64] >> (key % 64)) & 1u) != 0;
        b.nodes.push_back({p, held ? b.heads[key] : NONE});
        b.heads[key] = static_cast<std::uint32_t>(b.nodes.size() - 1);
        if (!held) setBit(b, key);
        if (b.count == 0 || key > b.top) b.top = key;
        ++b.count;
    }

    template <typename Visit>
    static void forKeysDescending(const OpenBand& b, Visit visit)
    {
        for (std::uint32_t s = KEYS / 4096; s-- > 0;)
            for (std::uint64_t words = b.summary[s]; words != 0;) {
                const int highWord = 63 - std::countl_zero(words);
                const std::uint32_t word = s * 64 + static_cast<std::uint32_t>(highWord);
                for (std::uint64_t bits = b.bits[word]; bits != 0;) {
                    const int high = 63 - std::countl_zero(bits);
                    visit(word * 64 + static_cast<std::uint32_t>(high));
                    bits &= ~(std::uint64_t{1} << high);
                }
                words &= ~(std::uint64_t{1} << highWord);
            }
    }

    // The highest key below `key` whose stack holds points, or NONE.
    static std::uint32_t highestKeyBelow(const OpenBand& b, std::uint32_t key)
    {
        const std::uint64_t below = b.bits[key / 64] & ((std::uint64_t{1} << (key % 64)) - 1);
        if (below != 0) return key / 64 * 64 + 63 - static_cast<std::uint32_t>(std::countl_zero(below));
        std::uint32_t s = key / 4096;
        std::uint64_t words = b.summary[s] & ((std::uint64_t{1} << (key / 64 % 64)) - 1);
        for (;;) {
            if (words != 0) {
                const std::uint32_t w = s * 64 + 63 - static_cast<std::uint32_t>(std::countl_zero(words));
                return w * 64 + 63 - static_cast<std::uint32_t>(std::countl_zero(b.bits[w]));
            }
            if (s == 0) return NONE;
            words = b.summary[--s];
        }
    }

    // The stack of the highest key is empty: its bit goes, and the highest key
    // below that holds points (if any) becomes the top.
    static void clearKey(OpenBand& b)
    {
        const std::uint32_t key = b.top;
        std::uint64_t& word = b.bits[key / 64];
        word &= ~(std::uint64_t{1} << (key % 64));
        if (word == 0) b.summary[key / 4096] &= ~(std::uint64_t{1} << (key / 64 % 64));
        const std::uint32_t next = highestKeyBelow(b, key);
        if (next != NONE) b.top = next;
    }

    // Opens a band that holds points: all its keys are empty before.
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
        // Counting sort: the points of a key counted in `heads`, the runs laid
        // out from the highest key, each run filled from the last inserted.
        std::uint32_t* heads = b.heads.get();
        for (const Pending& w : waiting) {
            if (((b.bits[w.key / 64] >> (w.key % 64)) & 1u) == 0) {
                setBit(b, w.key);
                heads[w.key] = 0;
            }
            ++heads[w.key];
        }
        std::uint32_t start = 0;
        forKeysDescending(b, [&](std::uint32_t key) {
            const std::uint32_t run = heads[key];
            heads[key] = start;
            start += run;
        });
        b.nodes.resize(waiting.size());
        Node* nodes = b.nodes.data();
        for (std::size_t i = waiting.size(); i-- > 0;) {
            const Pending& w = waiting[i];
            const std::uint32_t at = heads[w.key]++;
            nodes[at] = {w.point, at + 1};
        }
        // Each head now lies past its run, where the next lower key's run starts.
        std::uint32_t end = 0;
        forKeysDescending(b, [&](std::uint32_t key) {
            if (end == 0) b.top = key;
            const std::uint32_t runEnd = heads[key];
            nodes[runEnd - 1].next = NONE;
            heads[key] = end;
            end = runEnd;
        });
        b.count = static_cast<std::uint32_t>(waiting.size());
        b.sorted = b.count;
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

// How many pops ahead the cells of the coming points are fetched.
constexpr std::uint32_t FETCH_AHEAD = 8;

template <typename Label>
std::vector<Label> flood(const Raster& heights, std::int32_t nx, std::int32_t ny, std::span<const TMAXIMUM> topList,
                         float limit, float malo, std::int32_t firstLabel, const FloodProgress& progress)
{
    const TMAXIMUM* tops = topList.data();
    if (topList.size() > static_cast<std::size_t>(INT32_MAX))
        throw Failure(format(translate("forest", "Watershed: %1 tree tops are too many"), {std::to_string(topList.size())}));
    const std::int32_t count = static_cast<std::int32_t>(topList.size());
    checkInputs(heights, nx, ny, tops, count, firstLabel);
    if (static_cast<std::int64_t>(firstLabel) + count - 1 > std::numeric_limits<Label>::max())
        throw Failure(format(translate("forest", "Watershed: %1 tree tops do not fit the labels from %2"),
                             {std::to_string(count), std::to_string(firstLabel)}));
    const std::size_t pixels = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    if (count == 0) return std::vector<Label>(pixels, 0);

    const float* h = heights.data();
    TiledCells grid(nx, ny);
    grid.fill(h, limit);
    std::uint32_t* cells = grid.data();
    // Labels beyond those the cells can hold (millions of tops) wait aside.
    std::vector<std::uint32_t> aside;
    if (static_cast<std::uint32_t>(count) > LABELS_IN_CELLS) aside.assign(grid.count(), 0);
    const auto label = [&](std::uint32_t c, std::uint32_t top) {
        if (top < LABELS_IN_CELLS) {
            cells[c] = LABEL_BASE + top;
        } else {
            cells[c] = BIG_LABEL;
            aside[c] = top;
        }
    };
    const auto topCell = [&](std::int32_t i) { return grid.at(tops[i].X, tops[i].Y); };
    // Seeds: later tops overwrite the label of a shared pixel.
    for (std::int32_t i = 0; i < count; ++i) label(topCell(i), static_cast<std::uint32_t>(i));

    FloodQueue queue;
    // The neighbours in the order right, down, left, up. A taken neighbour
    // waits in the queue with the key of its height and gets its label when it
    // is expanded.
    const auto expand = [&](std::uint32_t c, float reach, std::uint32_t top) {
        const std::uint32_t neighbours[4] = {grid.right(c), grid.down(c), grid.left(c), grid.up(c)};
        if (std::isnan(reach)) {
            for (const std::uint32_t n : neighbours)
                if (cells[n] <= REFUSED) failNotANumber("Watershed: comparing filtered heights");
            return;
        }
        const std::uint32_t reachKey = orderedHeightBits(reach);
        for (const std::uint32_t n : neighbours) {
            const std::uint32_t cell = cells[n];
            if (reachKey > cell) {
                if (cell == NOT_A_NUMBER) failNotANumber("Watershed: comparing filtered heights");
                cells[n] = WAITING;
                queue.push(cell, {n, top});
            }
        }
    };
    const auto topReach = [&](std::int32_t i) {
        return h[static_cast<std::size_t>(tops[i].Y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(tops[i].X)] + malo;
    };

    // Top 0 is the head of the work list when the flooding starts, whatever its
    // height; the other tops wait in list order, so they enter from the last.
    // A top carries its own label even when a later top took its pixel, and
    // its reach starts from the raster's height at its pixel, not its FLTH.
    for (std::int32_t i = count - 1; i >= 1; --i)
        queue.push(orderedHeightBits(tops[i].FLTH), {topCell(i), static_cast<std::uint32_t>(i) | FloodQueue::TOP_FLAG});
    expand(topCell(0), topReach(0), 0);

    std::size_t expanded = 1;
    while (!queue.empty()) {
        std::uint32_t key;
        const FloodQueue::Point p = queue.pop(key);
        // Consecutive points lie far apart (the flooding takes the highest point
        // of the whole raster next), so the cells of a coming point are fetched
        // a few expansions before its turn.
        const std::uint32_t coming = queue.peek(FETCH_AHEAD);
        if (coming != FloodQueue::NONE) {
            __builtin_prefetch(cells + grid.right(coming), 1);
            __builtin_prefetch(cells + grid.down(coming), 1);
            __builtin_prefetch(cells + grid.left(coming), 1);
            __builtin_prefetch(cells + grid.up(coming), 1);
        }
        if ((p.top & FloodQueue::TOP_FLAG) != 0) {
            const std::uint32_t i = p.top & ~FloodQueue::TOP_FLAG;
            expand(p.cell, topReach(static_cast<std::int32_t>(i)), i);
        } else {
            label(p.cell, p.top);
            expand(p.cell, heightOfKey(key) + malo, p.top);  // single precision
        }
        ++expanded;
        if (progress && (expanded & 0xFFFFF) == 0)
            progress(static_cast<double>(expanded) / static_cast<double>(pixels));
    }

    // The labels are made only now, beside the cells, not beside the queue.
    std::vector<Label> labels(pixels, 0);
    Label* out = labels.data();
    for (std::int32_t y = 0; y < ny; ++y) {
        for (std::int32_t x = 0; x < nx; ++x) {
            const std::uint32_t c = grid.at(x, y);
            const std::uint32_t cell = cells[c];
            if (cell >= LABEL_BASE) *out = static_cast<Label>(firstLabel + static_cast<std::int32_t>(cell - LABEL_BASE));
            else if (cell == BIG_LABEL) *out = static_cast<Label>(firstLabel + static_cast<std::int32_t>(aside[c]));
            ++out;
        }
    }
    return labels;
}

}  // namespace

std::vector<std::int32_t> floodFromTops(const Raster& heights, std::int32_t nx, std::int32_t ny,
                                        std::span<const TMAXIMUM> tops, float limit, float malo,
                                        std::int32_t firstLabel, const FloodProgress& progress)
{
    return flood<std::int32_t>(heights, nx, ny, tops, limit, malo, firstLabel, progress);
}

std::vector<std::int16_t> floodFromTops16(const Raster& heights, std::int32_t nx, std::int32_t ny,
                                          std::span<const TMAXIMUM> tops, float limit, float malo,
                                          std::int32_t firstLabel, const FloodProgress& progress)
{
    return flood<std::int16_t>(heights, nx, ny, tops, limit, malo, firstLabel, progress);
}

}  // namespace forest
