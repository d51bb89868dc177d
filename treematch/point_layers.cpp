#include "treematch/point_layers.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <mutex>

#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>
#include <unistd.h>

#include "core/failure.h"

namespace forest::match {

namespace {

[[noreturn]] void failWriting(const std::string& path)
{
    const char* message = CPLGetLastErrorMsg();
    throw Failure::inFile(path, std::string("cannot be written: ") + (message && *message ? message : "GDAL gives no reason"));
}

// A tree of a layer: a top (its id, its raw canopy height) or a reference
// tree (its row in its file, its id there), or a pair of both.
struct Point {
    const Tree* top = nullptr;
    std::int64_t topId = 0;
    const Tree* reference = nullptr;
    std::int64_t referenceRow = 0;  // from 1
    const std::string* referenceId = nullptr;
};

// The tops' ids: their file's whole-number field "id" (crownmap's), else
// their rows from 1 (a maxima file's tops are numbered so).
std::vector<std::int64_t> topIds(const TreeFile& detected)
{
    std::vector<std::int64_t> ids(detected.trees.size());
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i) + 1;
    if (detected.ids.size() != ids.size()) return ids;
    std::vector<std::int64_t> given(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string& text = detected.ids[i];
        const auto r = std::from_chars(text.data(), text.data() + text.size(), given[i]);
        if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return ids;
    }
    return given;
}

void addField(OGRLayer& layer, const std::string& path, const char* name, OGRFieldType type)
{
    OGRFieldDefn definition(name, type);
    if (layer.CreateField(&definition) != OGRERR_NONE) failWriting(path);
}

// A layer of points at the tops (or the reference trees, of a layer without
// tops), with the fields of what they hold.
void addLayer(GDALDataset& file, const std::string& path, const char* name, OGRSpatialReference* system,
              const std::vector<Point>& points, bool tops, bool references, bool referenceIds)
{
    OGRLayer* layer = file.CreateLayer(name, system, wkbPoint, nullptr);
    if (!layer) failWriting(path);
    if (tops) {
        addField(*layer, path, "top_id", OFTInteger64);
        addField(*layer, path, "chm_height", OFTReal);
    }
    if (references) {
        addField(*layer, path, "reference_row", OFTInteger64);
        if (referenceIds) addField(*layer, path, "reference_id", OFTString);
        addField(*layer, path, "reference_height", OFTReal);
    }
    if (tops && references) {
        addField(*layer, path, "height_difference_m", OFTReal);
        addField(*layer, path, "distance_m", OFTReal);
    }
    if (layer->StartTransaction() != OGRERR_NONE) failWriting(path);
    for (const Point& p : points) {
        OGRFeature feature(layer->GetLayerDefn());
        const Tree& at = p.top ? *p.top : *p.reference;
        OGRPoint point(at.x, at.y);
        feature.SetGeometry(&point);
        if (p.top) {
            feature.SetField("top_id", static_cast<GIntBig>(p.topId));
            feature.SetField("chm_height", p.top->height);
        }
        if (p.reference) {
            feature.SetField("reference_row", static_cast<GIntBig>(p.referenceRow));
            if (p.referenceId) feature.SetField("reference_id", p.referenceId->c_str());
            feature.SetField("reference_height", p.reference->height);
        }
        if (p.top && p.reference) {
            feature.SetField("height_difference_m", p.top->height - p.reference->height);
            feature.SetField("distance_m", std::hypot(p.top->x - p.reference->x, p.top->y - p.reference->y));
        }
        if (layer->CreateFeature(&feature) != OGRERR_NONE) failWriting(path);
    }
    if (layer->CommitTransaction() != OGRERR_NONE) failWriting(path);
}

}  // namespace

void writePointLayers(const std::string& path, const TreeFile& reference, const TreeFile& detected,
                      const std::vector<MatchedPair>& pairs, const std::vector<char>& referenceIn,
                      const std::vector<char>& detectedIn)
{
    static std::once_flag registered;
    std::call_once(registered, [] { GDALAllRegister(); });
    const std::vector<std::int64_t> ids = topIds(detected);
    const bool referenceIds = reference.ids.size() == reference.trees.size() && !reference.ids.empty();
    const auto topPoint = [&](std::size_t j, Point p) {
        p.top = &detected.trees[j];
        p.topId = ids[j];
        return p;
    };
    const auto referencePoint = [&](std::size_t i) {
        return Point{nullptr, 0, &reference.trees[i], static_cast<std::int64_t>(i) + 1, referenceIds ? &reference.ids[i] : nullptr};
    };
    std::vector<Point> matched, missed, falsePositives;
    std::vector<char> referencePaired(reference.trees.size(), 0), detectedPaired(detected.trees.size(), 0);
    for (const MatchedPair& pair : pairs) {
        const auto i = static_cast<std::size_t>(pair.reference), j = static_cast<std::size_t>(pair.detected);
        referencePaired[i] = 1;
        detectedPaired[j] = 1;
        matched.push_back(topPoint(j, referencePoint(i)));
    }
    // Only the trees the scores count: those in a plot, where plots are given.
    for (std::size_t i = 0; i < reference.trees.size(); ++i)
        if (!referencePaired[i] && (referenceIn.empty() || referenceIn[i])) missed.push_back(referencePoint(i));
    for (std::size_t j = 0; j < detected.trees.size(); ++j)
        if (!detectedPaired[j] && (detectedIn.empty() || detectedIn[j])) falsePositives.push_back(topPoint(j, Point{}));

    OGRSpatialReference system;
    const std::string& wkt = detected.coordinateSystem.empty() ? reference.coordinateSystem : detected.coordinateSystem;
    const bool hasSystem = !wkt.empty() && system.importFromWkt(wkt.c_str()) == OGRERR_NONE;
    if (hasSystem) system.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);

    // Written under a name of this process's own, then renamed into place.
    const std::string partial = path + ".partial-" + std::to_string(getpid());
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    CPLPushErrorHandler(CPLQuietErrorHandler);
    try {
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
        GDALDatasetUniquePtr file(driver ? driver->Create(partial.c_str(), 0, 0, 0, GDT_Unknown, nullptr) : nullptr);
        if (!file) failWriting(path);
        OGRSpatialReference* layerSystem = hasSystem ? &system : nullptr;
        addLayer(*file, path, "matched", layerSystem, matched, true, true, referenceIds);
        addLayer(*file, path, "missed", layerSystem, missed, false, true, referenceIds);
        addLayer(*file, path, "false", layerSystem, falsePositives, true, false, false);
        CPLErrorReset();
        GDALClose(GDALDataset::ToHandle(file.release()));
        if (CPLGetLastErrorType() >= CE_Failure) failWriting(path);
        std::filesystem::rename(partial, path);
    } catch (...) {
        CPLPopErrorHandler();
        std::filesystem::remove(partial, ignored);
        throw;
    }
    CPLPopErrorHandler();
}

}  // namespace forest::match
