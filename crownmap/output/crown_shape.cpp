#include "crownmap/output/crown_shape.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstring>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/failure.h"

namespace forest::crownmap {

namespace {

// A vertex in cell coordinates; ordered row-major.
struct Corner {
    std::int32_t y, x;
    auto operator<=>(const Corner&) const = default;
};

// Unit steps, counter-clockwise in order: +x, +y, -x, -y.
constexpr std::int32_t STEP_X[4] = {1, 0, -1, 0};
constexpr std::int32_t STEP_Y[4] = {0, 1, 0, -1};

// A unit edge of the cells' boundary, the cells on its left (with x to the
// right and y up, as the shoelace formula counts a positive area).
struct Edge {
    Corner from;
    std::uint8_t direction;
    auto operator<=>(const Edge&) const = default;
    Corner to() const { return Corner{from.y + STEP_Y[direction], from.x + STEP_X[direction]}; }
};

struct Ring {
    std::vector<Corner> corners;  // from the first in row-major order
    std::int64_t doubleArea = 0;  // positive for an exterior
};

[[noreturn]] void notCells(const char* why)
{
    throw Failure(std::string("a crown's polygon is not made of whole cells (") + why + ")");
}

// Whether (x, y) is a cell corner within the range the edges' arithmetic keeps
// exact.
bool wholeCorner(double x, double y)
{
    constexpr double limit = std::numeric_limits<std::int32_t>::max() / 2;
    return x == std::nearbyint(x) && y == std::nearbyint(y) && std::abs(x) <= limit && std::abs(y) <= limit;
}

Corner cornerOf(const OGRLinearRing& ring, int i)
{
    const double x = ring.getX(i), y = ring.getY(i);
    if (!wholeCorner(x, y)) notCells("a vertex off the cells' corners");
    return Corner{static_cast<std::int32_t>(y), static_cast<std::int32_t>(x)};
}

std::int64_t doubleAreaOf(const std::vector<Corner>& ring)
{
    std::int64_t sum = 0;
    const Corner origin = ring.front();
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const Corner& a = ring[i];
        const Corner& b = ring[(i + 1) % ring.size()];
        sum += static_cast<std::int64_t>(a.x - origin.x) * (b.y - origin.y) -
               static_cast<std::int64_t>(b.x - origin.x) * (a.y - origin.y);
    }
    return sum;
}

// The unit edges of a ring, the cells on their left: an exterior runs
// counter-clockwise, a hole clockwise, however the ring was drawn.
void addEdges(const OGRLinearRing& ring, bool exterior, std::vector<Edge>& edges)
{
    std::vector<Corner> corners;
    for (int i = 0; i < ring.getNumPoints(); ++i) corners.push_back(cornerOf(ring, i));
    if (corners.size() < 4 || corners.front() != corners.back()) notCells("an open ring");
    corners.pop_back();
    if ((doubleAreaOf(corners) > 0) != exterior) std::reverse(corners.begin(), corners.end());
    for (std::size_t i = 0; i < corners.size(); ++i) {
        Corner a = corners[i];
        const Corner& b = corners[(i + 1) % corners.size()];
        if (a.x != b.x && a.y != b.y) notCells("a slanted edge");
        const std::uint8_t direction = b.x > a.x ? 0 : b.y > a.y ? 1 : b.x < a.x ? 2 : 3;
        while (a != b) {
            edges.push_back(Edge{a, direction});
            a = edges.back().to();
        }
    }
}

// The corners of a closed walk of unit steps, from its first in row-major
// order.
Ring ringOf(const std::vector<Edge>& walk)
{
    Ring ring;
    for (std::size_t i = 0; i < walk.size(); ++i)
        if (walk[i].direction != walk[(i + walk.size() - 1) % walk.size()].direction)
            ring.corners.push_back(walk[i].from);
    std::rotate(ring.corners.begin(), std::min_element(ring.corners.begin(), ring.corners.end()), ring.corners.end());
    ring.doubleArea = doubleAreaOf(ring.corners);
    return ring;
}

// Whether the middle of the hole's first edge lies inside the exterior. No
// other ring passes through that point: rings share no edge.
bool inside(const Ring& hole, const Ring& exterior)
{
    const Corner& a = hole.corners[0];
    const Corner& b = hole.corners[1];
    // Doubled coordinates keep the middle whole.
    const std::int64_t px = 2 * static_cast<std::int64_t>(a.x) + (b.x > a.x) - (b.x < a.x);
    const std::int64_t py = 2 * static_cast<std::int64_t>(a.y) + (b.y > a.y) - (b.y < a.y);
    bool in = false;
    for (std::size_t i = 0; i < exterior.corners.size(); ++i) {
        const Corner& p = exterior.corners[i];
        const Corner& q = exterior.corners[(i + 1) % exterior.corners.size()];
        if (p.x != q.x) continue;  // a horizontal edge crosses no horizontal ray
        if ((2 * static_cast<std::int64_t>(p.y) > py) != (2 * static_cast<std::int64_t>(q.y) > py) &&
            2 * static_cast<std::int64_t>(p.x) > px)
            in = !in;
    }
    return in;
}

// The boundary's unit edges as simple rings. At a corner shared by two
// diagonal cells the walk keeps to the cell it follows (turns left first), so
// parts that touch there stay apart; a walk that still comes back to a corner
// (a hole touching its exterior there) is cut into its loops.
std::vector<Ring> ringsOf(std::vector<Edge> edges)
{
    std::sort(edges.begin(), edges.end());
    if (std::adjacent_find(edges.begin(), edges.end()) != edges.end()) notCells("overlapping pieces");
    const auto leaving = [&edges](const Corner& c) {
        return std::equal_range(edges.begin(), edges.end(), Edge{c, 0},
                                [](const Edge& e, const Edge& f) { return e.from < f.from; });
    };
    std::vector<bool> used(edges.size(), false);
    std::vector<Ring> rings;
    for (std::size_t start = 0; start < edges.size(); ++start) {
        if (used[start]) continue;
        std::vector<Edge> walk;
        std::vector<std::pair<Corner, std::size_t>> shared;  // corners met twice, at a place in the walk
        if (const auto [first, last] = leaving(edges[start].from); last - first > 1)
            shared.emplace_back(edges[start].from, 0);
        std::size_t e = start;
        do {
            const Edge& edge = edges[e];
            used[e] = true;
            const auto [first, last] = leaving(edge.to());
            if (last - first > 1) {
                const auto seen = std::find_if(shared.begin(), shared.end(),
                                               [&](const auto& s) { return s.first == edge.to(); });
                if (seen == shared.end()) {
                    shared.emplace_back(edge.to(), walk.size() + 1);
                    walk.push_back(edge);
                } else {
                    // The loop since the corner was last left is a ring.
                    walk.push_back(edge);
                    const auto loopStart = walk.begin() + static_cast<std::ptrdiff_t>(seen->second);
                    rings.push_back(ringOf(std::vector<Edge>(loopStart, walk.end())));
                    walk.erase(loopStart, walk.end());
                    std::erase_if(shared, [&](const auto& s) { return s.second > walk.size(); });
                }
            } else {
                walk.push_back(edge);
            }
            std::size_t next = edges.size();
            for (const int turn : {1, 0, 3}) {  // left, ahead, right
                const auto to = static_cast<std::uint8_t>((edge.direction + turn) % 4);
                const auto it = std::find_if(first, last, [to](const Edge& f) { return f.direction == to; });
                if (it != last) {
                    next = static_cast<std::size_t>(it - edges.begin());
                    break;
                }
            }
            if (next == edges.size() || (used[next] && next != start)) notCells("an open boundary");
            e = next;
        } while (e != start);
        if (!walk.empty()) rings.push_back(ringOf(walk));
    }
    return rings;
}

std::unique_ptr<OGRLinearRing> linearRing(const Ring& ring, bool mirrored)
{
    auto out = std::make_unique<OGRLinearRing>();
    out->setNumPoints(static_cast<int>(ring.corners.size()) + 1, false);
    const std::size_t n = ring.corners.size();
    for (std::size_t i = 0; i <= n; ++i) {
        // Mirrored: the same ring from the same corner the other way round.
        const Corner& c = ring.corners[mirrored ? (n - i) % n : i % n];
        out->setPoint(static_cast<int>(i), static_cast<double>(c.x), static_cast<double>(c.y));
    }
    return out;
}

struct Part {
    Ring exterior;
    std::vector<Ring> holes;
};

// Rings of one set of cells as parts in the standard form: each hole with the
// smallest exterior around it (a part may lie in another's hole), parts and
// holes in the order of their first corners.
std::vector<Part> standardParts(std::vector<Ring> rings)
{
    std::vector<Part> parts;
    std::vector<Ring> holes;
    for (Ring& ring : rings) {
        if (ring.doubleArea > 0)
            parts.push_back(Part{std::move(ring), {}});
        else
            holes.push_back(std::move(ring));
    }
    for (Ring& hole : holes) {
        Part* owner = nullptr;
        for (Part& part : parts)
            if (inside(hole, part.exterior) && (!owner || part.exterior.doubleArea < owner->exterior.doubleArea))
                owner = &part;
        if (!owner) notCells("a hole outside every part");
        owner->holes.push_back(std::move(hole));
    }
    const auto byFirstCorners = [](const Ring& a, const Ring& b) { return a.corners < b.corners; };
    std::sort(parts.begin(), parts.end(), [&](const Part& a, const Part& b) { return byFirstCorners(a.exterior, b.exterior); });
    for (Part& part : parts) std::sort(part.holes.begin(), part.holes.end(), byFirstCorners);
    return parts;
}

template <typename T>
std::uint8_t* put(std::uint8_t* out, T value)
{
    std::memcpy(out, &value, sizeof value);
    return out + sizeof value;
}

// A part as an ISO WKB Polygon, little-endian, its corners shifted by (x0, y0).
std::vector<std::uint8_t> polygonWkb(const Part& part, std::int32_t x0, std::int32_t y0)
{
    static_assert(std::endian::native == std::endian::little, "the WKB is written in the machine's byte order");
    std::size_t size = 9;
    for (std::size_t r = 0; r <= part.holes.size(); ++r)
        size += 4 + 16 * ((r == 0 ? part.exterior : part.holes[r - 1]).corners.size() + 1);
    std::vector<std::uint8_t> wkb(size);
    std::uint8_t* out = wkb.data();
    *out++ = 1;
    out = put(out, std::uint32_t{3});
    out = put(out, static_cast<std::uint32_t>(part.holes.size() + 1));
    for (std::size_t r = 0; r <= part.holes.size(); ++r) {
        const std::vector<Corner>& corners = (r == 0 ? part.exterior : part.holes[r - 1]).corners;
        out = put(out, static_cast<std::uint32_t>(corners.size() + 1));
        for (std::size_t i = 0; i <= corners.size(); ++i) {
            const Corner& c = corners[i % corners.size()];
            out = put(out, static_cast<double>(std::int64_t{c.x} + x0));
            out = put(out, static_cast<double>(std::int64_t{c.y} + y0));
        }
    }
    return wkb;
}

template <typename T>
T get(const std::uint8_t* in)
{
    T value;
    std::memcpy(&value, in, sizeof value);
    return value;
}

// The next ring of a WKB Polygon, moving `in` past it, if it is a ring of the
// standard form as drawn: closed, of whole corners with a turn at each (edges
// along x and along y by turns), from its first corner in row-major order,
// that corner met once.
bool standardRing(const std::uint8_t*& in, const std::uint8_t* end, Ring& ring)
{
    if (end - in < 4) return false;
    const auto points = get<std::uint32_t>(in);
    in += 4;
    // An odd count of points: an even count of corners, as turns by turns give.
    if (points < 5 || points % 2 == 0 || static_cast<std::size_t>(end - in) / 16 < points) return false;
    std::vector<Corner>& c = ring.corners;
    c.resize(points - 1);
    for (std::uint32_t i = 0; i < points; ++i, in += 16) {
        const double x = get<double>(in), y = get<double>(in + 8);
        if (!wholeCorner(x, y)) return false;
        const Corner corner{static_cast<std::int32_t>(y), static_cast<std::int32_t>(x)};
        if (i + 1 < points)
            c[i] = corner;
        else if (corner != c[0])
            return false;
    }
    const bool firstAlongX = c[0].y == c[1].y;
    for (std::size_t i = 0; i < c.size(); ++i) {
        const Corner& a = c[i];
        const Corner& b = c[(i + 1) % c.size()];
        const bool alongX = (i % 2 == 0) == firstAlongX;
        if (alongX ? a.y != b.y || a.x == b.x : a.x != b.x || a.y == b.y) return false;
        if (i > 0 && !(c[0] < a)) return false;
    }
    ring.doubleArea = doubleAreaOf(c);
    return true;
}

OGRGeometryUniquePtr multiPolygonOf(std::span<const Part> parts, bool mirrored)
{
    auto shape = std::make_unique<OGRMultiPolygon>();
    for (const Part& part : parts) {
        auto polygon = std::make_unique<OGRPolygon>();
        polygon->addRingDirectly(linearRing(part.exterior, mirrored).release());
        for (const Ring& hole : part.holes) polygon->addRingDirectly(linearRing(hole, mirrored).release());
        shape->addGeometryDirectly(polygon.release());
    }
    return OGRGeometryUniquePtr(shape.release());
}

}  // namespace

OGRGeometryUniquePtr standardPieceShape(const std::vector<std::uint8_t>& wkb, bool mirrored)
{
    static_assert(std::endian::native == std::endian::little, "the WKB is read in the machine's byte order");
    constexpr std::size_t SMALLEST_RING = 4 + 5 * 16;
    if (wkb.size() < 9 || wkb[0] != 1 || get<std::uint32_t>(&wkb[1]) != 3) return nullptr;
    const auto ringCount = get<std::uint32_t>(&wkb[5]);
    if (ringCount == 0 || ringCount > (wkb.size() - 9) / SMALLEST_RING) return nullptr;
    Part part;
    part.holes.resize(ringCount - 1);
    const std::uint8_t* in = wkb.data() + 9;
    const std::uint8_t* const end = wkb.data() + wkb.size();
    std::size_t corners = 0;
    for (std::uint32_t r = 0; r < ringCount; ++r) {
        Ring& ring = r == 0 ? part.exterior : part.holes[r - 1];
        if (!standardRing(in, end, ring) || (ring.doubleArea > 0) != (r == 0)) return nullptr;
        if (r > 0 && !inside(ring, part.exterior)) return nullptr;
        // No corner is met twice (below), so the first corners decide the holes' order.
        if (r > 1 && !(part.holes[r - 2].corners.front() < ring.corners.front())) return nullptr;
        corners += ring.corners.size();
    }
    if (in != end) return nullptr;
    // Rings that meet nowhere are the rings redrawing gives; where they meet at
    // a corner (a hole touching the exterior there) the redrawing decides.
    std::vector<Corner> all;
    all.reserve(corners);
    all.insert(all.end(), part.exterior.corners.begin(), part.exterior.corners.end());
    for (const Ring& hole : part.holes) all.insert(all.end(), hole.corners.begin(), hole.corners.end());
    std::sort(all.begin(), all.end());
    if (std::adjacent_find(all.begin(), all.end()) != all.end()) return nullptr;
    return multiPolygonOf(std::span<const Part>(&part, 1), mirrored);
}

OGRGeometryUniquePtr standardCrownShape(const OGRGeometry& cells, bool mirrored)
{
    std::vector<Edge> edges;
    const auto addPolygon = [&edges](const OGRPolygon& polygon) {
        for (int r = 0; r < polygon.getNumInteriorRings() + 1; ++r)
            addEdges(r == 0 ? *polygon.getExteriorRing() : *polygon.getInteriorRing(r - 1), r == 0, edges);
    };
    const auto type = wkbFlatten(cells.getGeometryType());
    if (type == wkbPolygon) {
        if (!cells.IsEmpty()) addPolygon(*cells.toPolygon());
    } else if (type == wkbMultiPolygon) {
        for (const OGRPolygon* p : *cells.toMultiPolygon())
            if (!p->IsEmpty()) addPolygon(*p);
    } else {
        notCells("not a polygon");
    }

    return multiPolygonOf(standardParts(ringsOf(std::move(edges))), mirrored);
}

std::vector<LabelPolygon> polygonizeLabels(const std::int32_t* labels, std::int32_t w, std::int32_t h, std::int32_t x0,
                                           std::int32_t y0)
{
    const auto at = [w](std::int32_t x, std::int32_t y) {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
    };
    // A unit edge as the cell on its left and its direction (see Edge): the
    // cell's top side runs +x, its right side +y, its bottom -x, its left -y.
    struct Side {
        std::int32_t x, y;
        std::uint8_t direction;
        bool operator==(const Side&) const = default;
        Edge edge() const
        {
            constexpr std::int32_t FROM_X[4] = {0, 1, 1, 0}, FROM_Y[4] = {0, 0, 1, 1};
            return Edge{Corner{y + FROM_Y[direction], x + FROM_X[direction]}, direction};
        }
    };
    struct Traced {
        std::int32_t label;
        Ring ring;
    };
    std::vector<Traced> traced;
    std::vector<std::uint8_t> walked(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);  // a bit per side
    std::vector<Edge> walk;
    std::vector<std::pair<Corner, std::size_t>> shared;  // corners met twice, at a place in the walk
    for (std::int32_t sy = 0; sy < h; ++sy) {
        for (std::int32_t sx = 0; sx < w; ++sx) {
            const std::int32_t label = labels[at(sx, sy)];
            // Every ring has a top side of a cell: the rings are walked from
            // those met first, in row-major order.
            if (label <= 0 || (sy > 0 && labels[at(sx, sy - 1)] == label) || (walked[at(sx, sy)] & 1)) continue;
            const auto in = [&](std::int32_t x, std::int32_t y) {
                return x >= 0 && y >= 0 && x < w && y < h && labels[at(x, y)] == label;
            };
            // As ringsOf walks the edges, each step found from the four cells
            // around the corner it reaches: left where the cell ahead on the
            // left is not of the label, else ahead where the one ahead on the
            // right is not, else right. A corner where the cells of the label
            // meet only diagonally is met twice; the loop between is a ring.
            const Side start{sx, sy, 0};
            Side s = start;
            walk.clear();
            shared.clear();
            // The start's corner is never met twice: the cell up on its left
            // would have a side in this ring and a top side met earlier.
            do {
                walked[at(s.x, s.y)] |= static_cast<std::uint8_t>(1u << s.direction);
                const Edge edge = s.edge();
                const auto left = static_cast<std::uint8_t>((s.direction + 1) % 4);
                const std::int32_t ax = s.x + STEP_X[s.direction], ay = s.y + STEP_Y[s.direction];
                const std::int32_t rx = ax - STEP_X[left], ry = ay - STEP_Y[left];
                bool twice = false;
                if (!in(ax, ay)) {
                    twice = in(rx, ry);
                    s.direction = left;
                } else if (!in(rx, ry)) {
                    s = Side{ax, ay, s.direction};
                } else {
                    s = Side{rx, ry, static_cast<std::uint8_t>((s.direction + 3) % 4)};
                }
                walk.push_back(edge);
                if (!twice) continue;
                const Corner corner = edge.to();
                const auto seen = std::find_if(shared.begin(), shared.end(), [&](const auto& c) { return c.first == corner; });
                if (seen == shared.end()) {
                    shared.emplace_back(corner, walk.size());
                } else {
                    const auto loopStart = walk.begin() + static_cast<std::ptrdiff_t>(seen->second);
                    traced.push_back(Traced{label, ringOf(std::vector<Edge>(loopStart, walk.end()))});
                    walk.erase(loopStart, walk.end());
                    std::erase_if(shared, [&](const auto& c) { return c.second > walk.size(); });
                }
            } while (!(s == start));
            if (!walk.empty()) traced.push_back(Traced{label, ringOf(walk)});
        }
    }
    // Each label's rings as parts, then all parts in the order of their first
    // corners (of their first cells).
    std::stable_sort(traced.begin(), traced.end(), [](const Traced& a, const Traced& b) { return a.label < b.label; });
    std::vector<std::pair<std::int32_t, Part>> parts;
    std::vector<Ring> rings;
    for (std::size_t i = 0; i < traced.size();) {
        rings.clear();
        std::size_t j = i;
        for (; j < traced.size() && traced[j].label == traced[i].label; ++j) rings.push_back(std::move(traced[j].ring));
        for (Part& part : standardParts(std::move(rings))) parts.emplace_back(traced[i].label, std::move(part));
        i = j;
    }
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) {
        return a.second.exterior.corners.front() < b.second.exterior.corners.front();
    });
    std::vector<LabelPolygon> pieces;
    pieces.reserve(parts.size());
    for (const auto& [label, part] : parts) pieces.push_back(LabelPolygon{label, polygonWkb(part, x0, y0)});
    return pieces;
}

}  // namespace forest::crownmap
