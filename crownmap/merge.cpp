#include "crownmap/merge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <span>

#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "core/coordinates.h"
#include "core/failure.h"
#include "crownmap/tile.h"

namespace forest::crownmap {

namespace fs = std::filesystem;

namespace {

constexpr int FEATURES_PER_TRANSACTION = 20000;

struct GlobalTop {
    std::int64_t key;  // row * nx + column
    TileTop top;
};

struct CrownStats {
    std::int64_t cells = 0;
    double heightSum = 0.0;
    float heightMax = 0.0f;
};

std::string gdalError() { return CPLGetLastErrorMsg(); }

[[noreturn]] void failWriting(const std::string& path)
{
    throw Failure::inFile(path, "cannot be written (is the disk full?): " + gdalError());
}

class Stage {
public:
    Stage(GDALProgressFunc f, void* data, double from, double to) : f_(f), data_(data), from_(from), to_(to) {}
    void operator()(double fraction, const char* what) const
    {
        if (f_ && !f_(from_ + (to_ - from_) * fraction, what, data_)) throw Failure("crownmap: cancelled");
    }

private:
    GDALProgressFunc f_;
    void* data_;
    double from_, to_;
};

struct DatasetCloser {
    void operator()(GDALDataset* d) const
    {
        if (d) GDALClose(GDALDataset::ToHandle(d));
    }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

void closeChecked(DatasetPtr& ds, const std::string& path)
{
    GDALDataset* d = ds.release();
    CPLErrorReset();
    GDALClose(GDALDataset::ToHandle(d));
    if (CPLGetLastErrorType() >= CE_Failure)
        failWriting(path);
}

std::unique_ptr<OGRSpatialReference> spatialReference(const Plan& plan)
{
    if (plan.srsWkt.empty()) return nullptr;
    auto srs = std::make_unique<OGRSpatialReference>();
    if (srs->SetFromUserInput(plan.srsWkt.c_str()) != OGRERR_NONE) return nullptr;
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

void commitEvery(GDALDataset& ds, std::int64_t& written, const std::string& path)
{
    if (++written % FEATURES_PER_TRANSACTION != 0) return;
    if (ds.CommitTransaction() != OGRERR_NONE || ds.StartTransaction() != OGRERR_NONE)
        failWriting(path);
}

void addField(OGRLayer& layer, const char* name, OGRFieldType type, const std::string& path)
{
    OGRFieldDefn field(name, type);
    if (layer.CreateField(&field) != OGRERR_NONE) throw Failure::inFile(path, "cannot create field " + std::string(name));
}

// Tops in row-major order of the raster; the id of a top is its place + 1.
std::vector<GlobalTop> collectTops(const Plan& plan, const std::string& workdir)
{
    std::vector<GlobalTop> tops;
    for (std::int32_t i = 0; i < plan.tileCount(); ++i)
        for (const TileTop& t : readTileTops(workdir, i))
            tops.push_back(GlobalTop{static_cast<std::int64_t>(t.row) * plan.nx + t.column, t});
    std::sort(tops.begin(), tops.end(), [](const GlobalTop& a, const GlobalTop& b) { return a.key < b.key; });
    return tops;
}

std::int32_t idOf(const std::vector<GlobalTop>& tops, std::int64_t key, const std::string& workdir)
{
    const auto it = std::lower_bound(tops.begin(), tops.end(), key,
                                     [](const GlobalTop& t, std::int64_t k) { return t.key < k; });
    if (it == tops.end() || it->key != key)
        throw Failure::inFile(workdir, "the tiles disagree on the tops (a crown's top is no tile's top); run them again");
    return static_cast<std::int32_t>(it - tops.begin()) + 1;
}

void writeTops(GDALDataset& gpkg, const std::string& path, const Plan& plan, const std::vector<GlobalTop>& tops,
               const OGRSpatialReference* srs)
{
    OGRLayer* layer = gpkg.CreateLayer("tops", const_cast<OGRSpatialReference*>(srs), wkbPoint, nullptr);
    if (!layer) failWriting(path);
    addField(*layer, "id", OFTInteger, path);
    addField(*layer, "column", OFTInteger, path);
    addField(*layer, "row", OFTInteger, path);
    addField(*layer, "height", OFTReal, path);
    addField(*layer, "smoothed_height", OFTReal, path);
    addField(*layer, "expected_diameter_m", OFTReal, path);
    const auto& g = plan.geotransform;
    std::int64_t written = 0;
    gpkg.StartTransaction();
    for (std::size_t i = 0; i < tops.size(); ++i) {
        const TileTop& t = tops[i].top;
        OGRFeature f(layer->GetLayerDefn());
        f.SetFID(static_cast<GIntBig>(i + 1));
        f.SetField(0, static_cast<int>(i + 1));
        f.SetField(1, t.column);
        f.SetField(2, t.row);
        f.SetField(3, static_cast<double>(t.height));
        f.SetField(4, static_cast<double>(t.smoothed));
        f.SetField(5, t.diameter);
        // The centre of the top's cell, as the maxima file gives it.
        TMAXIMUM m;
        m.X = t.column;
        m.Y = t.row;
        computeMapCoordinates(std::span<TMAXIMUM>(&m, 1), g[1], g[0], g[3]);
        OGRPoint p(m.REALX, m.REALY);
        f.SetGeometry(&p);
        if (layer->CreateFeature(&f) != OGRERR_NONE) failWriting(path);
        commitEvery(gpkg, written, path);
    }
    if (gpkg.CommitTransaction() != OGRERR_NONE) failWriting(path);
}

// The crown raster of one method, tile by tile; returns the cell statistics by id.
std::vector<CrownStats> writeCrownRaster(const std::string& path, const Plan& plan, const std::string& workdir,
                                         const std::string& method, const std::vector<GlobalTop>& tops,
                                         const Stage& stage)
{
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    const char* options[] = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "COMPRESS=DEFLATE", "BIGTIFF=IF_SAFER",
                             nullptr};
    DatasetPtr ds(driver->Create(path.c_str(), plan.nx, plan.ny, 1, GDT_Int32, const_cast<char**>(options)));
    if (!ds) failWriting(path);
    ds->SetGeoTransform(const_cast<double*>(plan.geotransform.data()));
    if (const auto srs = spatialReference(plan)) ds->SetSpatialRef(srs.get());
    GDALRasterBand* band = ds->GetRasterBand(1);
    band->SetNoDataValue(0.0);

    std::vector<CrownStats> stats(tops.size() + 1);
    for (std::int32_t i = 0; i < plan.tileCount(); ++i) {
        const Tile tile = plan.tile(i);
        CrownLayer layer = readCrownLayer(workdir, i, method, tile.core.width(), tile.core.height());
        std::vector<std::int32_t> ids(layer.parts.size() + 1, 0);
        for (std::size_t k = 0; k < layer.parts.size(); ++k) {
            const CrownPart& part = layer.parts[k];
            const std::int32_t id = idOf(tops, static_cast<std::int64_t>(part.row) * plan.nx + part.column, workdir);
            ids[k + 1] = id;
            CrownStats& s = stats[static_cast<std::size_t>(id)];
            if (s.cells == 0 || part.heightMax > s.heightMax) s.heightMax = part.heightMax;
            s.cells += part.cells;
            s.heightSum += part.heightSum;
        }
        for (std::int32_t& l : layer.labels) l = ids[static_cast<std::size_t>(l)];
        if (band->RasterIO(GF_Write, tile.core.x0, tile.core.y0, tile.core.width(), tile.core.height(),
                           layer.labels.data(), tile.core.width(), tile.core.height(), GDT_Int32, 0, 0) != CE_None)
            failWriting(path);
        stage(static_cast<double>(i + 1) / plan.tileCount(), ("crowns_" + method + ".tif").c_str());
    }
    closeChecked(ds, path);
    return stats;
}

// The crown polygons of one method from its raster, by GDAL's polygonize: one
// feature per crown, a MultiPolygon where the crown is in several pieces.
std::int64_t writeCrownPolygons(GDALDataset& gpkg, const std::string& gpkgPath, const std::string& rasterPath,
                                const std::string& piecesPath, const Plan& plan, const std::string& method,
                                const std::vector<CrownStats>& stats, const OGRSpatialReference* srs,
                                const Stage& stage)
{
    DatasetPtr raster(GDALDataset::Open(rasterPath.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!raster) throw Failure::inFile(rasterPath, "cannot be read back: " + gdalError());
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
    DatasetPtr pieces(driver->Create(piecesPath.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    if (!pieces) failWriting(piecesPath);
    // The pieces are only read back in order: no spatial index to keep up.
    const char* pieceOptions[] = {"SPATIAL_INDEX=NO", nullptr};
    OGRLayer* pieceLayer = pieces->CreateLayer("pieces", const_cast<OGRSpatialReference*>(srs), wkbPolygon,
                                               const_cast<char**>(pieceOptions));
    if (!pieceLayer) failWriting(piecesPath);
    addField(*pieceLayer, "id", OFTInteger, piecesPath);
    GDALRasterBand* band = raster->GetRasterBand(1);
    pieces->StartTransaction();
    struct Forward {
        const Stage* stage;
        std::string what;
    } forward{&stage, "crowns_" + method + " polygons"};
    const GDALProgressFunc relay = [](double f, const char*, void* data) -> int {
        auto* fw = static_cast<Forward*>(data);
        (*fw->stage)(0.8 * f, fw->what.c_str());
        return TRUE;
    };
    if (GDALPolygonize(GDALRasterBand::ToHandle(band), GDALRasterBand::ToHandle(band),
                       OGRLayer::ToHandle(pieceLayer), 0, nullptr, relay, &forward) != CE_None)
        failWriting(piecesPath);
    if (pieces->CommitTransaction() != OGRERR_NONE) failWriting(piecesPath);

    std::vector<std::int32_t> partCount(stats.size(), 0);
    pieceLayer->ResetReading();
    for (auto& f : *pieceLayer) ++partCount[static_cast<std::size_t>(f->GetFieldAsInteger(0))];

    const std::string name = "crowns_" + method;
    OGRLayer* layer = gpkg.CreateLayer(name.c_str(), const_cast<OGRSpatialReference*>(srs), wkbUnknown, nullptr);
    if (!layer) failWriting(gpkgPath);
    addField(*layer, "id", OFTInteger, gpkgPath);
    addField(*layer, "area_m2", OFTReal, gpkgPath);
    addField(*layer, "diameter_m", OFTReal, gpkgPath);
    addField(*layer, "max_height", OFTReal, gpkgPath);
    addField(*layer, "mean_height", OFTReal, gpkgPath);
    addField(*layer, "parts", OFTInteger, gpkgPath);
    const double cellArea = plan.geotransform[1] * -plan.geotransform[5];
    std::map<std::int32_t, std::unique_ptr<OGRMultiPolygon>> open;
    std::int64_t written = 0;
    gpkg.StartTransaction();
    pieceLayer->ResetReading();
    const GIntBig total = std::max<GIntBig>(1, pieceLayer->GetFeatureCount());
    GIntBig seen = 0;
    for (auto& piece : *pieceLayer) {
        const std::int32_t id = piece->GetFieldAsInteger(0);
        const std::int32_t parts = partCount[static_cast<std::size_t>(id)];
        std::unique_ptr<OGRGeometry> geometry(piece->StealGeometry());
        if (parts > 1) {
            auto& multi = open[id];
            if (!multi) multi = std::make_unique<OGRMultiPolygon>();
            multi->addGeometryDirectly(geometry.release());
            if (multi->getNumGeometries() < parts) continue;
            geometry.reset(multi.release());
            open.erase(id);
        }
        const CrownStats& s = stats[static_cast<std::size_t>(id)];
        const double area = static_cast<double>(s.cells) * cellArea;
        OGRFeature f(layer->GetLayerDefn());
        f.SetFID(id);
        f.SetField(0, id);
        f.SetField(1, area);
        f.SetField(2, 2.0 * std::sqrt(area / std::numbers::pi));
        f.SetField(3, static_cast<double>(s.heightMax));
        f.SetField(4, s.cells > 0 ? s.heightSum / static_cast<double>(s.cells) : 0.0);
        f.SetField(5, parts);
        f.SetGeometryDirectly(geometry.release());
        if (layer->CreateFeature(&f) != OGRERR_NONE) failWriting(gpkgPath);
        commitEvery(gpkg, written, gpkgPath);
        if (++seen % 4096 == 0) stage(0.8 + 0.2 * static_cast<double>(seen) / static_cast<double>(total), name.c_str());
    }
    if (gpkg.CommitTransaction() != OGRERR_NONE) failWriting(gpkgPath);
    pieces.reset();
    std::error_code ec;
    fs::remove(piecesPath, ec);
    return written;
}

}  // namespace

std::vector<std::int32_t> incompleteTiles(const Plan& plan, const std::string& workdir)
{
    const std::string key = planKey(plan);
    std::vector<std::int32_t> missing;
    for (std::int32_t i = 0; i < plan.tileCount(); ++i)
        if (!tileComplete(workdir, i, key)) missing.push_back(i);
    return missing;
}

void mergeTiles(const std::string& workdir, const std::string& outdir, const MergeTimes& times,
                GDALProgressFunc progress, void* progressData)
{
    const auto start = std::chrono::steady_clock::now();
    initialiseGdal();
    const Plan plan = readPlan(workdir);
    const std::vector<std::int32_t> missing = incompleteTiles(plan, workdir);
    if (!missing.empty()) {
        std::string list;
        for (std::size_t i = 0; i < missing.size() && i < 20; ++i) list += (i ? "," : "") + std::to_string(missing[i]);
        if (missing.size() > 20) list += ",...";
        throw Failure::inFile(workdir, std::to_string(missing.size()) + " of " + std::to_string(plan.tileCount()) +
                                           " tiles are not complete: " + list + " (run crownmap tile for them)");
    }
    checkInputUnchanged(plan);

    std::error_code ec;
    fs::create_directories(outdir, ec);
    if (ec || !fs::is_directory(outdir)) throw Failure::inFile(outdir, "the output folder cannot be created");
    const std::string part = outdir + "/.crownmap-part";
    fs::remove_all(part, ec);
    fs::create_directory(part, ec);
    if (ec) throw Failure::inFile(outdir, "the output folder is not writable: " + ec.message());
    try {
        // A fixed GeoPackage timestamp, so that equal runs give equal files.
        CPLSetThreadLocalConfigOption("OGR_CURRENT_DATE", "2000-01-01T00:00:00.000Z");
        const auto srs = spatialReference(plan);
        const std::vector<GlobalTop> tops = collectTops(plan, workdir);
        GDALDriver* gpkgDriver = GetGDALDriverManager()->GetDriverByName("GPKG");
        const std::string gpkgPath = part + "/crowns.gpkg";
        DatasetPtr gpkg(gpkgDriver->Create(gpkgPath.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        if (!gpkg) failWriting(gpkgPath);
        writeTops(*gpkg, gpkgPath, plan, tops, srs.get());
        const Stage topsStage(progress, progressData, 0.0, 0.05);
        topsStage(1.0, "tops");

        nlohmann::ordered_json counts{{"tiles", plan.tileCount()}, {"tops", tops.size()}};
        std::vector<std::string> methods;
        if (plan.options.flood()) methods.push_back("flood");
        if (plan.options.growing()) methods.push_back("grow");
        for (std::size_t m = 0; m < methods.size(); ++m) {
            const double from = 0.05 + 0.95 * static_cast<double>(m) / methods.size();
            const double span = 0.95 / methods.size();
            const std::string tif = part + "/crowns_" + methods[m] + ".tif";
            const auto stats = writeCrownRaster(tif, plan, workdir, methods[m], tops,
                                                Stage(progress, progressData, from, from + 0.3 * span));
            counts["crowns_" + methods[m]] =
                writeCrownPolygons(*gpkg, gpkgPath, tif, part + "/pieces_" + methods[m] + ".gpkg", plan, methods[m],
                                   stats, srs.get(), Stage(progress, progressData, from + 0.3 * span, from + span));
        }
        closeChecked(gpkg, gpkgPath);
        CPLSetThreadLocalConfigOption("OGR_CURRENT_DATE", nullptr);

        double tileSeconds = 0.0;
        for (std::int32_t i = 0; i < plan.tileCount(); ++i) tileSeconds += readTileSeconds(workdir, i);
        nlohmann::ordered_json run;
        run["program"] = CROWNMAP_VERSION;
        run["input"] = plan.input;
        run["size"] = {plan.nx, plan.ny};
        run["geotransform"] = plan.geotransform;
        run["coordinate_system"] = plan.srsWkt.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(plan.srsWkt);
        run["parameters"] = toJson(plan.options);
        run["buffer"] = plan.buffer;
        run["counts"] = counts;
        run["seconds"] = {{"plan", times.planSeconds},
                          {"tiles_total", tileSeconds},
                          {"merge", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()}};
        {
            std::ofstream out(part + "/run.json", std::ios::binary | std::ios::trunc);
            out << run.dump(2) << '\n';
            out.flush();
            if (!out) throw Failure::inFile(part + "/run.json", "cannot be written (is the disk full?)");
        }
        // Only complete outputs replace older ones.
        for (const auto& entry : fs::directory_iterator(part)) {
            fs::rename(entry.path(), fs::path(outdir) / entry.path().filename(), ec);
            if (ec) throw Failure::inFile((fs::path(outdir) / entry.path().filename()).string(), "cannot be written: " + ec.message());
        }
        // A crown raster of an earlier run with another method would not match the new layers.
        if (!plan.options.flood()) fs::remove(fs::path(outdir) / "crowns_flood.tif", ec);
        if (!plan.options.growing()) fs::remove(fs::path(outdir) / "crowns_grow.tif", ec);
        fs::remove_all(part, ec);
    } catch (...) {
        CPLSetThreadLocalConfigOption("OGR_CURRENT_DATE", nullptr);
        fs::remove_all(part, ec);
        throw;
    }
}

}  // namespace forest::crownmap
