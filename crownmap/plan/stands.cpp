/*
 * Plans the stands, the area of interest and the grid, counts their cells tile by tile, and turns
 * the counts and the trees into a stands layer and grid.tif. planInventory keeps the polygons as
 * text in the plan, Zones rebuilds them in cell coordinates, summariseTile counts one core, and
 * writeInventory adds the tiles' counts and passes the trees once over stands and grid cells.
 * Cells and trees are placed by the centre of their cell. The single pass needs the trees by row
 * and then column, the order forEachTree gives and writeInventory checks.
 */
#include "crownmap/plan/stands.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <numeric>

#include <cpl_string.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/input_file.h"
#include "core/textio.h"
#include "crownmap/support/gdal_support.h"
#include "crownmap/inventory/inventory.h"
#include "crownmap/plan/plan.h"
#include "crownmap/support/scratch_file.h"
#include "crownmap/plan/tile_files.h"

namespace forest::crownmap {

namespace {

// Marks in grid.tif both a grid cell without valid cells and a single figure that has no value.
constexpr double NO_DATA = -9999.0;
constexpr std::int32_t FAR = 1 << 30;  // a cell beyond any raster

// Converting a double beyond the int32 range is undefined, so a polygon reaching far past the
// raster is cut off first: 5e12 becomes 1073741824.
std::int32_t clampedCell(double v)
{
    return static_cast<std::int32_t>(std::clamp(v, -static_cast<double>(FAR), static_cast<double>(FAR)));
}

std::string hexOf(const OGRGeometry& g)
{
    // WKB holds the coordinates as binary doubles, so the polygon read back equals the planned one
    // bit for bit. The byte order is fixed, which keeps the text the same on every machine; hex
    // makes it fit into JSON.
    std::vector<GByte> bytes(static_cast<std::size_t>(g.WkbSize()));
    g.exportToWkb(wkbNDR, bytes.data(), wkbVariantIso);
    char* hex = CPLBinaryToHex(static_cast<int>(bytes.size()), bytes.data());
    std::string text(hex);
    CPLFree(hex);
    return text;
}

OGRGeometryUniquePtr geometryOf(const std::string& hex)
{
    int size = 0;
    GByte* bytes = CPLHexToBinary(hex.c_str(), &size);
    OGRGeometry* g = nullptr;
    const OGRErr read = OGRGeometryFactory::createFromWkb(bytes, nullptr, &g, static_cast<std::size_t>(std::max(0, size)));
    // Freed before the result is looked at, so a failure below leaks nothing; the geometry has its
    // owner by then as well.
    CPLFree(bytes);
    OGRGeometryUniquePtr geometry(g);
    if (read != OGRERR_NONE || !geometry) throw Failure("the plan's inventory holds a polygon that cannot be read");
    // The text may come from a plan file changed since it was written, so type and coordinates are
    // tested again. The cell conversion in Zone relies on both: it casts to a polygon or
    // multipolygon and cannot clamp a NaN.
    const OGRwkbGeometryType type = wkbFlatten(geometry->getGeometryType());
    if (type != wkbPolygon && type != wkbMultiPolygon) throw Failure("the plan's inventory holds a shape that is no polygon");
    const auto finite = [](const OGRPolygon& p) {
        for (const OGRLinearRing* ring : p)
            for (int i = 0; i < ring->getNumPoints(); ++i)
                if (!std::isfinite(ring->getX(i)) || !std::isfinite(ring->getY(i))) return false;
        return true;
    };
    const bool numbers = type == wkbPolygon ? finite(*geometry->toPolygon())
                                            : std::all_of(geometry->toMultiPolygon()->begin(), geometry->toMultiPolygon()->end(),
                                                          [&](const OGRPolygon* p) { return finite(*p); });
    if (!numbers) throw Failure("the plan's inventory holds a polygon with coordinates that are not numbers");
    return geometry;
}

std::string formatted(double v) { return formatGeneral(v, '.'); }

// The shapes that overlap the raster, in the file's order. textIds follows from the type of the id
// field and not from its values; it later decides the type of the stand_id column.
struct PolygonFile {
    std::vector<StandShape> shapes;
    bool textIds = false;
};

// The polygons of one layer of an OGR file in the raster's coordinate system;
// features wholly outside the raster are left out with a warning.
PolygonFile readPolygonFile(const std::string& path, const std::string& layerName, const std::string& idField,
                            Plan& plan, const char* what)
{
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    if (!ds) throw Failure::inFile(path, std::string("cannot be opened as a ") + what + " file of polygons: " + lastGdalError("GDAL reads no layer from it"));
    OGRLayer* layer = layerName.empty() ? (ds->GetLayerCount() > 0 ? ds->GetLayer(0) : nullptr)
                                        : ds->GetLayerByName(layerName.c_str());
    if (!layer)
        throw Failure::inFile(path, layerName.empty() ? std::string("has no layer") : "has no layer \"" + layerName + "\"");
    // Stays -1 without an id field, and the feature ids then serve as ids.
    int idIndex = -1;
    PolygonFile file;
    if (!idField.empty()) {
        idIndex = layer->GetLayerDefn()->GetFieldIndex(idField.c_str());
        if (idIndex < 0) throw Failure::inFile(path, "layer \"" + std::string(layer->GetName()) + "\" has no field \"" + idField + "\"");
        const OGRFieldType type = layer->GetLayerDefn()->GetFieldDefn(idIndex)->GetType();
        file.textIds = type != OFTInteger && type != OFTInteger64;
    }
    const OGRwkbGeometryType declared = wkbFlatten(layer->GetGeomType());
    if (declared != wkbUnknown && declared != wkbPolygon && declared != wkbMultiPolygon)
        throw Failure::inFile(path, "layer \"" + std::string(layer->GetName()) + "\" holds " +
                                        OGRGeometryTypeToName(layer->GetGeomType()) + "s, not polygons");

    // Into the raster's system when the file has another.
    std::unique_ptr<OGRCoordinateTransformation> transform;
    const OGRSpatialReference* own = layer->GetSpatialRef();
    if (own && !plan.srsWkt.empty()) {
        OGRSpatialReference target;
        target.SetFromUserInput(plan.srsWkt.c_str());
        // Both systems take x as easting or longitude and y as northing or latitude. Without this
        // a latitude-first system would have its coordinates swapped, and IsSame could call equal
        // systems different.
        target.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        OGRSpatialReference source(*own);
        source.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        if (!source.IsSame(&target)) {
            // The transformation keeps its own copies of both systems, so these locals may end
            // with the block.
            transform.reset(OGRCreateCoordinateTransformation(&source, &target));
            if (!transform)
                throw Failure::inFile(path, "its coordinate system cannot be transformed into the raster's: " + lastGdalError());
            const char* name = source.GetName();
            plan.warnings.push_back(Failure::inFile(path, std::string(what) + " reprojected from " +
                                                              (name ? name : "its coordinate system") +
                                                              " into the raster's coordinate system").what());
        }
    } else if ((own != nullptr) != !plan.srsWkt.empty()) {
        plan.warnings.push_back(Failure::inFile(path, std::string(own ? "has a coordinate system and the raster none"
                                                                      : "has no coordinate system") +
                                                          ": its coordinates are taken as the raster's").what());
    }

    const auto& g = plan.geotransform;
    OGREnvelope raster;
    // g[5] is negative on a north-up grid, so the last row gives the lower edge: a top at 5000 and
    // 100 rows of -1 give MinY 4900.
    raster.MinX = g[0];
    raster.MaxX = g[0] + plan.nx * g[1];
    raster.MaxY = g[3];
    raster.MinY = g[3] + plan.ny * g[5];
    std::int64_t outside = 0, features = 0;
    for (auto& f : *layer) {
        ++features;
        OGRGeometry* geometry = f->GetGeometryRef();
        const std::string feature = "feature " + std::to_string(f->GetFID());
        if (!geometry || geometry->IsEmpty()) throw Failure::inFile(path, feature + " has no polygon");
        const OGRwkbGeometryType type = wkbFlatten(geometry->getGeometryType());
        if (type != wkbPolygon && type != wkbMultiPolygon)
            throw Failure::inFile(path, feature + " is a " + OGRGeometryTypeToName(geometry->getGeometryType()) +
                                            ", not a polygon");
        // Heights are dropped before the reprojection, which then works on x and y alone.
        geometry->flattenTo2D();
        if (transform && geometry->transform(transform.get()) != OGRERR_NONE)
            throw Failure::inFile(path, feature + " cannot be reprojected into the raster's coordinate system");
        OGREnvelope e;
        geometry->getEnvelope(&e);
        if (!std::isfinite(e.MinX) || !std::isfinite(e.MaxX) || !std::isfinite(e.MinY) || !std::isfinite(e.MaxY))
            throw Failure::inFile(path, feature + " has coordinates that are not numbers");
        // Tests the bounding boxes with strict comparisons: a polygon that only touches the
        // raster's edge is left out, while one whose box overlaps is kept even if its shape does
        // not. Such a polygon simply counts no cells.
        if (!(e.MaxX > raster.MinX && e.MinX < raster.MaxX && e.MaxY > raster.MinY && e.MinY < raster.MaxY)) {
            ++outside;
            continue;
        }
        StandShape shape;
        if (idIndex < 0)
            shape.id = f->GetFID();
        else if (!f->IsFieldSetAndNotNull(idIndex))
            shape.id = nullptr;
        else if (file.textIds)
            shape.id = f->GetFieldAsString(idIndex);
        else
            shape.id = f->GetFieldAsInteger64(idIndex);
        // Stored after the reprojection, so users of the plan need neither the file nor its
        // coordinate system again.
        shape.wkb = hexOf(*geometry);
        file.shapes.push_back(std::move(shape));
    }
    // One warning at most: when nothing overlaps, an empty layer included, the number left out
    // would add nothing.
    if (file.shapes.empty())
        plan.warnings.push_back(Failure::inFile(path, std::string("no ") + what + " overlaps the raster: the summaries are empty").what());
    else if (outside > 0)
        plan.warnings.push_back(Failure::inFile(path, std::to_string(outside) + " of " + std::to_string(features) + " " + what +
                                                          " polygons lie wholly outside the raster and are left out").what());
    return file;
}

void addField(OGRLayer& layer, const char* name, OGRFieldType type, const std::string& path)
{
    OGRFieldDefn field(name, type);
    if (layer.CreateField(&field) != OGRERR_NONE) throw Failure::inFile(path, "cannot create field " + std::string(name));
}

}  // namespace

// Converts the rings to cell coordinates, x to the right and y downwards, where cell (c, r) has
// its centre at (c + 0.5, r + 0.5). With a top at 1000 and g[5] = -0.5, a point at y = 990 lies at
// row coordinate 20. Holes need no mark of their own: the edges of all rings go into one list and
// the inside follows from counting crossings.
Zone::Zone(const OGRGeometry& mapGeometry, const std::array<double, 6>& g)
{
    double minX = std::numeric_limits<double>::infinity(), maxX = -minX, minY = minX, maxY = -minX;
    const auto addRing = [&](const OGRLinearRing& ring) {
        const int n = ring.getNumPoints();
        for (int i = 0; i + 1 < n; ++i) {
            const double ax = (ring.getX(i) - g[0]) / g[1], ay = (ring.getY(i) - g[3]) / g[5];
            const double bx = (ring.getX(i + 1) - g[0]) / g[1], by = (ring.getY(i + 1) - g[3]) / g[5];
            minX = std::min({minX, ax, bx});
            maxX = std::max({maxX, ax, bx});
            minY = std::min({minY, ay, by});
            maxY = std::max({maxY, ay, by});
            if (ay == by) continue;  // no centre's row crosses it
            // Edges are stored with the lower row coordinate first, which crossings relies on. It
            // also makes two stands that share an edge compute the very same crossing whichever
            // way each ring runs, so no cell along it falls to both or to neither through
            // rounding.
            edges_.push_back(ay < by ? Edge{ax, ay, bx, by} : Edge{bx, by, ax, ay});
        }
    };
    const auto addPolygon = [&](const OGRPolygon& p) {
        for (const OGRLinearRing* ring : p) addRing(*ring);
    };
    if (wkbFlatten(mapGeometry.getGeometryType()) == wkbPolygon)
        addPolygon(*mapGeometry.toPolygon());
    else
        for (const OGRPolygon* p : *mapGeometry.toMultiPolygon()) addPolygon(*p);
    if (edges_.empty()) return;
    // The extent excludes its end and has a spare cell on each side against rounding: x from 3.2
    // to 7.5 gives columns 2 up to, not including, 9. It serves to skip work and does not decide
    // what is inside.
    extent_ = Rect{clampedCell(std::floor(minX) - 1), clampedCell(std::floor(minY) - 1), clampedCell(std::ceil(maxX) + 1),
                   clampedCell(std::ceil(maxY) + 1)};
}

// Gives the sorted x at which the centre line of a row meets the outline. Between the first and
// the second crossing lies the inside, between the second and the third a gap or a hole, and so
// on.
void Zone::crossings(std::int32_t row, std::vector<double>& xs) const
{
    xs.clear();
    if (row < extent_.y0 || row >= extent_.y1) return;
    const double y = row + 0.5;
    // The lower end counts and the upper does not, so a vertex exactly on the line is not counted
    // twice. For row 4 (y = 4.5), of two edges running 0 to 4.5 and 4.5 to 9 only the second is
    // taken. Both ends counting would turn inside and outside round for the rest of the row.
    for (const Edge& e : edges_)
        if (e.yLow <= y && y < e.yHigh) xs.push_back(e.xLow + (y - e.yLow) * (e.xHigh - e.xLow) / (e.yHigh - e.yLow));
    std::sort(xs.begin(), xs.end());
}

bool Zone::holds(std::int32_t column, std::int32_t row) const
{
    if (!extent_.contains(column, row)) return false;
    // One buffer per thread, reused from call to call: threads do not disturb each other, and
    // testing many trees does not allocate each time.
    thread_local std::vector<double> xs;
    crossings(row, xs);
    const double x = column + 0.5;
    std::size_t left = 0;
    // An odd number of crossings at or left of the centre means inside. With crossings at 2.5 and
    // 6.5, column 2 counts one and is in, column 6 counts two and is out, so a centre exactly on a
    // shared edge belongs to one neighbour.
    for (const double c : xs) left += c <= x ? 1 : 0;
    return left % 2 == 1;
}

nlohmann::ordered_json toJson(const InventoryPlan& v)
{
    nlohmann::ordered_json stands = nlohmann::ordered_json::array();
    for (const StandShape& s : v.standShapes) stands.push_back({{"id", s.id}, {"wkb", s.wkb}});
    // Null says that no file was given, an empty array that one was given but nothing of it
    // overlaps the raster. The difference matters for the area: without one every cell counts,
    // with an empty one none does.
    return {{"stands", v.stands ? nlohmann::ordered_json(stands) : nlohmann::ordered_json()},
            {"text_ids", v.textIds},
            {"area", v.area ? nlohmann::ordered_json(v.areaShapes) : nlohmann::ordered_json()},
            {"grid_cells", v.gridCells}};
}

InventoryPlan inventoryFromJson(const nlohmann::json& j)
{
    InventoryPlan v;
    v.stands = !j.at("stands").is_null();
    if (v.stands)
        for (const nlohmann::json& s : j.at("stands")) {
            v.standShapes.push_back(StandShape{s.at("id"), s.at("wkb").get<std::string>()});
            // An id may be null, a whole number or a text, the three kinds that readPolygonFile
            // stores and writeInventory can write.
            if (!v.standShapes.back().id.is_null() && !v.standShapes.back().id.is_number_integer() &&
                !v.standShapes.back().id.is_string())
                throw Failure("a stand's id is neither a whole number nor a text");
        }
    v.textIds = j.at("text_ids").get<bool>();
    v.area = !j.at("area").is_null();
    if (v.area) v.areaShapes = j.at("area").get<std::vector<std::string>>();
    v.gridCells = static_cast<std::int32_t>(integerFromJson(j.at("grid_cells"), "grid_cells", 0, FAR));
    // Decoded only for the checks, and the result is dropped: a damaged polygon stops the reading
    // of the plan rather than a tile later on.
    for (const StandShape& s : v.standShapes) geometryOf(s.wkb);
    for (const std::string& a : v.areaShapes) geometryOf(a);
    return v;
}

// Needs the grid, the units and the coordinate system of the plan filled in already: the cell
// size, the raster's extent and the reprojection come from them.
void planInventory(Plan& plan, const Options& options)
{
    InventoryPlan& v = plan.inventory;
    if (options.grid > 0.0) {
        const double side = plan.pixelSize();
        if (options.grid < side)
            throw Failure("--grid " + formatted(options.grid) + " m is smaller than one cell of the raster (" +
                          formatted(side) + " m)");
        // Rounds to whole cells, in the default mode a half to the even number: 25 m on cells of 2
        // m is 12.5, so 12 cells and 24 m, with a warning. The test above makes the result at
        // least 1, and the one below comes before the cast because a larger value might not fit an
        // int32.
        const double cells = std::nearbyint(options.grid / side);
        if (cells > FAR) throw Failure("--grid " + formatted(options.grid) + " m is larger than a grid can be");
        v.gridCells = static_cast<std::int32_t>(cells);
        // The tolerance is relative, since a side such as 0.1 m has no exact double and the
        // product may miss the option by a rounding error.
        if (std::fabs(cells * side - options.grid) > 1e-9 * options.grid)
            plan.warnings.push_back("--grid " + formatted(options.grid) + " m is not a whole number of cells of " +
                                    formatted(side) + " m: the grid cells are " + std::to_string(v.gridCells) +
                                    " cells, " + formatted(cells * side) + " m");
    }
    if (!options.stands.empty()) {
        PolygonFile file = readPolygonFile(options.stands, options.standLayer, options.standId, plan, "stand");
        v.stands = true;
        v.textIds = file.textIds;
        v.standShapes = std::move(file.shapes);
    }
    if (!options.area.empty()) {
        PolygonFile file = readPolygonFile(options.area, "", "", plan, "area");
        v.area = true;
        // An area is only ever asked whether it holds a cell, so the ids are dropped.
        for (StandShape& s : file.shapes) v.areaShapes.push_back(std::move(s.wkb));
    }
}

Zones::Zones(const Plan& plan)
{
    // stands[i] is the zone of standShapes[i]. The tile summaries and the stands layer match the
    // two by this index, so the order must stay.
    for (const StandShape& s : plan.inventory.standShapes) stands.emplace_back(*geometryOf(s.wkb), plan.geotransform);
    for (const std::string& a : plan.inventory.areaShapes) area.emplace_back(*geometryOf(a), plan.geotransform);
    // An area given and no polygon of it on the raster: nothing is in it.
    areaGiven = plan.inventory.area;
}

bool Zones::inArea(std::int32_t column, std::int32_t row) const
{
    return !areaGiven || std::any_of(area.begin(), area.end(), [&](const Zone& z) { return z.holds(column, row); });
}

// Compares extents only, so it may say yes for a window that holds no cell of the area, but a no
// is certain.
bool Zones::reaches(const Rect& w) const
{
    if (!areaGiven) return true;
    return std::any_of(area.begin(), area.end(), [&](const Zone& z) {
        const Rect& e = z.extent();
        return e.x0 < w.x1 && w.x0 < e.x1 && e.y0 < w.y1 && w.y0 < e.y1;
    });
}

// Counts valid and crown cells of the core alone, as the buffer is shared with other tiles. The
// two rasters differ in shape: valid covers the window, labels only the core, hence the two index
// formulas.
TileSummary summariseTile(const Plan& plan, const Zones& zones, const Rect& core, const Rect& window,
                          const std::vector<std::uint8_t>& valid, const std::vector<std::int32_t>& labels)
{
    TileSummary s;
    s.stands.resize(zones.stands.size());
    const std::int32_t k = plan.inventory.gridCells;
    if (k > 0) {
        // The grid cells the core touches, end excluded: columns 512 to 1023 with k = 25 give 20
        // up to 41. A grid cell cut by a core's edge appears in several tiles with a part of its
        // count in each; writeInventory adds them up.
        s.gridCells = Rect{core.x0 / k, core.y0 / k, (core.x1 - 1) / k + 1, (core.y1 - 1) / k + 1};
        s.grid.resize(static_cast<std::size_t>(s.gridCells.width()) * static_cast<std::size_t>(s.gridCells.height()));
    }
    // Without a valid raster the counts stay zero but have their full sizes, so readTileSummary
    // accepts the file like any other.
    if (valid.empty()) return s;
    const std::int32_t cw = core.width();
    // Per row of the core: 1 for a valid cell within the area, 2 more within a crown.
    std::vector<std::uint8_t> counted(static_cast<std::size_t>(cw));
    for (std::int32_t y = core.y0; y < core.y1; ++y) {
        std::fill(counted.begin(), counted.end(), 0);
        // Sets and does not add, so a cell under two overlapping area polygons still counts once.
        const auto mark = [&](std::int32_t from, std::int32_t to) {
            for (std::int32_t x = from; x < to; ++x) counted[static_cast<std::size_t>(x - core.x0)] = 1;
        };
        if (zones.areaGiven)
            for (const Zone& z : zones.area) z.spans(y, core.x0, core.x1, mark);
        else
            mark(core.x0, core.x1);
        for (std::int32_t x = core.x0; x < core.x1; ++x) {
            std::uint8_t& c = counted[static_cast<std::size_t>(x - core.x0)];
            const std::size_t at = static_cast<std::size_t>(y - window.y0) * static_cast<std::size_t>(window.width()) +
                                   static_cast<std::size_t>(x - window.x0);
            if (!c || !valid[at]) {
                c = 0;
                continue;
            }
            // Without labels no cell is in a crown. The value 3 keeps both facts in one byte: the
            // low bit adds to valid, the next one to crown, so crown can never exceed valid.
            if (!labels.empty() &&
                labels[static_cast<std::size_t>(y - core.y0) * static_cast<std::size_t>(cw) + static_cast<std::size_t>(x - core.x0)] > 0)
                c = 3;
            if (k > 0) {
                CellCounts& g = s.grid[static_cast<std::size_t>(y / k - s.gridCells.y0) * static_cast<std::size_t>(s.gridCells.width()) +
                                       static_cast<std::size_t>(x / k - s.gridCells.x0)];
                ++g.valid;
                g.crown += c >> 1;
            }
        }
        for (std::size_t i = 0; i < zones.stands.size(); ++i) {
            CellCounts& n = s.stands[i];
            // The spans are asked for between the core's first and last column, because they index
            // counted directly. Stands are counted independently: a cell within two overlapping
            // stands counts in both.
            zones.stands[i].spans(y, core.x0, core.x1, [&](std::int32_t from, std::int32_t to) {
                for (std::int32_t x = from; x < to; ++x) {
                    const std::uint8_t c = counted[static_cast<std::size_t>(x - core.x0)];
                    n.valid += c & 1;
                    n.crown += c >> 1;
                }
            });
        }
    }
    return s;
}

// The file is a run of int64 values in the machine's byte order: the number of stands, a pair for
// each, the four bounds of the grid cells, then a pair for each of those. Three stands and two
// grid cells make 1 + 6 + 4 + 4 = 15 values. readTileSummary parses by position, so both must
// change together.
void writeTileSummary(const std::string& path, const TileSummary& s)
{
    std::vector<std::int64_t> values{static_cast<std::int64_t>(s.stands.size())};
    for (const CellCounts& c : s.stands) values.insert(values.end(), {c.valid, c.crown});
    values.insert(values.end(), {s.gridCells.x0, s.gridCells.y0, s.gridCells.x1, s.gridCells.y1});
    for (const CellCounts& c : s.grid) values.insert(values.end(), {c.valid, c.crown});
    writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(std::int64_t)));
}

TileSummary readTileSummary(const Plan& plan, const std::string& workdir, std::int32_t index)
{
    const std::string path = tileFolder(workdir, index) + "/summary.bin";
    requireRegularFile(path);
    std::ifstream in(path, std::ios::binary);
    std::vector<std::int64_t> v;
    std::int64_t n = 0;
    while (in.read(reinterpret_cast<char*>(&n), sizeof n)) v.push_back(n);
    const auto damaged = [&path] { return Failure::inFile(path, "does not hold the cell counts of its tile; run the tile again"); };
    const Tile tile = plan.tile(index);
    const std::size_t stands = plan.inventory.standShapes.size();
    std::size_t at = 0;
    // The size is tested first, so the reads of v[0], the stands' pairs and the bounds stay within
    // the vector. A different number of stands means the file does not belong to this plan.
    if (v.size() < 1 + 2 * stands + 4 || v[0] != static_cast<std::int64_t>(stands)) throw damaged();
    TileSummary s;
    const auto counts = [&](std::size_t m, std::vector<CellCounts>& into) {
        for (std::size_t i = 0; i < m; ++i, at += 2) {
            // More crown cells than valid ones cannot come from summariseTile.
            if (v[at] < 0 || v[at + 1] < 0 || v[at + 1] > v[at]) throw damaged();
            into.push_back(CellCounts{v[at], v[at + 1]});
        }
    };
    at = 1;
    counts(stands, s.stands);
    s.gridCells = Rect{static_cast<std::int32_t>(v[at]), static_cast<std::int32_t>(v[at + 1]),
                       static_cast<std::int32_t>(v[at + 2]), static_cast<std::int32_t>(v[at + 3])};
    at += 4;
    const std::int32_t k = plan.inventory.gridCells;
    // The same formula as in summariseTile; a change to one without the other would make every
    // summary look damaged.
    const Rect expected = k > 0 ? Rect{tile.core.x0 / k, tile.core.y0 / k, (tile.core.x1 - 1) / k + 1, (tile.core.y1 - 1) / k + 1}
                                : Rect{};
    if (s.gridCells.x0 != expected.x0 || s.gridCells.y0 != expected.y0 || s.gridCells.x1 != expected.x1 ||
        s.gridCells.y1 != expected.y1)
        throw damaged();
    const std::size_t cells = static_cast<std::size_t>(expected.width()) * static_cast<std::size_t>(expected.height());
    // An exact size, tested before the pairs are read, so that counts needs no bounds check of its
    // own and no surplus value goes unnoticed.
    if (v.size() != at + 2 * cells) throw damaged();
    counts(cells, s.grid);
    return s;
}

// Sets how many trees the top height is averaged over, a hundred per hectare. With 1500 valid
// cells of 0.25 m2 the area is 0.0375 ha, and 3.75 rounds to 4 trees; 0.004 ha rounds to 0 and no
// count is set. wanted_ is computed from areaHa_, so the class must declare areaHa_ first. The
// upper bound keeps the conversion to size_t defined.
FigureSums::FigureSums(const CellCounts& cells, double cellArea)
    : cells_(cells), areaHa_(static_cast<double>(cells.valid) * cellArea / 10000.0), wanted_(std::nearbyint(100.0 * areaHa_))
{
    // The round(100 * area_ha) tallest, or every tree when there are fewer.
    if (wanted_ >= 1.0)
        kept_ = wanted_ < static_cast<double>(std::numeric_limits<std::size_t>::max() / 2) ? static_cast<std::size_t>(wanted_)
                                                                                         : std::numeric_limits<std::size_t>::max() / 2;
}

// Takes one tree in constant memory, apart from the heights kept for the top height, at most kept_
// of them.
void FigureSums::add(const TreeRecord& t)
{
    highest_ = trees_ == 0 ? t.height : std::max(highest_, t.height);
    ++trees_;
    heightSum_ += static_cast<double>(t.height);
    diameterSum_ += t.crownDiameter;
    if (kept_ > 0) {
        // Of equal heights any one may stay: the sum is the same.
        if (tallest_.size() < kept_) {
            tallest_.push_back(t.height);
            std::push_heap(tallest_.begin(), tallest_.end(), std::greater<float>());
        } else if (t.height > tallest_.front()) {
            // With std::greater the heap has its smallest height in front, the one to give way.
            // With kept_ = 2 and heights 20, 25, 22, the 22 beats the 20 in front and leaves 22
            // and 25. pop_heap moves the smallest to the back, where it is overwritten.
            std::pop_heap(tallest_.begin(), tallest_.end(), std::greater<float>());
            tallest_.back() = t.height;
            std::push_heap(tallest_.begin(), tallest_.end(), std::greater<float>());
        }
    }
    // A tree without a diameter still counts for the heights but not for the diameter means, which
    // are divided by measured_ and not by trees_.
    if (t.dbh) {
        ++measured_;
        const double d = *t.dbh;
        dbhSum_ += d;
        squareSum_ += d * d;
        basalSum_ += basalAreaM2(d);
    }
}

// Leaves a figure empty where its divisor would be zero, so no NaN or infinity reaches the
// outputs. The sums are not changed.
Figures FigureSums::figures(bool crowns, bool diameters) const
{
    Figures f;
    f.areaHa = areaHa_;
    f.trees = trees_;
    const bool area = f.areaHa > 0.0;
    const double n = static_cast<double>(trees_);
    if (area) f.treesPerHa = n / f.areaHa;
    if (crowns && cells_.valid > 0) f.canopyCover = static_cast<double>(cells_.crown) / static_cast<double>(cells_.valid);
    // Ground without trees has a basal area of zero, a true value, while the means over its trees
    // stay empty.
    if (diameters && area) f.basalArea = 0.0;
    if (trees_ == 0) return f;

    f.meanHeight = heightSum_ / n;
    f.maxHeight = static_cast<double>(highest_);
    if (crowns) f.meanCrownDiameter = diameterSum_ / n;
    if (kept_ > 0) {
        // Summed from the tallest down.
        std::vector<float> heights = tallest_;
        // The order within the heap depends on the order the trees came in, and adding doubles in
        // another order may change the last digits; sorting a copy removes that.
        std::sort(heights.begin(), heights.end(), std::greater<float>());
        double sum = 0.0;
        for (const float h : heights) sum += static_cast<double>(h);
        // Divided by the heights present, which are fewer than kept_ when there are not enough
        // trees.
        f.topHeight = sum / static_cast<double>(heights.size());
    }
    if (diameters) {
        if (measured_ > 0) {
            f.meanDbh = dbhSum_ / static_cast<double>(measured_);
            // Weighs thick trees more than the plain mean: diameters of 20 and 40 cm give the root
            // of 1000, about 31.6, against 30.
            f.quadraticMeanDbh = std::sqrt(squareSum_ / static_cast<double>(measured_));
        }
        if (area) f.basalArea = basalSum_ / f.areaHa;
    }
    return f;
}

Figures figuresOf(std::span<const TreeRecord> trees, const CellCounts& cells, double cellArea, bool crowns,
                  bool diameters)
{
    FigureSums sums(cells, cellArea);
    for (const TreeRecord& t : trees) sums.add(t);
    return sums.figures(crowns, diameters);
}

// Names and values (figureValues) match by position alone. writeInventory makes its fields and
// bands from this list and fills them from the other, so a figure must be added at the same place
// in both.
std::vector<std::string> figureNames(bool diameters)
{
    std::vector<std::string> names{"area_ha",    "trees",      "trees_per_ha",          "mean_height",
                                   "top_height", "max_height", "mean_crown_diameter_m", "canopy_cover"};
    if (diameters) names.insert(names.end(), {"basal_area_m2_ha", "mean_dbh_cm", "quadratic_mean_dbh_cm"});
    return names;
}

std::vector<std::optional<double>> figureValues(const Figures& f, bool diameters)
{
    std::vector<std::optional<double>> values{f.areaHa,     static_cast<double>(f.trees), f.treesPerHa,        f.meanHeight,
                                              f.topHeight,  f.maxHeight,                  f.meanCrownDiameter, f.canopyCover};
    if (diameters) values.insert(values.end(), {f.basalArea, f.meanDbh, f.quadraticMeanDbh});
    return values;
}

// Visits all trees by row and then column while holding only some tile rows in memory. A crown can
// spread over several tiles, each of which knows only its own part, so a tree is given once no
// later tile row can add cells to it. Without a crown method there is nothing to wait for, and the
// last call gives the rows one by one.
void forEachTree(const Plan& plan, const std::string& workdir, const TreeVisitor& visit)
{
    const std::string method = plan.options.flood() ? "flood" : plan.options.growing() ? "grow" : "";
    const std::int32_t rows = plan.tilesY, side = plan.options.tileSize;
    const auto lastRowOf = [&](std::int32_t r) { return std::min(plan.ny, (r + 1) * side); };
    // A crown whose top lies above settled[r] has no cell in a tile row below r.
    std::vector<std::int32_t> settled(static_cast<std::size_t>(rows), plan.ny);
    if (!method.empty()) {
        std::vector<std::int32_t> reach(static_cast<std::size_t>(rows), plan.ny);
        for (std::int32_t i = 0; i < plan.tileCount(); ++i) {
            std::int32_t& r = reach[static_cast<std::size_t>(i / plan.tilesX)];
            // Uses the buffer the tile really ran with, which may be larger than the planned one
            // when its core was redone. A top whose crown enters this tile lies within that
            // window.
            r = std::min(r, plan.windowAround(plan.tile(i).core, readTileMeta(plan, workdir, i).buffer).y0);
        }
        // Takes the minimum over all tile rows below, not just the next, since a deeper one may
        // have the larger buffer. With tiles of 512 and buffers of 200, row 1 looks up to 312 and
        // row 2 up to 824. So settled[0] = 312 releases nothing, and settled[1] = 824 releases
        // tile row 0, which ends at 512.
        for (std::int32_t r = rows - 2; r >= 0; --r)
            settled[static_cast<std::size_t>(r)] = std::min(settled[static_cast<std::size_t>(r) + 1], reach[static_cast<std::size_t>(r) + 1]);
    }
    // The tile rows read and not yet given, by their index: their trees in id
    // order and the cells of each one's crown so far.
    struct Held {
        std::vector<TreeRecord> trees;
        std::vector<std::int64_t> cells;
    };
    std::map<std::int32_t, Held> held;
    // Reads a tile row at its first use. References to the map's entries stay valid while other
    // rows are added.
    const auto read = [&](std::int32_t r) -> Held& {
        const auto found = held.find(r);
        if (found != held.end()) return found->second;
        Held& h = held[r];
        for (std::int32_t i = r * plan.tilesX; i < (r + 1) * plan.tilesX; ++i)
            for (const TileTop& t : readTileTops(plan, workdir, i)) h.trees.push_back(TreeRecord{t.column, t.row, t.height, 0.0, {}});
        // The tiles lie side by side, so their trees interleave row by row. The sort brings them
        // into id order, which the binary search for a crown's top needs too.
        std::sort(h.trees.begin(), h.trees.end(),
                  [](const TreeRecord& a, const TreeRecord& b) { return a.row != b.row ? a.row < b.row : a.column < b.column; });
        h.cells.assign(h.trees.size(), 0);
        return h;
    };
    // As the crown layers give the diameter.
    const double cellArea = plan.pixelSize() * plan.pixelSize();
    std::int32_t next = 0;  // the first tile row not given
    // Gives whole tile rows only, those that end at or above y, and frees them at once. The
    // diameter is computed here because the crown's cell count is complete only now.
    const auto giveAbove = [&](std::int32_t y) {
        for (; next < rows && lastRowOf(next) <= y; ++next) {
            Held& h = read(next);
            for (std::size_t k = 0; k < h.trees.size(); ++k) {
                TreeRecord& t = h.trees[k];
                if (!method.empty()) {
                    t.crownDiameter = crownDiameterM(static_cast<double>(h.cells[k]) * cellArea);
                    if (plan.options.dbhModel) {
                        const double dbh = dbhCm(*plan.options.dbhModel, static_cast<double>(t.height), t.crownDiameter);
                        // A model without a result leaves the diameter empty rather than passing
                        // NaN into the sums.
                        if (!std::isnan(dbh)) t.dbh = dbh;
                    }
                }
                visit(t);
            }
            held.erase(next);
        }
    };
    if (!method.empty())
        for (std::int32_t r = 0; r < rows; ++r) {
            for (std::int32_t i = r * plan.tilesX; i < (r + 1) * plan.tilesX; ++i)
                for (const CrownPart& part : readCrownParts(plan, workdir, i, method)) {
                    const std::int32_t topRow = part.row / side;
                    // The tree would already have been given with too few cells, so the run stops
                    // instead of dropping these.
                    if (topRow < next)
                        throw Failure::inFile(workdir, "the tiles disagree on the crowns (a crown reaches beyond its top's "
                                                       "buffer); run them again");
                    Held& h = read(topRow);
                    const auto at = std::lower_bound(h.trees.begin(), h.trees.end(), part, [](const TreeRecord& t, const CrownPart& p) {
                        return t.row != p.row ? t.row < p.row : t.column < p.column;
                    });
                    // lower_bound finds the first tree not before the top, which may be another
                    // tree; only an exact match may receive the cells.
                    if (at == h.trees.end() || at->row != part.row || at->column != part.column)
                        throw Failure::inFile(workdir, "the tiles disagree on the tops (a crown's top is no tile's top); run them again");
                    h.cells[static_cast<std::size_t>(at - h.trees.begin())] += part.cells;
                }
            giveAbove(r + 1 < rows ? settled[static_cast<std::size_t>(r)] : plan.ny);
        }
    giveAbove(plan.ny);
}

// Needs the summary of each tile, and throws when one is absent or does not fit the plan. The
// returned counts stay empty when neither stands nor a grid were asked for.
nlohmann::ordered_json writeInventory(GDALDataset& gpkg, const std::string& gpkgPath, const std::string& gridPath,
                                      const Plan& plan, const std::string& workdir, const OGRSpatialReference* srs,
                                      const TreeStream& trees, bool diameters)
{
    const InventoryPlan& v = plan.inventory;
    nlohmann::ordered_json counts = nlohmann::ordered_json::object();
    if (!v.summaries()) return counts;
    const Zones zones(plan);
    const double cellArea = plan.pixelSize() * plan.pixelSize();
    const bool crowns = plan.options.flood() || plan.options.growing();
    const std::vector<std::string> names = figureNames(diameters);

    // The tiles' counts, summed in tile order (integers: any order gives the same).
    const std::int32_t k = v.gridCells;
    // Division rounded up: 1000 columns with k = 300 give 999 / 300 + 1 = 4 grid columns, the last
    // of them covering 100.
    const std::int32_t gw = k > 0 ? (plan.nx - 1) / k + 1 : 0, gh = k > 0 ? (plan.ny - 1) / k + 1 : 0;
    std::vector<CellCounts> standCells(zones.stands.size()), gridCells(static_cast<std::size_t>(gw) * static_cast<std::size_t>(gh));
    for (std::int32_t i = 0; i < plan.tileCount(); ++i) {
        const TileSummary s = readTileSummary(plan, workdir, i);
        for (std::size_t j = 0; j < s.stands.size(); ++j) {
            standCells[j].valid += s.stands[j].valid;
            standCells[j].crown += s.stands[j].crown;
        }
        for (std::int32_t y = s.gridCells.y0; y < s.gridCells.y1; ++y)
            for (std::int32_t x = s.gridCells.x0; x < s.gridCells.x1; ++x) {
                const CellCounts& c = s.grid[static_cast<std::size_t>(y - s.gridCells.y0) * static_cast<std::size_t>(s.gridCells.width()) +
                                             static_cast<std::size_t>(x - s.gridCells.x0)];
                CellCounts& into = gridCells[static_cast<std::size_t>(y) * static_cast<std::size_t>(gw) + static_cast<std::size_t>(x)];
                into.valid += c.valid;
                into.crown += c.crown;
            }
    }

    // The trees once, in id order. A stand is summed while the rows of the
    // trees are within its extent, a grid cell while they are in its row of
    // grid cells; each in id order.
    std::vector<Figures> standFigures(zones.stands.size());
    std::vector<std::size_t> byFirstRow(zones.stands.size());
    std::iota(byFirstRow.begin(), byFirstRow.end(), std::size_t{0});
    // Sorted by first row, so one index moving forward finds the stands that begin; equal rows
    // keep the order of the file.
    std::stable_sort(byFirstRow.begin(), byFirstRow.end(), [&](std::size_t a, std::size_t b) {
        return zones.stands[a].extent().y0 < zones.stands[b].extent().y0;
    });
    std::size_t opened = 0;
    std::vector<std::pair<std::size_t, FigureSums>> open;
    // Opens the stands that begin at or above the row, then closes those that end before it. A
    // stand that lies wholly between two rows with trees is opened and closed in one call, and so
    // still gets its area and a count of zero trees. Results go to the stand's own index, not to
    // its place in the sorted order.
    const auto reachStands = [&](std::int32_t row) {
        for (; opened < byFirstRow.size() && zones.stands[byFirstRow[opened]].extent().y0 <= row; ++opened)
            open.emplace_back(byFirstRow[opened], FigureSums(standCells[byFirstRow[opened]], cellArea));
        std::erase_if(open, [&](const std::pair<std::size_t, FigureSums>& s) {
            if (zones.stands[s.first].extent().y1 > row) return false;
            standFigures[s.first] = s.second.figures(crowns, diameters);
            return true;
        });
    };
    // The figures of each finished row of grid cells, band after band, wait
    // in a temporary file: grid.tif is written band after band.
    const std::size_t bands = names.size();
    ScratchFile finishedRows(gridPath);
    // One grid row for all bands, band after band: with 4 columns, band 2 of column 1 is at 2 * 4
    // + 1 = 9.
    std::vector<double> rowValues(static_cast<std::size_t>(gw) * bands);
    std::int64_t withData = 0;
    std::int32_t gridRow = 0;       // of the sums in rowSums
    std::vector<FigureSums> rowSums;
    const auto startGridRow = [&] {
        rowSums.clear();
        for (std::int32_t x = 0; x < gw; ++x)
            rowSums.emplace_back(gridCells[static_cast<std::size_t>(gridRow) * static_cast<std::size_t>(gw) + static_cast<std::size_t>(x)], cellArea);
    };
    // Writes the current row to the scratch file and starts the next, if there is one. What is not
    // filled in stays NO_DATA, for a whole grid cell or for a single missing figure.
    const auto finishGridRow = [&] {
        std::fill(rowValues.begin(), rowValues.end(), NO_DATA);
        for (std::int32_t x = 0; x < gw; ++x) {
            const std::size_t c = static_cast<std::size_t>(gridRow) * static_cast<std::size_t>(gw) + static_cast<std::size_t>(x);
            if (gridCells[c].valid == 0) continue;
            ++withData;
            const std::vector<std::optional<double>> figures = figureValues(rowSums[static_cast<std::size_t>(x)].figures(crowns, diameters), diameters);
            for (std::size_t b = 0; b < bands; ++b)
                if (figures[b]) rowValues[b * static_cast<std::size_t>(gw) + static_cast<std::size_t>(x)] = *figures[b];
        }
        finishedRows.append(rowValues.data(), rowValues.size() * sizeof(double));
        if (++gridRow < gh) startGridRow();
    };
    if (k > 0 && gh > 0) startGridRow();
    std::int32_t lastRow = -1, lastColumn = 0;
    trees([&](const TreeRecord& t) {
        // The order is strict, so a tree given twice fails as well. Stands already closed and grid
        // rows already written could not take a late tree, and the column check keeps the index
        // into rowSums in range.
        if (t.row < lastRow || (t.row == lastRow && t.column <= lastColumn) || t.row >= plan.ny || t.column < 0 || t.column >= plan.nx)
            throw Failure::inFile(workdir, "the trees do not come in the order of their ids; run the tiles again");
        if (t.row != lastRow) reachStands(t.row);
        lastRow = t.row;
        lastColumn = t.column;
        for (auto& [j, sums] : open)
            if (zones.stands[j].holds(t.column, t.row)) sums.add(t);
        // Rows of grid cells without trees are finished on the way, so the scratch file has no
        // gaps and its offsets can be computed.
        if (k > 0) {
            while (t.row / k > gridRow) finishGridRow();
            rowSums[static_cast<std::size_t>(t.column / k)].add(t);
        }
    });
    // A row beyond every extent closes the stands still open and opens and closes those below the
    // last tree; the loop after it does the same for the grid.
    reachStands(std::numeric_limits<std::int32_t>::max());
    while (gridRow < gh) finishGridRow();

    if (v.stands) {
        OGRLayer* layer = gpkg.CreateLayer("stands", const_cast<OGRSpatialReference*>(srs), wkbMultiPolygon, nullptr);
        if (!layer) failWriting(gpkgPath);
        addField(*layer, "stand_id", v.textIds ? OFTString : OFTInteger64, gpkgPath);
        for (const std::string& name : names) addField(*layer, name.c_str(), name == "trees" ? OFTInteger64 : OFTReal, gpkgPath);
        gpkg.StartTransaction();
        // One feature object is used for all stands. Each pass sets every field, to null where
        // there is no value, or the figure of the stand before would remain.
        OGRFeature f(layer->GetLayerDefn());
        for (std::size_t j = 0; j < zones.stands.size(); ++j) {
            const Figures& figures = standFigures[j];
            const StandShape& shape = v.standShapes[j];
            f.SetFID(static_cast<GIntBig>(j) + 1);
            if (shape.id.is_null())
                f.SetFieldNull(0);
            else if (shape.id.is_string())
                f.SetField(0, shape.id.get<std::string>().c_str());
            else
                f.SetField(0, static_cast<GIntBig>(shape.id.get<std::int64_t>()));
            const std::vector<std::optional<double>> values = figureValues(figures, diameters);
            for (std::size_t m = 0; m < values.size(); ++m) {
                const int field = static_cast<int>(m) + 1;
                if (!values[m])
                    f.SetFieldNull(field);
                else if (names[m] == "trees")
                    f.SetField(field, static_cast<GIntBig>(figures.trees));
                else
                    f.SetField(field, *values[m]);
            }
            // The layer takes multipolygons only, so a single polygon is wrapped. Ownership passes
            // from the unique_ptr through forceToMultiPolygon to the feature.
            f.SetGeometryDirectly(OGRGeometryFactory::forceToMultiPolygon(geometryOf(shape.wkb).release()));
            if (layer->CreateFeature(&f) != OGRERR_NONE) failWriting(gpkgPath);
        }
        if (gpkg.CommitTransaction() != OGRERR_NONE) failWriting(gpkgPath);
        counts["stands"] = zones.stands.size();
    }

    if (k > 0) {
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
        const char* options[] = {"COMPRESS=DEFLATE", "INTERLEAVE=BAND", "BIGTIFF=IF_SAFER", nullptr};
        GDALDatasetUniquePtr ds(driver->Create(gridPath.c_str(), gw, gh, static_cast<int>(bands), GDT_Float64,
                                               const_cast<char**>(options)));
        if (!ds) failWriting(gridPath);
        const auto& g = plan.geotransform;
        // The corner stays and the cell grows by k, so the last column and row may reach beyond
        // the raster's edge.
        double grid[6] = {g[0], g[1] * k, 0.0, g[3], 0.0, g[5] * k};
        ds->SetGeoTransform(grid);
        if (srs) ds->SetSpatialRef(srs);
        for (std::size_t b = 0; b < bands; ++b) {
            GDALRasterBand* band = ds->GetRasterBand(static_cast<int>(b) + 1);
            band->SetDescription(names[b].c_str());
            band->SetNoDataValue(NO_DATA);
        }
        // Each band a row of blocks at a time, written out as it is filled.
        const std::size_t rowBytes = static_cast<std::size_t>(gw) * sizeof(double);
        std::vector<double> strip;
        for (std::size_t b = 0; b < bands; ++b) {
            GDALRasterBand* band = ds->GetRasterBand(static_cast<int>(b) + 1);
            int blockWidth = 0, blockHeight = 0;
            band->GetBlockSize(&blockWidth, &blockHeight);
            // One row of blocks at a time, so memory holds a strip of one band and not the whole
            // raster; the last strip may be shorter.
            for (std::int32_t y0 = 0; y0 < gh; y0 += blockHeight) {
                const std::int32_t y1 = std::min(gh, y0 + blockHeight);
                strip.resize(static_cast<std::size_t>(gw) * static_cast<std::size_t>(y1 - y0));
                // The scratch file is ordered by grid row and then band. With 4 columns and 8
                // bands, row 2 of band 3 starts at (2 * 8 + 3) * 32 = 608 bytes.
                for (std::int32_t y = y0; y < y1; ++y)
                    finishedRows.read((static_cast<std::uint64_t>(y) * bands + b) * rowBytes, strip.data() + static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(gw), rowBytes);
                if (band->RasterIO(GF_Write, 0, y0, gw, y1 - y0, strip.data(), gw, y1 - y0, GDT_Float64, 0, 0) != CE_None)
                    failWriting(gridPath);
                // Flushing right away keeps the blocks from gathering in GDAL's cache and reports
                // a failed write where it happens.
                for (std::int32_t bx = 0; bx * blockWidth < gw; ++bx)
                    if (band->FlushBlock(bx, y0 / blockHeight) != CE_None) failWriting(gridPath);
            }
        }
        closeWritten(ds, gridPath);
        counts["grid_cells"] = static_cast<std::int64_t>(gridCells.size());
        counts["grid_cells_with_data"] = withData;
    }
    return counts;
}

}  // namespace forest::crownmap
