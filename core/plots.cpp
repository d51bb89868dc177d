#include "core/plots.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "core/failure.h"
#include "core/message_text.h"

namespace forest::match {

namespace {

std::string lastError()
{
    const char* message = CPLGetLastErrorMsg();
    return message && *message ? message : "GDAL gives no reason";
}

void addPolygon(Plot& plot, const OGRPolygon& polygon)
{
    const auto addRing = [&plot](const OGRLinearRing* ring) {
        if (!ring || ring->getNumPoints() < 3) return;
        std::vector<std::array<double, 2>> points;
        for (int i = 0; i < ring->getNumPoints(); ++i) points.push_back({ring->getX(i), ring->getY(i)});
        plot.rings.push_back(std::move(points));
    };
    addRing(polygon.getExteriorRing());
    for (int i = 0; i < polygon.getNumInteriorRings(); ++i) addRing(polygon.getInteriorRing(i));
}


std::string wktOf(const OGRSpatialReference* srs)
{
    std::string text;
    char* wkt = nullptr;
    if (srs && srs->exportToWkt(&wkt) == OGRERR_NONE && wkt) text = wkt;
    CPLFree(wkt);
    return text;
}

}  // namespace

Plot plotOf(const std::string& name, const OGRGeometry* geometry)
{
    Plot plot;
    plot.name = name;
    if (geometry) {
        const OGRwkbGeometryType type = wkbFlatten(geometry->getGeometryType());
        if (type == wkbPolygon) addPolygon(plot, *geometry->toPolygon());
        if (type == wkbMultiPolygon)
            for (const OGRPolygon* p : *geometry->toMultiPolygon()) addPolygon(plot, *p);
        OGREnvelope e;
        geometry->getEnvelope(&e);
        plot.minX = e.MinX, plot.minY = e.MinY, plot.maxX = e.MaxX, plot.maxY = e.MaxY;
    }
    return plot;
}

bool Plot::contains(double x, double y) const
{
    bool inside = false;
    for (const auto& ring : rings) {
        for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
            const auto& a = ring[i];
            const auto& b = ring[j];
            if ((a[1] > y) != (b[1] > y) && x < (b[0] - a[0]) * (y - a[1]) / (b[1] - a[1]) + a[0]) inside = !inside;
        }
    }
    return inside;
}

TreeFile coordinateSystemOf(const std::string& path, const std::string& wkt)
{
    TreeFile file;
    file.path = path;
    if (wkt.empty()) return file;
    OGRSpatialReference srs;
    if (srs.SetFromUserInput(wkt.c_str()) != OGRERR_NONE) return file;
    file.coordinateSystem = wktOf(&srs);
    file.coordinateSystemName = srs.GetName() ? srs.GetName() : "an unnamed coordinate system";
    return file;
}

std::vector<Plot> readPlots(const std::string& path, const TreeFile& system, const std::string& nameField)
{
    static std::once_flag registered;
    std::call_once(registered, [] { GDALAllRegister(); });
    const GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    if (!ds) throw Failure::inFile(path, "cannot be read as polygons: " + lastError());
    OGRLayer* layer = nullptr;
    for (OGRLayer* l : ds->GetLayers()) {
        const OGRwkbGeometryType t = wkbFlatten(l->GetGeomType());
        if (t == wkbPolygon || t == wkbMultiPolygon || t == wkbUnknown) {
            layer = l;
            break;
        }
    }
    if (!layer) throw Failure::inFile(path, "holds no layer of polygons");
    requireSameCoordinateSystem(coordinateSystemOf(path, wktOf(layer->GetSpatialRef())), system);
    const int nameIndex = nameField.empty() ? -1 : layer->GetLayerDefn()->GetFieldIndex(nameField.c_str());
    if (!nameField.empty() && nameIndex < 0)
        throw Failure::inFile(path, "layer " + quoteForMessage(layer->GetName()) + " has no field " + quoteForMessage(nameField) +
                                        " to name the plots");
    std::vector<Plot> plots;
    for (auto& feature : *layer) {
        const std::string number = "plot " + std::to_string(plots.size() + 1);
        const bool named = nameIndex >= 0 && feature->IsFieldSetAndNotNull(nameIndex);
        Plot plot = plotOf(named ? feature->GetFieldAsString(nameIndex) : number, feature->GetGeometryRef());
        if (plot.rings.empty())
            throw Failure::inFile(path, number + " (feature " + std::to_string(feature->GetFID()) + ") is no polygon");
        plots.push_back(std::move(plot));
    }
    if (plots.empty()) throw Failure::inFile(path, "holds no plot");
    return plots;
}

Plot hullOf(const std::vector<Tree>& trees, double widening)
{
    OGRMultiPoint points;
    for (const Tree& t : trees) points.addGeometry(std::make_unique<OGRPoint>(t.x, t.y).get());
    const std::unique_ptr<OGRGeometry> hull(points.ConvexHull());
    const std::unique_ptr<OGRGeometry> area(hull ? hull->Buffer(widening) : nullptr);
    if (!area) throw Failure("the reference trees' area cannot be drawn: " + lastError());
    const OGRwkbGeometryType type = wkbFlatten(area->getGeometryType());
    if (area->IsEmpty() || (type != wkbPolygon && type != wkbMultiPolygon)) {
        char text[160];
        std::snprintf(text, sizeof text, "the reference trees' area (their convex hull widened by --max-distance, %g m) covers no ground",
                      widening);
        throw Failure(std::string(text) + ": give --plots, or a --max-distance above 0");
    }
    return plotOf("reference area", area.get());
}

std::vector<Tree> treesIn(const Plot& plot, const std::vector<Tree>& trees, std::vector<std::size_t>* rows)
{
    std::vector<Tree> inside;
    for (std::size_t i = 0; i < trees.size(); ++i)
        if (plot.contains(trees[i].x, trees[i].y)) {
            inside.push_back(trees[i]);
            if (rows) rows->push_back(i);
        }
    return inside;
}

std::vector<Score> scoreInPlots(const std::vector<Tree>& reference, const std::vector<Tree>& detected,
                                const std::vector<Plot>& plots, const ScoreOptions& options, const std::string& file)
{
    std::vector<Score> scores(1);
    scores[0].file = file;
    scores[0].plot = "all plots";
    for (const Plot& plot : plots) {
        Score s = scoreTrees(treesIn(plot, reference), treesIn(plot, detected), options);
        s.file = file;
        s.plot = plot.name;
        // Pooled in plot order.
        addTally(scores[0].all, s.all);
        for (const auto& [k, tally] : s.byClass) addTally(scores[0].byClass[k], tally);
        scores.push_back(std::move(s));
    }
    return scores;
}

std::vector<MatchedPair> matchInPlots(const std::vector<Tree>& reference, const std::vector<Tree>& detected,
                                      const std::vector<Plot>& plots, const MatchLimits& limits,
                                      std::vector<char>& referenceIn, std::vector<char>& detectedIn)
{
    referenceIn.assign(reference.size(), 0);
    detectedIn.assign(detected.size(), 0);
    std::vector<MatchedPair> pairs;
    for (const Plot& plot : plots) {
        std::vector<std::size_t> referenceRows, detectedRows;
        const std::vector<Tree> r = treesIn(plot, reference, &referenceRows), d = treesIn(plot, detected, &detectedRows);
        for (const std::size_t i : referenceRows) referenceIn[i] = 1;
        for (const std::size_t j : detectedRows) detectedIn[j] = 1;
        for (const MatchedPair& p : matchTrees(r, d, limits))
            pairs.push_back(MatchedPair{static_cast<std::int32_t>(referenceRows[static_cast<std::size_t>(p.reference)]),
                                        static_cast<std::int32_t>(detectedRows[static_cast<std::size_t>(p.detected)])});
    }
    return pairs;
}

}  // namespace forest::match
