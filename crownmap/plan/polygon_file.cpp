/*
 * Reads the polygons of one vector layer into the raster's coordinate system and refuses what
 * cannot be used as an area. readPolygonFile settles the layer, the id field and the
 * transformation once, then takes each feature through the number checks, the reprojection and
 * validPolygon, in that order. The helpers throw messages that begin with a verb ("has ...", "is
 * ..."), and the loop over the features puts the file and the feature in front of them. What a run
 * can live with, such as a reprojection or a repaired polygon, goes to the warnings instead.
 */
#include "crownmap/plan/polygon_file.h"

#include <cmath>
#include <memory>

#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "core/failure.h"
#include "core/gis_input.h"
#include "core/message_text.h"
#include "core/textio.h"
#include "crownmap/support/gdal_support.h"

namespace forest::crownmap {

namespace {

std::string number(double v) { return formatGeneral(v, '.'); }

bool isPolygonal(OGRwkbGeometryType type)
{
    // Flattening drops the Z and M flags, so a polygon with heights counts as well; curve polygons
    // and geometry collections do not.
    type = wkbFlatten(type);
    return type == wkbPolygon || type == wkbMultiPolygon;
}

// Calls f(ring, index of the ring among all) for every ring of a polygon or multipolygon.
template <typename F>
void forEachRing(const OGRGeometry& g, F f)
{
    // Rings count from 1 and on across the parts: two polygons with one hole each give rings 1 to
    // 4, the numbers the messages show.
    int index = 0;
    const auto polygon = [&](const OGRPolygon& p) {
        for (const OGRLinearRing* ring : p) f(*ring, ++index);
    };
    // Anything but a polygon is taken for a multipolygon here, so the type must have been checked
    // before; requirePolygonOfNumbers does that.
    if (wkbFlatten(g.getGeometryType()) == wkbPolygon)
        polygon(*g.toPolygon());
    else
        for (const OGRPolygon* p : *g.toMultiPolygon()) polygon(*p);
}

// Throws unless every coordinate is a finite number.
void requireFinite(const OGRGeometry& g, const char* after)
{
    forEachRing(g, [after](const OGRLinearRing& ring, int) {
        for (int i = 0; i < ring.getNumPoints(); ++i)
            if (!std::isfinite(ring.getX(i)) || !std::isfinite(ring.getY(i)))
                throw Failure("has a point (" + number(ring.getX(i)) + " " + number(ring.getY(i)) + ") whose coordinates are not " +
                              "finite numbers" + after);
    });
}

// The polygonal parts of GEOS's valid form.
OGRGeometryUniquePtr polygonalParts(OGRGeometryUniquePtr g)
{
    // A null passes through as it is; validPolygon turns it into its own failure.
    if (!g || isPolygonal(g->getGeometryType())) return g;
    auto parts = std::make_unique<OGRMultiPolygon>();
    // A repair can leave lines or points beside the polygons. They cover no area and are dropped;
    // if nothing else is left, the multipolygon stays empty and validPolygon refuses it.
    if (OGRGeometryCollection* collection = dynamic_cast<OGRGeometryCollection*>(g.get()))
        for (const OGRGeometry* part : *collection) {
            if (wkbFlatten(part->getGeometryType()) == wkbPolygon) parts->addGeometry(part);
            if (wkbFlatten(part->getGeometryType()) == wkbMultiPolygon)
                for (const OGRPolygon* p : *part->toMultiPolygon()) parts->addGeometry(p);
        }
    return OGRGeometryUniquePtr(parts.release());
}

// The message for coordinates that cannot be brought into the raster's system.
std::string unprojectable(const OGRGeometry& g, const OGRSpatialReference& source, const std::string& driver)
{
    OGREnvelope e;
    g.getEnvelope(&e);
    const std::string corner = "(" + number(e.MinX) + " " + number(e.MinY) + ")";
    const char* name = source.GetName();
    const std::string system = quoteForMessage(name ? name : "its coordinate system");
    // The limit is 360 and not 180 because some files count longitudes from 0 to 360. An easting
    // such as 500000 in a file said to be geographic lands here, and the message then points at
    // the wrong system rather than at the reprojection.
    if (source.IsGeographic() && (std::fabs(e.MinX) > 360.0 || std::fabs(e.MaxX) > 360.0 || std::fabs(e.MinY) > 90.0 ||
                                  std::fabs(e.MaxY) > 90.0)) {
        std::string text = "has coordinates such as " + corner + " that are no longitudes and latitudes, though the file is in " +
                           system;
        if (driver == "GeoJSON")
            text += ": a GeoJSON file without a \"crs\" member is in WGS 84 by definition; give it its coordinate system "
                    "(ogr2ogr -a_srs EPSG:... stands.gpkg stands.geojson)";
        return text;
    }
    return "cannot be reprojected from " + system + " into the raster's coordinate system (a point near " + corner + ")";
}

// A polygon or multipolygon with a ring, of finite coordinates.
void requirePolygonOfNumbers(const OGRGeometry& g, const char* after)
{
    // The order matters: the ring walk relies on the type, and an empty polygon would pass the
    // number check because it has no point to fail on.
    if (!isPolygonal(g.getGeometryType()))
        throw Failure(std::string("is a ") + OGRGeometryTypeToName(g.getGeometryType()) + ", not a polygon");
    if (g.IsEmpty()) throw Failure("has an empty polygon");
    requireFinite(g, after);
}

}  // namespace

// The result is a new geometry owned by the caller, a plain copy when nothing had to be repaired;
// the input stays as it was.
OGRGeometryUniquePtr validPolygon(const OGRGeometry& geometry, bool& repaired)
{
    repaired = false;
    requirePolygonOfNumbers(geometry, "");
    forEachRing(geometry, [](const OGRLinearRing& ring, int index) {
        const int n = ring.getNumPoints();
        const std::string which = "ring " + std::to_string(index);
        // The comparison is exact, with no tolerance. Finite coordinates were required before,
        // since a NaN never equals itself and would be reported as an open ring.
        if (n > 0 && (ring.getX(0) != ring.getX(n - 1) || ring.getY(0) != ring.getY(n - 1)))
            throw Failure("has a ring that is not closed: " + which + " ends at (" + number(ring.getX(n - 1)) + " " +
                          number(ring.getY(n - 1)) + "), not at its first point (" + number(ring.getX(0)) + " " +
                          number(ring.getY(0)) + ")");
        // A triangle is the smallest ring: three corners and the first point again. A closed ring
        // A, B, A has three points and fails here.
        if (n < 4) throw Failure("has a ring of " + std::to_string(n) + " points (" + which + "); a ring takes four at least");
    });
    if (geometry.IsValid()) return OGRGeometryUniquePtr(geometry.clone());
    // The structure method merges parts that overlap, so ground covered twice stays in the area;
    // the linework method would cut it out as a hole.
    const char* const options[] = {"METHOD=STRUCTURE", nullptr};
    OGRGeometryUniquePtr valid = polygonalParts(OGRGeometryUniquePtr(geometry.MakeValid(options)));
    if (!valid || valid->IsEmpty() || !valid->IsValid())
        throw Failure("is no valid polygon and covers no area once repaired (its rings cross or fold onto themselves)");
    repaired = true;
    return valid;
}

PolygonFile readPolygonFile(const PolygonSource& source, const std::string& srsWkt, std::vector<std::string>& warnings)
{
    const std::string& path = source.path;
    const GDALDatasetUniquePtr ds = openVectorFile(path, source.what + " polygons");
    OGRLayer* layer = nullptr;
    if (!source.layer.empty()) {
        layer = ds->GetLayerByName(source.layer.c_str());
        if (!layer) throw Failure::inFile(path, "has no layer \"" + source.layer + "\"");
    } else {
        // With firstPolygonLayer a layer of unknown type qualifies too, as its features may be
        // polygons; they are tested one by one later. Without it the first layer is taken, and its
        // declared type is tested below.
        for (OGRLayer* l : ds->GetLayers())
            if (!source.firstPolygonLayer || isPolygonal(l->GetGeomType()) || wkbFlatten(l->GetGeomType()) == wkbUnknown) {
                layer = l;
                break;
            }
        if (!layer) throw Failure::inFile(path, source.firstPolygonLayer ? "holds no layer of polygons" : "has no layer");
    }
    const std::string layerName = quoteForMessage(layer->GetName());
    const OGRwkbGeometryType declared = wkbFlatten(layer->GetGeomType());
    if (declared != wkbUnknown && !isPolygonal(declared))
        throw Failure::inFile(path, "layer " + layerName + " holds " + OGRGeometryTypeToName(layer->GetGeomType()) + "s, not polygons");

    PolygonFile file;
    int idIndex = -1;
    if (!source.idField.empty()) {
        OGRFeatureDefn& definition = *layer->GetLayerDefn();
        idIndex = definition.GetFieldIndex(source.idField.c_str());
        const std::string fidColumn = layer->GetFIDColumn() ? layer->GetFIDColumn() : "";
        // A real field of that name has precedence: the feature id serves only while idIndex is
        // still -1. EQUAL ignores case.
        const bool featureId = EQUAL(source.idField.c_str(), "fid") || (!fidColumn.empty() && EQUAL(source.idField.c_str(), fidColumn.c_str()));
        if (idIndex < 0 && !featureId)
            throw Failure::inFile(path, "layer " + layerName + " has no field \"" + source.idField + "\"" +
                                            (fidColumn.empty() ? "" : " (its feature id is \"" + fidColumn + "\")"));
        if (idIndex >= 0) {
            const OGRFieldType type = definition.GetFieldDefn(idIndex)->GetType();
            file.textIds = type != OFTInteger && type != OFTInteger64;
        }
    }

    // Into the raster's system when the file has another.
    std::unique_ptr<OGRCoordinateTransformation> transform;
    // Kept outside the block because a failed reprojection in the feature loop names this system;
    // it is set whenever transform is.
    std::unique_ptr<OGRSpatialReference> from;
    const OGRSpatialReference* own = recordedSystem(*layer);
    if (own && !srsWkt.empty()) {
        OGRSpatialReference target;
        target.SetFromUserInput(srsWkt.c_str());
        target.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        from = std::make_unique<OGRSpatialReference>(*own);
        from->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        // Both systems got the same axis order first: IsSame compares that too, and without it a
        // latitude-first definition would swap x and y.
        if (!from->IsSame(&target)) {
            transform.reset(OGRCreateCoordinateTransformation(from.get(), &target));
            if (!transform)
                throw Failure::inFile(path, "its coordinate system cannot be transformed into the raster's: " + lastGdalError());
            const char* name = from->GetName();
            warnings.push_back(Failure::inFile(path, source.what + " polygons reprojected from " +
                                                         (name ? name : "its coordinate system") +
                                                         " into the raster's coordinate system").what());
        }
    } else if ((own != nullptr) != !srsWkt.empty()) {
        warnings.push_back(Failure::inFile(path, std::string(own ? "has a coordinate system and the raster none"
                                                                 : "has no coordinate system") +
                                                     ": its coordinates are taken as the raster's").what());
    }
    const std::string driver = ds->GetDriver() ? ds->GetDriver()->GetDescription() : "";

    std::int64_t repairedCount = 0, firstRepaired = 0;
    for (auto& f : *layer) {
        const std::string feature = "feature " + std::to_string(f->GetFID());
        OGRGeometry* geometry = f->GetGeometryRef();
        if (!geometry || geometry->IsEmpty()) throw Failure::inFile(path, feature + " has no polygon");
        OGRGeometryUniquePtr valid;
        try {
            geometry->flattenTo2D();
            // Checked before and after the reprojection, so that a bad number in the file is not
            // blamed on the transformation, and a point the projection sends to infinity is still
            // caught.
            requirePolygonOfNumbers(*geometry, "");
            if (transform) {
                if (geometry->transform(transform.get()) != OGRERR_NONE) throw Failure(unprojectable(*geometry, *from, driver));
                requirePolygonOfNumbers(*geometry, " once reprojected into the raster's coordinate system");
            }
            bool repaired = false;
            valid = validPolygon(*geometry, repaired);
            // The count grows with every repaired feature, but the feature id is stored only while
            // the count was still 0.
            if (repaired && repairedCount++ == 0) firstRepaired = f->GetFID();
        } catch (const Failure& e) {
            throw Failure::inFile(path, feature + " " + e.what());
        }
        PolygonFeature shape;
        shape.fid = f->GetFID();
        // A null in the id field stays null and is not replaced by the feature id, which could
        // equal another feature's id.
        if (idIndex < 0)
            shape.id = f->GetFID();
        else if (!f->IsFieldSetAndNotNull(idIndex))
            shape.id = nullptr;
        else if (file.textIds)
            shape.id = f->GetFieldAsString(idIndex);
        else
            shape.id = f->GetFieldAsInteger64(idIndex);
        shape.geometry = std::move(valid);
        file.features.push_back(std::move(shape));
    }
    if (repairedCount > 0)
        warnings.push_back(Failure::inFile(path, std::to_string(repairedCount) + " " + source.what + " polygon" +
                                                     (repairedCount == 1 ? " is" : "s are") + " not valid (parts that overlap or "
                                                     "nest, rings that cross; feature " + std::to_string(firstRepaired) +
                                                     (repairedCount == 1 ? "" : " first") +
                                                     "): each is taken as the area it covers, its valid form by GEOS").what());
    return file;
}

}  // namespace forest::crownmap
