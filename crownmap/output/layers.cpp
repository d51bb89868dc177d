/*
 * Defines the GeoPackage layers for tree tops and crowns: their names, geometry types and
 * attribute fields, all derived from the plan. The field lists are built in one place and used
 * both to create the layers and to describe them as JSON, so the two agree in names and order. The
 * functions keep no state between calls.
 */
#include "crownmap/output/layers.h"

#include <ogrsf_frmts.h>

#include "crownmap/support/gdal_support.h"

namespace forest::crownmap {

// Null, for empty or unparsable text, means that the layer gets no reference system.
std::unique_ptr<OGRSpatialReference> spatialReference(const Plan& plan)
{
    if (plan.srsWkt.empty()) return nullptr;
    auto srs = std::make_unique<OGRSpatialReference>();
    if (srs->SetFromUserInput(plan.srsWkt.c_str()) != OGRERR_NONE) return nullptr;
    // Keeps coordinates in x, y order even where the system's authority defines latitude first.
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

namespace {

// A layer written in bulk: its R-tree is made once after the features
// (BulkRtree), not by SQLite's triggers row by row.
OGRLayer* createBulkLayer(GDALDataset& gpkg, const char* name, const OGRSpatialReference* srs,
                          OGRwkbGeometryType type, const std::string& path)
{
    // BulkRtree's constructor creates the index itself and throws unless that succeeds, so the
    // layer has to start without one.
    const char* const options[] = {"SPATIAL_INDEX=NO", nullptr};
    OGRLayer* layer = gpkg.CreateLayer(name, const_cast<OGRSpatialReference*>(srs), type, const_cast<char**>(options));
    if (!layer) failWriting(path);
    return layer;
}

}  // namespace

Fields topsFields(const Plan& plan)
{
    Fields fields{{"id", OFTInteger},      {"column", OFTInteger},         {"row", OFTInteger},
                  {"height", OFTReal},     {"smoothed_height", OFTReal},   {"expected_diameter_m", OFTReal}};
    // The tree list: each crown method's crown, the stem with a diameter model.
    for (const char* method : {"flood", "grow"}) {
        // The conversion to std::string makes this compare text; two const char* would compare
        // addresses.
        if (std::string(method) == "flood" ? !plan.options.flood() : !plan.options.growing()) continue;
        fields.emplace_back("crown_area_m2_" + std::string(method), OFTReal);
        fields.emplace_back("crown_diameter_m_" + std::string(method), OFTReal);
    }
    if (plan.options.dbhModel) {
        fields.emplace_back("dbh_cm", OFTReal);
        fields.emplace_back("basal_area_m2", OFTReal);
    }
    return fields;
}

// The same 13 fields for either method, whatever the plan.
Fields crownFields()
{
    Fields fields{{"id", OFTInteger}, {"area_m2", OFTReal}, {"diameter_m", OFTReal}, {"max_height", OFTReal}, {"mean_height", OFTReal},
                  {"parts", OFTInteger}};
    for (const char* field : {"perimeter_m", "compactness", "volume_m3", "p50_height", "p90_height", "p95_height", "top_height"})
        fields.emplace_back(field, OFTReal);
    return fields;
}

// The 2 are the feature id and the geometry, which a GeoPackage table holds beside the fields:
// crownFields gives 13 + 2 = 15 columns.
std::uint32_t rowColumns(const Fields& fields) { return static_cast<std::uint32_t>(2 + fields.size()); }


OGRLayer* createTopsLayer(GDALDataset& gpkg, const std::string& path, const Plan& plan, const OGRSpatialReference* srs)
{
    OGRLayer* layer = createBulkLayer(gpkg, "tops", srs, wkbPoint, path);
    // Fields are added in list order, so code that fills features by position depends on the order
    // in topsFields.
    for (const auto& [name, type] : topsFields(plan)) addField(*layer, name.c_str(), type, path);
    return layer;
}

OGRLayer* createCrownLayer(GDALDataset& gpkg, const std::string& path, const std::string& method,
                           const OGRSpatialReference* srs)
{
    OGRLayer* layer = createBulkLayer(gpkg, ("crowns_" + method).c_str(), srs, wkbMultiPolygon, path);
    for (const auto& [name, type] : crownFields()) addField(*layer, name.c_str(), type, path);
    return layer;
}

nlohmann::ordered_json treeListOf(const Plan& plan)
{
    nlohmann::ordered_json fields = nlohmann::ordered_json::array(), crownFieldNames = nlohmann::ordered_json::array();
    for (const auto& field : topsFields(plan)) fields.push_back(field.first);
    for (const auto& field : crownFields()) crownFieldNames.push_back(field.first);
    // Starting from array() gives an empty list, not null, when neither method is on.
    nlohmann::ordered_json crownLayers = nlohmann::ordered_json::array();
    for (const std::string method : {"flood", "grow"})
        if (method == "flood" ? plan.options.flood() : plan.options.growing()) crownLayers.push_back("crowns_" + method);
    // Without a diameter model, dbh_model is still present, as null.
    return {{"layer", "tops"},
            {"fields", fields},
            {"crown_layers", crownLayers},
            {"crown_fields", crownFieldNames},
            {"dbh_model", plan.options.dbhModel
                              ? nlohmann::ordered_json{{"a", plan.options.dbhModel->a}, {"b", plan.options.dbhModel->b}}
                              : nlohmann::ordered_json()}};
}

}  // namespace forest::crownmap
