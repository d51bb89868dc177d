#include "crownmap/plan/zones.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <cpl_string.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "core/failure.h"
#include "core/textio.h"
#include "crownmap/plan/plan.h"
#include "crownmap/plan/polygon_file.h"
#include "crownmap/support/gdal_support.h"

namespace forest::crownmap {

namespace {

constexpr std::int32_t FAR = 1 << 30;  // a cell beyond any raster

std::int32_t clampedCell(double v)
{
    return static_cast<std::int32_t>(std::clamp(v, -static_cast<double>(FAR), static_cast<double>(FAR)));
}

std::string hexOf(const OGRGeometry& g)
{
    std::vector<GByte> bytes(static_cast<std::size_t>(g.WkbSize()));
    g.exportToWkb(wkbNDR, bytes.data(), wkbVariantIso);
    char* hex = CPLBinaryToHex(static_cast<int>(bytes.size()), bytes.data());
    std::string text(hex);
    CPLFree(hex);
    return text;
}

std::string formatted(double v) { return formatGeneral(v, '.'); }

struct ZoneFile {
    std::vector<StandShape> shapes;
    bool textIds = false;
};

// The polygons of one layer of an OGR file in the raster's coordinate system;
// features wholly outside the raster are left out with a warning.
ZoneFile readZoneFile(const PolygonSource& source, Plan& plan)
{
    PolygonFile read = readPolygonFile(source, plan.srsWkt, plan.warnings);
    const auto& g = plan.geotransform;
    OGREnvelope raster;
    raster.MinX = g[0];
    raster.MaxX = g[0] + plan.nx * g[1];
    raster.MaxY = g[3];
    raster.MinY = g[3] + plan.ny * g[5];
    ZoneFile file;
    file.textIds = read.textIds;
    std::int64_t outside = 0;
    for (PolygonFeature& f : read.features) {
        OGREnvelope e;
        f.geometry->getEnvelope(&e);
        if (!(e.MaxX > raster.MinX && e.MinX < raster.MaxX && e.MaxY > raster.MinY && e.MinY < raster.MaxY)) {
            ++outside;
            continue;
        }
        file.shapes.push_back(StandShape{std::move(f.id), hexOf(*f.geometry)});
    }
    const std::string& what = source.what;
    if (file.shapes.empty())
        plan.warnings.push_back(Failure::inFile(source.path, "no " + what + " overlaps the raster: the summaries are empty").what());
    else if (outside > 0)
        plan.warnings.push_back(Failure::inFile(source.path, std::to_string(outside) + " of " + std::to_string(read.features.size()) +
                                                                 " " + what + " polygons lie wholly outside the raster and are left out")
                                    .what());
    return file;
}

}  // namespace

OGRGeometryUniquePtr geometryOf(const std::string& hex)
{
    int size = 0;
    GByte* bytes = CPLHexToBinary(hex.c_str(), &size);
    OGRGeometry* g = nullptr;
    const OGRErr read = OGRGeometryFactory::createFromWkb(bytes, nullptr, &g, static_cast<std::size_t>(std::max(0, size)));
    CPLFree(bytes);
    OGRGeometryUniquePtr geometry(g);
    if (read != OGRERR_NONE || !geometry) throw Failure("the plan's inventory holds a polygon that cannot be read");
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
    extent_ = Rect{clampedCell(std::floor(minX) - 1), clampedCell(std::floor(minY) - 1), clampedCell(std::ceil(maxX) + 1),
                   clampedCell(std::ceil(maxY) + 1)};
}

void Zone::crossings(std::int32_t row, std::vector<double>& xs) const
{
    xs.clear();
    if (row < extent_.y0 || row >= extent_.y1) return;
    const double y = row + 0.5;
    for (const Edge& e : edges_)
        if (e.yLow <= y && y < e.yHigh) xs.push_back(e.xLow + (y - e.yLow) * (e.xHigh - e.xLow) / (e.yHigh - e.yLow));
    std::sort(xs.begin(), xs.end());
}

bool Zone::holds(std::int32_t column, std::int32_t row) const
{
    if (!extent_.contains(column, row)) return false;
    thread_local std::vector<double> xs;
    crossings(row, xs);
    const double x = column + 0.5;
    std::size_t left = 0;
    for (const double c : xs) left += c <= x ? 1 : 0;
    return left % 2 == 1;
}

nlohmann::ordered_json toJson(const InventoryPlan& v)
{
    nlohmann::ordered_json stands = nlohmann::ordered_json::array();
    for (const StandShape& s : v.standShapes) stands.push_back({{"id", s.id}, {"wkb", s.wkb}});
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
            if (!v.standShapes.back().id.is_null() && !v.standShapes.back().id.is_number_integer() &&
                !v.standShapes.back().id.is_string())
                throw Failure("a stand's id is neither a whole number nor a text");
        }
    v.textIds = j.at("text_ids").get<bool>();
    v.area = !j.at("area").is_null();
    if (v.area) v.areaShapes = j.at("area").get<std::vector<std::string>>();
    v.gridCells = static_cast<std::int32_t>(integerFromJson(j.at("grid_cells"), "grid_cells", 0, FAR));
    for (const StandShape& s : v.standShapes) geometryOf(s.wkb);
    for (const std::string& a : v.areaShapes) geometryOf(a);
    return v;
}

void planInventory(Plan& plan, const Options& options)
{
    InventoryPlan& v = plan.inventory;
    if (options.grid > 0.0) {
        const double side = plan.pixelSize();
        if (options.grid < side)
            throw Failure("--grid " + formatted(options.grid) + " m is smaller than one cell of the raster (" +
                          formatted(side) + " m)");
        const double cells = std::nearbyint(options.grid / side);
        if (cells > FAR) throw Failure("--grid " + formatted(options.grid) + " m is larger than a grid can be");
        v.gridCells = static_cast<std::int32_t>(cells);
        if (std::fabs(cells * side - options.grid) > 1e-9 * options.grid)
            plan.warnings.push_back("--grid " + formatted(options.grid) + " m is not a whole number of cells of " +
                                    formatted(side) + " m: the grid cells are " + std::to_string(v.gridCells) +
                                    " cells, " + formatted(cells * side) + " m");
    }
    if (!options.stands.empty()) {
        ZoneFile file = readZoneFile(PolygonSource{options.stands, options.standLayer, options.standId, "stand"}, plan);
        v.stands = true;
        v.textIds = file.textIds;
        v.standShapes = std::move(file.shapes);
    }
    if (!options.area.empty()) {
        ZoneFile file = readZoneFile(PolygonSource{options.area, "", "", "area"}, plan);
        v.area = true;
        for (StandShape& s : file.shapes) v.areaShapes.push_back(std::move(s.wkb));
    }
}

Zones::Zones(const Plan& plan)
{
    for (const StandShape& s : plan.inventory.standShapes) stands.emplace_back(*geometryOf(s.wkb), plan.geotransform);
    for (const std::string& a : plan.inventory.areaShapes) area.emplace_back(*geometryOf(a), plan.geotransform);
    // An area given and no polygon of it on the raster: nothing is in it.
    areaGiven = plan.inventory.area;
}

bool Zones::inArea(std::int32_t column, std::int32_t row) const
{
    return !areaGiven || std::any_of(area.begin(), area.end(), [&](const Zone& z) { return z.holds(column, row); });
}

bool Zones::reaches(const Rect& w) const
{
    if (!areaGiven) return true;
    return std::any_of(area.begin(), area.end(), [&](const Zone& z) {
        const Rect& e = z.extent();
        return e.x0 < w.x1 && w.x0 < e.x1 && e.y0 < w.y1 && w.y0 < e.y1;
    });
}

}  // namespace forest::crownmap
