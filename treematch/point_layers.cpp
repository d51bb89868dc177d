#include "treematch/point_layers.h"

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

struct Point {
    const Tree* tree;
    const Tree* reference;  // the paired reference tree of a match
};

// A layer of points; with `paired` the reference tree's height and the distance too.
void addLayer(GDALDataset& file, const std::string& path, const char* name, OGRSpatialReference* system,
              const std::vector<Point>& points, bool paired)
{
    OGRLayer* layer = file.CreateLayer(name, system, wkbPoint, nullptr);
    if (!layer) failWriting(path);
    for (const char* field : {"height", "reference_height", "distance_m"}) {
        if (!paired && field != std::string("height")) break;
        OGRFieldDefn definition(field, OFTReal);
        if (layer->CreateField(&definition) != OGRERR_NONE) failWriting(path);
    }
    if (layer->StartTransaction() != OGRERR_NONE) failWriting(path);
    for (const Point& p : points) {
        OGRFeature feature(layer->GetLayerDefn());
        OGRPoint point(p.tree->x, p.tree->y);
        feature.SetGeometry(&point);
        feature.SetField(0, p.tree->height);
        if (p.reference) {
            feature.SetField(1, p.reference->height);
            feature.SetField(2, std::hypot(p.tree->x - p.reference->x, p.tree->y - p.reference->y));
        }
        if (layer->CreateFeature(&feature) != OGRERR_NONE) failWriting(path);
    }
    if (layer->CommitTransaction() != OGRERR_NONE) failWriting(path);
}

}  // namespace

void writePointLayers(const std::string& path, const TreeFile& reference, const TreeFile& detected,
                      const std::vector<MatchedPair>& pairs)
{
    static std::once_flag registered;
    std::call_once(registered, [] { GDALAllRegister(); });
    std::vector<Point> matched, missed, falsePositives;
    std::vector<char> referencePaired(reference.trees.size(), 0), detectedPaired(detected.trees.size(), 0);
    for (const MatchedPair& pair : pairs) {
        referencePaired[static_cast<std::size_t>(pair.reference)] = 1;
        detectedPaired[static_cast<std::size_t>(pair.detected)] = 1;
        matched.push_back({&detected.trees[static_cast<std::size_t>(pair.detected)],
                           &reference.trees[static_cast<std::size_t>(pair.reference)]});
    }
    for (std::size_t i = 0; i < reference.trees.size(); ++i)
        if (!referencePaired[i]) missed.push_back({&reference.trees[i], nullptr});
    for (std::size_t i = 0; i < detected.trees.size(); ++i)
        if (!detectedPaired[i]) falsePositives.push_back({&detected.trees[i], nullptr});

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
        addLayer(*file, path, "matched", layerSystem, matched, true);
        addLayer(*file, path, "missed", layerSystem, missed, false);
        addLayer(*file, path, "false", layerSystem, falsePositives, false);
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
