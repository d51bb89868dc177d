#include "core/gis_tree_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "core/failure.h"
#include "core/gis_input.h"
#include "core/input_file.h"
#include "core/message_text.h"
#include "core/textio.h"

namespace forest::match {

namespace {

std::string lowerCase(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Field names compared without case, an underscore standing for a blank
// ("smoothed_height" as crownmap writes it, "Map X" as a user may).
std::string fieldKey(const char* name)
{
    std::string key = lowerCase(name);
    for (char& c : key)
        if (c == '_') c = ' ';
    return key;
}

// GDAL reports its own errors through a handler; they become our messages.
class QuietGdalErrors {
public:
    QuietGdalErrors()
    {
        CPLPushErrorHandler(CPLQuietErrorHandler);
        CPLErrorReset();
    }
    ~QuietGdalErrors() { CPLPopErrorHandler(); }
    QuietGdalErrors(const QuietGdalErrors&) = delete;
    QuietGdalErrors& operator=(const QuietGdalErrors&) = delete;

    static std::string last()
    {
        const char* message = CPLGetLastErrorMsg();
        return message && *message ? message : "not a file GDAL reads as vector data";
    }
};

// The layer of tree points: the only layer, else "tops", else the only
// layer of points or without geometries.
OGRLayer* treeLayer(GDALDataset& dataset, const std::string& path)
{
    const int count = dataset.GetLayerCount();
    if (count == 0) throw Failure::inFile(path, "the file holds no layer of points");
    if (count == 1) return dataset.GetLayer(0);
    if (OGRLayer* tops = dataset.GetLayerByName("tops")) return tops;
    std::vector<OGRLayer*> points;
    std::string names;
    for (int i = 0; i < count; ++i) {
        OGRLayer* layer = dataset.GetLayer(i);
        const OGRwkbGeometryType type = wkbFlatten(layer->GetGeomType());
        if (type == wkbPoint || type == wkbNone) points.push_back(layer);
        names += std::string(names.empty() ? "" : ", ") + quoteForMessage(layer->GetName());
    }
    if (points.size() == 1) return points.front();
    throw Failure::inFile(path, "the file holds several layers (" + names +
                                    ") and no single layer of points or layer \"tops\" to take the trees from");
}

// Index of the first field named like one of the names, or -1.
int findField(OGRFeatureDefn& definition, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        for (int i = 0; i < definition.GetFieldCount(); ++i)
            if (fieldKey(definition.GetFieldDefn(i)->GetNameRef()) == name) return i;
    return -1;
}

class LayerReader {
public:
    LayerReader(const std::string& path, OGRLayer& layer) : path_(path), layer_(layer) {}

    [[noreturn]] void fail(const std::string& what, const OGRFeature* feature = nullptr) const
    {
        std::string where = "layer " + quoteForMessage(layer_.GetName());
        if (feature) where += ", feature " + std::to_string(feature->GetFID());
        throw Failure::inFile(path_, where + ": " + what);
    }

    double number(const OGRFeature& feature, int index) const
    {
        const OGRFieldDefn& field = *feature.GetFieldDefnRef(index);
        const std::string name = quoteForMessage(field.GetNameRef());
        if (!feature.IsFieldSetAndNotNull(index)) fail("the field " + name + " is empty", &feature);
        std::optional<double> value;
        const OGRFieldType type = field.GetType();
        if (type == OFTReal || type == OFTInteger || type == OFTInteger64) {
            value = feature.GetFieldAsDouble(index);
        } else {
            const std::string text = feature.GetFieldAsString(index);
            value = parseDecimal(text, '.');
            if (!value) value = parseDecimal(text);
            if (!value) fail("the field " + name + " holds " + quoteForMessage(text) + ", not a number", &feature);
        }
        return checked(*value, name, &feature);
    }

    double checked(double value, const std::string& what, const OGRFeature* feature) const
    {
        if (!(std::fabs(value) <= VALUE_LIMIT)) {
            fail(what + " is out of range (more than " + formatGeneral(VALUE_LIMIT, '.') + " from zero)", feature);
        }
        return value;
    }

private:
    const std::string& path_;
    OGRLayer& layer_;
};

}  // namespace

bool isGisFile(const std::string& path)
{
    static const std::array<const char*, 11> EXTENSIONS = {".gpkg", ".csv", ".tsv",    ".geojson", ".shp", ".fgb",
                                                            ".gml",  ".kml", ".sqlite", ".json",    ".vrt"};
    const std::string extension = lowerCase(std::filesystem::path(path).extension().string());
    if (std::find(EXTENSIONS.begin(), EXTENSIONS.end(), extension) != EXTENSIONS.end()) return true;
    requireRegularFile(path);
    std::ifstream in(path, std::ios::binary);
    char head[16] = {};
    in.read(head, sizeof head);
    return in.gcount() == 16 && std::string(head, 16) == std::string("SQLite format 3\0", 16);
}

TreeFile readGisTreeFile(const std::string& path, TreeRole role, const std::string& heightField)
{
    static std::once_flag registered;
    std::call_once(registered, [] { GDALAllRegister(); });
    const QuietGdalErrors quiet;

    GDALDatasetUniquePtr dataset = openVectorFile(path, "a GIS file of points");
    OGRLayer& layer = *treeLayer(*dataset, path);
    const LayerReader reader(path, layer);
    OGRFeatureDefn& definition = *layer.GetLayerDefn();

    const bool hasGeometry = definition.GetGeomFieldCount() > 0;
    const int xField = findField(definition, {"x", "map x"});
    const int yField = findField(definition, {"y", "map y"});
    // A top's raw height (crownmap's "height", not its "smoothed_height"):
    // what a field crew's height is compared with.
    const std::string heightName = heightField.empty() ? std::string("height") : heightField;
    const std::string heightKey = fieldKey(heightName.c_str());
    const int heightIndex = findField(definition, {heightKey.c_str()});
    const int idIndex = role == TreeRole::Detected ? findField(definition, {"id"}) : findField(definition, {"id", "tree id", "treeid"});
    if (!hasGeometry && (xField < 0 || yField < 0))
        reader.fail("it has neither point geometries nor the fields \"x\" and \"y\" (or \"map x\" and \"map y\")");
    if (heightIndex < 0)
        reader.fail("it has no field " + quoteForMessage(heightName) +
                    (heightField.empty() && role == TreeRole::Reference ? " (name the field of the heights with --height-field)" : ""));

    TreeFile file;
    file.path = path;
    if (const OGRSpatialReference* system = recordedSystem(layer)) {
        char* wkt = nullptr;
        if (system->exportToWkt(&wkt) == OGRERR_NONE && wkt) file.coordinateSystem = wkt;
        CPLFree(wkt);
        file.coordinateSystemName = system->GetName() ? system->GetName() : "an unnamed coordinate system";
    }

    layer.ResetReading();
    for (const auto& feature : layer) {
        Tree tree;
        const OGRGeometry* geometry = hasGeometry ? feature->GetGeometryRef() : nullptr;
        if (geometry) {
            if (wkbFlatten(geometry->getGeometryType()) != wkbPoint)
                reader.fail(std::string("its geometry is a ") + OGRGeometryTypeToName(geometry->getGeometryType()) +
                                ", not a point",
                            feature.get());
            // A GeoPackage stores a point of NaN coordinates as an empty one.
            if (geometry->IsEmpty()) reader.fail("its point is empty (or its coordinates are not numbers)", feature.get());
            const OGRPoint& point = *geometry->toPoint();
            tree.x = reader.checked(point.getX(), "the x coordinate", feature.get());
            tree.y = reader.checked(point.getY(), "the y coordinate", feature.get());
        } else {
            if (xField < 0 || yField < 0) reader.fail("it has no geometry and no fields \"x\" and \"y\"", feature.get());
            tree.x = reader.number(*feature, xField);
            tree.y = reader.number(*feature, yField);
        }
        tree.height = reader.number(*feature, heightIndex);
        file.trees.push_back(tree);
        if (idIndex >= 0) file.ids.push_back(feature->IsFieldSetAndNotNull(idIndex) ? feature->GetFieldAsString(idIndex) : "");
    }
    if (CPLGetLastErrorType() >= CE_Failure) throw Failure::inFile(path, "cannot read it (" + QuietGdalErrors::last() + ")");
    return file;
}

}  // namespace forest::match

namespace forest::match {

void requireSameCoordinateSystem(const TreeFile& reference, const TreeFile& detected)
{
    if (reference.coordinateSystem.empty() || detected.coordinateSystem.empty()) return;
    OGRSpatialReference a;
    OGRSpatialReference b;
    const QuietGdalErrors quiet;
    if (a.importFromWkt(reference.coordinateSystem.c_str()) == OGRERR_NONE &&
        b.importFromWkt(detected.coordinateSystem.c_str()) == OGRERR_NONE && a.IsSame(&b))
        return;
    throw Failure(quoteForMessage(reference.path) + " is in " + quoteForMessage(reference.coordinateSystemName) + ", " +
                  quoteForMessage(detected.path) + " in " + quoteForMessage(detected.coordinateSystemName) +
                  ": the coordinate systems differ; bring both into one (for instance with ogr2ogr -t_srs)");
}

}  // namespace forest::match
