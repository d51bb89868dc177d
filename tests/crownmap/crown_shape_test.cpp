// The standard form of crown polygons: the same cells give the same
// geometry, however they were cut into tiles and joined again.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "crownmap/output/crown_shape.h"
#include "reference/label_polygons.h"

namespace forest::crownmap::testing {
namespace {

struct Labels {
    std::int32_t nx = 0, ny = 0;
    std::vector<std::int32_t> cells;
    std::int32_t at(std::int32_t x, std::int32_t y) const
    {
        return cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x)];
    }
};

// Rows of '#' (label 1) and '.' (none).
Labels mask(const std::vector<std::string>& rows)
{
    Labels l;
    l.ny = static_cast<std::int32_t>(rows.size());
    l.nx = static_cast<std::int32_t>(rows.front().size());
    for (const std::string& row : rows)
        for (const char c : row) l.cells.push_back(c == '#' ? 1 : 0);
    return l;
}

// GDAL's polygonize of a window of the labels, in cell coordinates of the
// whole, added to each label's pieces.
void polygonize(const Labels& l, std::int32_t x0, std::int32_t y0, std::int32_t w, std::int32_t h,
                std::map<std::int32_t, OGRMultiPolygon>& pieces)
{
    GDALAllRegister();
    const GDALDatasetUniquePtr raster(
        GetGDALDriverManager()->GetDriverByName("MEM")->Create("", w, h, 1, GDT_Int32, nullptr));
    double grid[6] = {static_cast<double>(x0), 1.0, 0.0, static_cast<double>(y0), 0.0, 1.0};
    raster->SetGeoTransform(grid);
    std::vector<std::int32_t> window;
    for (std::int32_t y = y0; y < y0 + h; ++y)
        for (std::int32_t x = x0; x < x0 + w; ++x) window.push_back(l.at(x, y));
    GDALRasterBand* band = raster->GetRasterBand(1);
    ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, w, h, window.data(), w, h, GDT_Int32, 0, 0), CE_None);
    const GDALDatasetUniquePtr memory(
        GetGDALDriverManager()->GetDriverByName("Memory")->Create("", 0, 0, 0, GDT_Unknown, nullptr));
    OGRLayer* layer = memory->CreateLayer("pieces", nullptr, wkbPolygon, nullptr);
    OGRFieldDefn field("label", OFTInteger);
    layer->CreateField(&field);
    ASSERT_EQ(GDALPolygonize(band, band, layer, 0, nullptr, nullptr, nullptr), CE_None);
    for (auto& f : *layer) pieces[f->GetFieldAsInteger(0)].addGeometry(f->GetGeometryRef());
}

std::string wkt(const OGRGeometry& g)
{
    char* text = nullptr;
    g.exportToWkt(&text);
    const std::string s = text ? text : "";
    CPLFree(text);
    return s;
}

// Rings that run counter-clockwise (exteriors) or clockwise (holes) on the
// map, from their first corner in row-major order, with a turn at every vertex.
void expectStandardForm(const OGRGeometry& g, bool mirrored)
{
    ASSERT_EQ(wkbFlatten(g.getGeometryType()), wkbMultiPolygon);
    for (const OGRPolygon* p : *g.toMultiPolygon()) {
        for (int r = 0; r <= p->getNumInteriorRings(); ++r) {
            const OGRLinearRing* ring = r == 0 ? p->getExteriorRing() : p->getInteriorRing(r - 1);
            const int n = ring->getNumPoints() - 1;
            ASSERT_GE(n, 4);
            // Counter-clockwise on a map whose y is the cells' y, mirrored or not.
            EXPECT_EQ(ring->isClockwise() == mirrored, r == 0) << wkt(g);
            for (int i = 0; i < n; ++i) {
                const int a = (i + n - 1) % n, b = (i + 1) % n;
                const double turn = (ring->getX(i) - ring->getX(a)) * (ring->getY(b) - ring->getY(i)) -
                                    (ring->getY(i) - ring->getY(a)) * (ring->getX(b) - ring->getX(i));
                EXPECT_NE(turn, 0.0) << "a vertex without a turn in " << wkt(g);
                const bool before = ring->getY(i) < ring->getY(0) ||
                                    (ring->getY(i) == ring->getY(0) && ring->getX(i) < ring->getX(0));
                EXPECT_FALSE(before) << "a ring not starting at its first corner in " << wkt(g);
            }
        }
    }
}

TEST(CrownShape, CellsGiveTheirCornersInAFixedOrderAndOrientation)
{
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        bool mirrored;
        const char* expected;  // x the column, y the row
    };
    const std::vector<Case> cases = {
        {"a block", {"##", "##"}, false, "MULTIPOLYGON (((0 0,2 0,2 2,0 2,0 0)))"},
        {"a block of a north-up raster", {"##", "##"}, true, "MULTIPOLYGON (((0 0,0 2,2 2,2 0,0 0)))"},
        {"parts touching at a corner", {"#.", ".#"}, false,
         "MULTIPOLYGON (((0 0,1 0,1 1,0 1,0 0)),((1 1,2 1,2 2,1 2,1 1)))"},
        {"a hole touching the exterior at a corner", {"###", "#.#", "##."}, false,
         "MULTIPOLYGON (((0 0,3 0,3 2,2 2,2 3,0 3,0 0),(1 1,1 2,2 2,2 1,1 1)))"},
        {"a part in another's hole", {"#####", "#...#", "#.#.#", "#...#", "#####"}, false,
         "MULTIPOLYGON (((0 0,5 0,5 5,0 5,0 0),(1 1,1 4,4 4,4 1,1 1)),((2 2,3 2,3 3,2 3,2 2)))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Labels l = mask(c.rows);
        std::map<std::int32_t, OGRMultiPolygon> pieces;
        polygonize(l, 0, 0, l.nx, l.ny, pieces);
        const OGRGeometryUniquePtr shape = standardCrownShape(pieces[1], c.mirrored);
        EXPECT_EQ(wkt(*shape), c.expected);
        expectStandardForm(*shape, c.mirrored);
    }
}

// Labels drawn at random, cell by cell or in blocks (many corners where parts
// and holes touch), polygonized whole and in tiles of every size, the tiles'
// pieces joined as the merge joins them: the same geometry, vertex for vertex.
TEST(CrownShape, AnyTilingGivesTheGeometryOfTheWholeRaster)
{
    std::mt19937 random(21);
    for (const std::int32_t block : {1, 2, 3}) {
        Labels l;
        l.nx = 23;
        l.ny = 19;
        std::vector<std::int32_t> coarse(static_cast<std::size_t>((l.nx / block + 1) * (l.ny / block + 1)));
        for (std::int32_t& c : coarse) c = static_cast<std::int32_t>(random() % 4);
        for (std::int32_t y = 0; y < l.ny; ++y)
            for (std::int32_t x = 0; x < l.nx; ++x)
                l.cells.push_back(coarse[static_cast<std::size_t>((y / block) * (l.nx / block + 1) + x / block)]);
        std::map<std::int32_t, OGRMultiPolygon> whole;
        polygonize(l, 0, 0, l.nx, l.ny, whole);
        for (const std::int32_t tile : {1, 2, 5, 8}) {
            SCOPED_TRACE("blocks of " + std::to_string(block) + ", tiles of " + std::to_string(tile));
            std::map<std::int32_t, OGRMultiPolygon> pieces;
            for (std::int32_t y = 0; y < l.ny; y += tile)
                for (std::int32_t x = 0; x < l.nx; x += tile)
                    polygonize(l, x, y, std::min(tile, l.nx - x), std::min(tile, l.ny - y), pieces);
            for (const auto& [label, parts] : whole) {
                if (label == 0) continue;
                const OGRGeometryUniquePtr joined(pieces[label].UnionCascaded());
                ASSERT_TRUE(joined);
                for (const bool mirrored : {false, true}) {
                    const OGRGeometryUniquePtr expected = standardCrownShape(parts, mirrored);
                    EXPECT_EQ(wkt(*standardCrownShape(*joined, mirrored)), wkt(*expected)) << label;
                    expectStandardForm(*expected, mirrored);
                    EXPECT_NEAR(expected->toMultiPolygon()->get_Area(), parts.get_Area(), 1e-9);
                }
            }
        }
    }
}

// The tiles' own polygonize against GDAL's, each piece redrawn in the standard
// form: on labels drawn at random, cell by cell and in blocks, with few labels
// (large pieces with holes, pieces in others' holes, corners where parts and
// holes touch) and with many, shifted as a tile's core is.
// Labels of a tile's core, shifted by (x0, y0).
struct ShiftedLabels {
    Labels labels;
    std::int32_t x0 = 0, y0 = 0;
};

// Labels drawn at random, cell by cell and in blocks, with few labels (large
// pieces with holes, pieces in others' holes, corners where parts and holes
// touch) and with many, shifted as a tile's core is.
ShiftedLabels randomLabels(std::mt19937& random, int round)
{
    ShiftedLabels s;
    Labels& l = s.labels;
    l.nx = 1 + static_cast<std::int32_t>(random() % 40);
    l.ny = 1 + static_cast<std::int32_t>(random() % 40);
    const std::int32_t block = 1 + round % 4;
    const std::int32_t kinds = round % 3 == 0 ? 2 : round % 3 == 1 ? 4 : 60;
    s.x0 = static_cast<std::int32_t>(random() % 5000);
    s.y0 = static_cast<std::int32_t>(random() % 5000);
    const std::int32_t cw = l.nx / block + 1;
    std::vector<std::int32_t> coarse(static_cast<std::size_t>(cw * (l.ny / block + 1)));
    for (std::int32_t& c : coarse) c = static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(kinds));
    for (std::int32_t y = 0; y < l.ny; ++y)
        for (std::int32_t x = 0; x < l.nx; ++x)
            l.cells.push_back(random() % 8 == 0 ? static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(kinds))
                                                : coarse[static_cast<std::size_t>((y / block) * cw + x / block)]);
    return s;
}

std::vector<std::uint8_t> wkbOf(const OGRGeometry& g)
{
    std::vector<std::uint8_t> wkb(g.WkbSize());
    g.exportToWkb(wkbNDR, wkb.data(), wkbVariantIso);
    return wkb;
}

OGRGeometryUniquePtr geometryOf(const std::vector<std::uint8_t>& wkb)
{
    OGRGeometry* g = nullptr;
    EXPECT_EQ(OGRGeometryFactory::createFromWkb(wkb.data(), nullptr, &g, wkb.size()), OGRERR_NONE);
    return OGRGeometryUniquePtr(g);
}

// Whether no corner is a vertex twice, in one ring or in two.
bool ringsMeetNowhere(const OGRPolygon& p)
{
    std::vector<std::pair<double, double>> vertices;
    for (const OGRLinearRing* ring : p)
        for (int i = 0; i + 1 < ring->getNumPoints(); ++i) vertices.emplace_back(ring->getX(i), ring->getY(i));
    std::sort(vertices.begin(), vertices.end());
    return std::adjacent_find(vertices.begin(), vertices.end()) == vertices.end();
}

// A piece taken as drawn, where it is, against the piece redrawn: the same
// geometry, vertex for vertex, in both orientations.
void expectRedrawnAsTaken(const std::vector<std::uint8_t>& piece, bool taken)
{
    const OGRGeometryUniquePtr cells = geometryOf(piece);
    ASSERT_TRUE(cells);
    for (const bool mirrored : {false, true}) {
        const OGRGeometryUniquePtr asDrawn = standardPieceShape(piece, mirrored);
        EXPECT_EQ(asDrawn != nullptr, taken) << wkt(*cells);
        if (asDrawn) {
            EXPECT_EQ(wkbOf(*asDrawn), wkbOf(*standardCrownShape(*cells, mirrored))) << wkt(*cells);
        }
    }
}

TEST(CrownShape, PolygonizeDrawsWhatGdalDrawsInTheStandardForm)
{
    std::mt19937 random(5);
    for (int round = 0; round < 60; ++round) {
        const auto [l, x0, y0] = randomLabels(random, round);
        const std::int32_t w = l.nx, h = l.ny;
        const std::vector<std::int32_t>& labels = l.cells;
        SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(w) + " x " + std::to_string(h));
        const std::vector<LabelPolygon> fast = polygonizeLabels(labels.data(), w, h, x0, y0);
        const std::vector<LabelPolygon> plain = reference::polygonizeWithGdal(labels, w, h, x0, y0);
        ASSERT_EQ(fast.size(), plain.size());
        for (std::size_t i = 0; i < fast.size(); ++i) {
            EXPECT_EQ(fast[i].label, plain[i].label) << i;
            EXPECT_EQ(fast[i].wkb, plain[i].wkb) << i;
        }
    }
}

// Which pieces are taken as drawn: those whose rings meet nowhere. Where a
// hole touches the exterior or another hole at a corner, or a drawing is not
// the standard form (another first corner or orientation, a vertex without a
// turn, a ring passing a corner twice), the piece is redrawn.
TEST(CrownShape, APieceIsTakenAsDrawnWhereItsRingsMeetNowhere)
{
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        bool taken;  // every piece polygonize draws
    };
    const std::vector<Case> cells = {
        {"a single cell", {"#"}, true},
        {"a row", {"####"}, true},
        {"a hole", {"###", "#.#", "###"}, true},
        {"two holes", {"#####", "#.#.#", "#####"}, true},
        {"parts touching at a corner", {"#.", ".#"}, true},
        {"a part in another's hole", {"#####", "#...#", "#.#.#", "#...#", "#####"}, true},
        {"a hole touching the exterior at a corner", {"###", "#.#", "##."}, false},
        {"holes touching at a corner", {"####", "#.##", "##.#", "####"}, false},
    };
    for (const Case& c : cells) {
        SCOPED_TRACE(c.name);
        const Labels l = mask(c.rows);
        for (const LabelPolygon& piece : polygonizeLabels(l.cells.data(), l.nx, l.ny, 3, 7)) expectRedrawnAsTaken(piece.wkb, c.taken);
    }
    for (const char* drawing : {
             "POLYGON ((1 0,1 1,0 1,0 0,1 0))",                                   // from another corner
             "POLYGON ((0 0,0 1,1 1,1 0,0 0))",                                   // clockwise
             "POLYGON ((0 0,1 0,2 0,2 1,1 1,0 1,0 0))",                           // vertices without a turn
             "POLYGON ((0 0,3 0,3 2,2 2,2 1,1 1,1 2,2 2,2 3,0 3,0 0))",           // a hole as an inlet
             "POLYGON ((0 0,3 0,3 3,0 3,0 0),(2 2,2 1,1 1,1 2,2 2))",             // a hole from another corner
             "POLYGON ((0 0,5 0,5 1,0 1,0 0),(6 0,6 1,7 1,7 0,6 0))",             // a hole outside
             "POLYGON ((0 0,5 0,5 3,0 3,0 0),(3 1,3 2,4 2,4 1,3 1),(1 1,1 2,2 2,2 1,1 1))",  // holes out of order
         }) {
        SCOPED_TRACE(drawing);
        OGRGeometry* g = nullptr;
        ASSERT_EQ(OGRGeometryFactory::createFromWkt(drawing, nullptr, &g), OGRERR_NONE);
        const OGRGeometryUniquePtr polygon(g);
        EXPECT_FALSE(standardPieceShape(wkbOf(*polygon), false));
        EXPECT_FALSE(standardPieceShape(wkbOf(*polygon), true));
    }
}

// The tiles' pieces taken as drawn against the same pieces redrawn, on labels
// drawn at random; GDAL's own drawings of the pieces are redrawn or, where
// they happen to be in the standard form, taken alike.
TEST(CrownShape, APieceTakenAsDrawnIsThePieceRedrawn)
{
    std::mt19937 random(17);
    for (int round = 0; round < 80; ++round) {
        const ShiftedLabels s = randomLabels(random, round);
        const Labels& l = s.labels;
        SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(l.nx) + " x " + std::to_string(l.ny));
        for (const LabelPolygon& piece : polygonizeLabels(l.cells.data(), l.nx, l.ny, s.x0, s.y0))
            expectRedrawnAsTaken(piece.wkb, ringsMeetNowhere(*geometryOf(piece.wkb)->toPolygon()));
        std::map<std::int32_t, OGRMultiPolygon> drawnByGdal;
        polygonize(l, 0, 0, l.nx, l.ny, drawnByGdal);
        for (const auto& [label, polygons] : drawnByGdal)
            for (const OGRPolygon* p : polygons)
                for (const bool mirrored : {false, true})
                    if (const OGRGeometryUniquePtr asDrawn = standardPieceShape(wkbOf(*p), mirrored)) {
                        EXPECT_EQ(wkbOf(*asDrawn), wkbOf(*standardCrownShape(*p, mirrored))) << wkt(*p);
                    }
    }
}

}  // namespace
}  // namespace forest::crownmap::testing
