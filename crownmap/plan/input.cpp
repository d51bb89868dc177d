#include "crownmap/plan/input.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sys/stat.h>

#include <cpl_minixml.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include "core/failure.h"
#include "core/input_file.h"
#include "core/message_text.h"
#include "crownmap/support/gdal_support.h"
#include "crownmap/support/parallel.h"

namespace forest::crownmap {

namespace {

const std::string UNREADABLE = "not a raster GDAL can read";

constexpr double FOOT = 0.3048;
constexpr double US_SURVEY_FOOT = 1200.0 / 3937.0;

std::string lowerCase(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string numberText(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// The fix for a raster in degrees: the command that reprojects it into the
// UTM zone of its centre (WGS 84), where that centre is a longitude and a
// latitude UTM covers.
std::string reprojection(const std::string& path, const std::array<double, 6>& g, std::int32_t nx, std::int32_t ny)
{
    const double lon = g[0] + g[1] * nx / 2.0, lat = g[3] + g[5] * ny / 2.0;
    std::string target = "a projected system in metres";
    if (lon >= -180.0 && lon <= 180.0 && lat >= -80.0 && lat <= 84.0) {
        const int zone = std::min(60, static_cast<int>(std::floor((lon + 180.0) / 6.0)) + 1);
        target = "EPSG:" + std::to_string((lat >= 0.0 ? 32600 : 32700) + zone);
    }
    const std::filesystem::path in(path);
    const std::string out = (in.parent_path() / (in.stem().string() + "_utm.tif")).string();
    return "gdalwarp -t_srs " + target + " '" + path + "' '" + out + "'";
}

// The units of the band and of its coordinate system (none: metres assumed),
// with the warnings they call for.
Units unitsOf(const std::string& path, GDALRasterBand& band, int bandNumber, const OGRSpatialReference* srs,
              std::vector<std::string>& warnings)
{
    Units u;
    if (srs) {
        const char* name = nullptr;
        const double factor = srs->GetLinearUnits(&name);
        if (!(std::isfinite(factor) && factor > 0.0))
            throw Failure::inFile(path, "has a coordinate system without a linear unit; give it a projected system in metres");
        u.mapUnit = name && *name ? name : "unnamed unit";
        u.metresPerMapUnit = factor;
        u.heightUnit = u.mapUnit;
        u.metresPerHeightUnit = factor;
        if (srs->IsCompound()) {
            const char* verticalName = nullptr;
            const double vertical = srs->GetTargetLinearUnits("VERT_CS", &verticalName);
            if (std::isfinite(vertical) && vertical > 0.0 && verticalName && *verticalName) {
                u.heightUnit = verticalName;
                u.metresPerHeightUnit = vertical;
            }
        }
    } else {
        u.heightUnitFrom = "assumed";
    }
    const std::string unitType = band.GetUnitType() ? band.GetUnitType() : "";
    if (!unitType.empty()) {
        if (const double factor = metresPerUnitType(unitType); factor > 0.0) {
            u.heightUnit = unitType;
            u.heightUnitFrom = "band";
            u.metresPerHeightUnit = factor;
        } else {
            warnings.push_back(Failure::inFile(path, "band " + std::to_string(bandNumber) + " gives its unit as \"" +
                                                         unitType + "\", which is no length; the heights are taken in " +
                                                         u.heightUnit)
                                   .what());
        }
    }
    int has = 0;
    const double scale = band.GetScale(&has);
    if (has) u.scale = scale;
    const double offset = band.GetOffset(&has);
    if (has) u.offset = offset;
    if (!std::isfinite(u.scale) || u.scale == 0.0 || !std::isfinite(u.offset))
        throw Failure::inFile(path, "has a scale of " + numberText(u.scale) + " and an offset of " + numberText(u.offset) +
                                        ": its values cannot be heights");
    return u;
}

bool isVrtFile(const std::string& path) { return startsWithTag(path, "<VRTDataset"); }

void checkBlockSize(const std::string& path, std::int64_t blockX, std::int64_t blockY)
{
    if (blockX * blockY <= WINDOW_CELLS) return;
    const std::filesystem::path in(path);
    const std::string out = (in.parent_path() / (in.stem().string() + "_tiled.tif")).string();
    throw Failure::inFile(path, "stores its cells in blocks of " + std::to_string(blockX) + " x " + std::to_string(blockY) +
                                    " cells, more than crownmap holds at once (" + std::to_string(WINDOW_CELLS) +
                                    "); convert it into a tiled raster first, for example gdal_translate -co TILED=YES "
                                    "-co COMPRESS=DEFLATE -co BIGTIFF=IF_SAFER '" + path + "' '" + out + "'");
}

void checkBands(const std::string& path, GDALDataset& dataset)
{
    for (int b = 1; b <= dataset.GetRasterCount(); ++b) {
        int blockX = 0, blockY = 0;
        dataset.GetRasterBand(b)->GetBlockSize(&blockX, &blockY);
        checkBlockSize(path, blockX, blockY);
    }
}

constexpr int VRT_DEPTH_MAX = 8;  // VRTs naming VRTs; deeper (or a loop) is left to GDAL

// The files a VRT names, before GDAL opens any: none may be a FIFO, a device
// or a folder, nor store blocks beyond WINDOW_CELLS (from the block size the
// VRT records, else from the file).
void checkVrtSources(const std::string& vrt, int depth)
{
    const CPLXMLTreeCloser tree(CPLParseXMLFile(vrt.c_str()));
    if (!tree || depth > VRT_DEPTH_MAX) return;  // GDAL says what is wrong with it
    const std::string folder = std::filesystem::path(vrt).parent_path().string();
    const auto visit = [&](const auto& self, const CPLXMLNode* node) -> void {
        for (; node; node = node->psNext) {
            if (node->eType != CXT_Element) continue;
            const CPLXMLNode* source = CPLGetXMLNode(node, "SourceFilename");
            if (!source) source = CPLGetXMLNode(node, "SourceDataset");
            if (source && source->eType == CXT_Element) {
                const std::string named = CPLGetXMLValue(source, nullptr, "");
                const bool relative = std::string(CPLGetXMLValue(source, "relativeToVRT", "0")) == "1";
                const std::string file = relative ? CPLProjectRelativeFilename(folder.c_str(), named.c_str()) : named;
                if (const std::string kind = specialFileKind(file); !kind.empty())
                    throw Failure::inFile(vrt, "names " + quoteForMessage(file) + ", which is " + kind + ", not a raster file");
                requireOrdinarySidecars(file);
                struct stat st {};
                if (::stat(file.c_str(), &st) == 0) {
                    if (isVrtFile(file)) {
                        checkVrtSources(file, depth + 1);
                    } else if (const CPLXMLNode* p = CPLGetXMLNode(node, "SourceProperties")) {
                        checkBlockSize(file, std::atoll(CPLGetXMLValue(p, "BlockXSize", "0")),
                                       std::atoll(CPLGetXMLValue(p, "BlockYSize", "0")));
                    } else if (GDALDatasetUniquePtr d{GDALDataset::Open(file.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY)}) {
                        checkBands(file, *d);
                    }
                }
            }
            self(self, node->psChild);
        }
    };
    visit(visit, tree.get());
}

}  // namespace

double metresPerUnitType(const std::string& unitType)
{
    static const std::pair<const char*, double> KNOWN[] = {
        {"m", 1.0},           {"metre", 1.0},          {"metres", 1.0},         {"meter", 1.0},
        {"meters", 1.0},      {"cm", 0.01},            {"centimetre", 0.01},    {"centimetres", 0.01},
        {"centimeter", 0.01}, {"centimeters", 0.01},   {"ft", FOOT},            {"foot", FOOT},
        {"feet", FOOT},       {"international foot", FOOT}, {"us survey foot", US_SURVEY_FOOT},
        {"us survey feet", US_SURVEY_FOOT}, {"us-ft", US_SURVEY_FOOT}, {"ftus", US_SURVEY_FOOT},
        {"us_survey_foot", US_SURVEY_FOOT}, {"foot_us", US_SURVEY_FOOT}, {"us foot", US_SURVEY_FOOT},
    };
    std::string text = lowerCase(unitType);
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    for (const auto& [name, factor] : KNOWN)
        if (text == name) return factor;
    return 0.0;
}

InputRaster::InputRaster(const std::string& path, int band) : path_(path), bandNumber_(band)
{
    initialiseGdal();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw Failure::inFile(path, "the file does not exist");
    if (const std::string kind = specialFileKind(path); !kind.empty())
        throw Failure::inFile(path, "is " + kind + ", not a raster file");
    if (isVrtFile(path)) checkVrtSources(path, 0);
    requireOrdinarySidecars(path);
    CPLErrorReset();
    dataset_.reset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!dataset_) throw Failure::inFile(path, "cannot be read as a raster: " + lastGdalError(UNREADABLE));
    // Every file GDAL will read (a header beside the raster, a VRT's sources):
    // none may be one whose reading would wait for a writer.
    if (char** list = dataset_->GetFileList()) {
        std::string refused;
        for (char** f = list; *f && refused.empty(); ++f)
            if (const std::string kind = specialFileKind(*f); !kind.empty())
                refused = "reads " + quoteForMessage(*f) + ", which is " + kind + ", not a raster file";
        CSLDestroy(list);
        if (!refused.empty()) throw Failure::inFile(path, refused);
    }
    checkBands(path, *dataset_);
    const int bands = dataset_->GetRasterCount();
    if (bands < 1) throw Failure::inFile(path, "holds no raster band");
    if (band < 1 || band > bands)
        throw Failure::inFile(path, "has " + std::to_string(bands) + " band" + (bands == 1 ? "" : "s") + ", no band " +
                                        std::to_string(band));
    band_ = dataset_->GetRasterBand(band);
    if (GDALDataTypeIsComplex(band_->GetRasterDataType()))
        throw Failure::inFile(path, "band " + std::to_string(band) + " holds complex numbers (" +
                                        GDALGetDataTypeName(band_->GetRasterDataType()) +
                                        "), not heights: write the heights as real numbers first");
    if (bands > 1 && band == 1)
        warnings_.push_back(Failure::inFile(path, "has " + std::to_string(bands) +
                                                      " bands; band 1 is read as the heights (--band chooses another)")
                                .what());
    nx_ = dataset_->GetRasterXSize();
    ny_ = dataset_->GetRasterYSize();
    if (dataset_->GetGeoTransform(geotransform_.data()) != CE_None) {
        throw Failure::inFile(path, "has no geotransform: the cell size and the corner are unknown");
    }
    const auto& g = geotransform_;
    // Degrees first: their cells are rarely square, and the fix is the same.
    const OGRSpatialReference* found = dataset_->GetSpatialRef();
    if (found && found->IsGeocentric())
        throw Failure::inFile(path, "has a geocentric coordinate system (x, y and z from the earth's centre), which "
                                    "has no map plane; crownmap needs a projected system: reproject the raster first, "
                                    "for example " + reprojection(path, g, nx_, ny_));
    if (found && found->IsGeographic())
        throw Failure::inFile(path, "has a geographic coordinate system (cells in degrees); crownmap measures crowns in "
                                    "metres and needs a projected system: reproject the raster first, for example " +
                                        reprojection(path, g, nx_, ny_));
    if (g[2] != 0.0 || g[4] != 0.0) throw Failure::inFile(path, "has a rotated grid; only north-up rasters are handled");
    if (!(g[1] > 0.0) || !(g[5] < 0.0)) throw Failure::inFile(path, "is not north-up (the rows must run from north to south)");
    if (g[1] != -g[5])
        throw Failure::inFile(path, "has cells of " + std::to_string(g[1]) + " x " + std::to_string(-g[5]) +
                                        " map units; only square cells are handled");
    if (!found)
        warnings_.push_back(Failure::inFile(path, "has no coordinate system; the cell size and the heights are taken "
                                                  "as metres, and the outputs have no coordinate system")
                                .what());
    units_ = unitsOf(path, *band_, band, found, warnings_);
    // Areas are cells times the cell's area: they must be numbers for the whole raster.
    const double side = g[1] * units_.metresPerMapUnit;
    if (!std::isfinite(side * side * static_cast<double>(nx_) * static_cast<double>(ny_)) ||
        !std::isfinite(g[0] + static_cast<double>(nx_) * g[1]) || !std::isfinite(g[3] + static_cast<double>(ny_) * g[5]))
        throw Failure::inFile(path, "has cells of " + numberText(side) + " m, too large for the area of " +
                                        std::to_string(nx_) + " x " + std::to_string(ny_) + " cells to be a number");
    if (found) {
        // A system with an EPSG code is kept as that code, so that the same
        // system read from a GeoTIFF, a VRT or an ENVI header gives the same outputs.
        OGRSpatialReference srs(*found);
        if (!srs.GetAuthorityCode(nullptr)) srs.AutoIdentifyEPSG();
        const char* authority = srs.GetAuthorityName(nullptr);
        const char* code = srs.GetAuthorityCode(nullptr);
        if (authority && code && std::string(authority) == "EPSG") {
            srsWkt_ = std::string("EPSG:") + code;
        } else {
            char* wkt = nullptr;
            const char* options[] = {"FORMAT=WKT2_2019", nullptr};
            if (srs.exportToWkt(&wkt, options) == OGRERR_NONE && wkt) srsWkt_ = wkt;
            CPLFree(wkt);
        }
    }
}

HeightWindow InputRaster::read(const Rect& rect) const
{
    HeightWindow w;
    w.rect = rect;
    const std::size_t width = static_cast<std::size_t>(rect.width());
    const std::size_t cells = width * static_cast<std::size_t>(rect.height());
    w.heights.resize(cells);
    w.valid.assign(cells, 1);
    const bool masked = !(band_->GetMaskFlags() & GMF_ALL_VALID);
    // In slices of whole rows: the values in double are held for one slice only.
    const std::int32_t sliceRows =
        static_cast<std::int32_t>(std::max<std::int64_t>(1, WINDOW_CELLS / std::max<std::int64_t>(1, rect.width())));
    std::vector<double> values;
    // Single-precision heights taken as they are need no copy in double: the
    // double of a float narrows back to that float.
    const bool single = band_->GetRasterDataType() == GDT_Float32 && !units_.convertsHeights();
    for (std::int32_t y0 = rect.y0; y0 < rect.y1; y0 += std::min(sliceRows, rect.y1 - y0)) {
        const std::int32_t rows = std::min(sliceRows, rect.y1 - y0);
        const std::size_t first = static_cast<std::size_t>(y0 - rect.y0) * width;
        const std::size_t count = static_cast<std::size_t>(rows) * width;
        values.resize(single ? 0 : count);
        void* const into = single ? static_cast<void*>(w.heights.data() + first) : static_cast<void*>(values.data());
        if (band_->RasterIO(GF_Read, rect.x0, y0, rect.width(), rows, into, rect.width(), rows,
                            single ? GDT_Float32 : GDT_Float64, 0, 0) != CE_None)
            throw Failure::inFile(path_, "cannot read the cells of columns " + std::to_string(rect.x0) + ".." +
                                             std::to_string(rect.x1 - 1) + ", rows " + std::to_string(rect.y0) + ".." +
                                             std::to_string(rect.y1 - 1) + ": " + lastGdalError(UNREADABLE));
        if (masked && band_->GetMaskBand()->RasterIO(GF_Read, rect.x0, y0, rect.width(), rows, w.valid.data() + first,
                                                     rect.width(), rows, GDT_Byte, 0, 0) != CE_None)
            throw Failure::inFile(path_, "cannot read the mask of the raster: " + lastGdalError());
        if (units_.convertsHeights()) {
            // The band's value, scaled, in its own unit, then in metres.
            const Units& u = units_;
            for (double& v : values) {
                v = v * u.scale + u.offset;
                if (u.metresPerHeightUnit != 1.0) v *= u.metresPerHeightUnit;
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            // Heights are single precision in the whole chain.
            const float h = single ? w.heights[first + i] : static_cast<float>(values[i]);
            std::uint8_t& valid = w.valid[first + i];
            if (valid == 0 || !std::isfinite(h)) {
                valid = 0;
                w.heights[first + i] = 0.0f;
            } else {
                valid = 1;
                w.heights[first + i] = h;
            }
        }
    }
    return w;
}

HeightSummary InputRaster::summarise(int threads, const ReadProgress& progress) const
{
    // Windows of whole blocks, at most WINDOW_CELLS cells (a block is no larger):
    // whole rows where a band of blocks fits, else a band cut across.
    int blockXSize = 0, blockYSize = 0;
    band_->GetBlockSize(&blockXSize, &blockYSize);
    const std::int64_t blockX = std::clamp<std::int64_t>(blockXSize, 1, nx_);
    const std::int64_t blockY = std::clamp<std::int64_t>(blockYSize, 1, ny_);
    std::int64_t columns = nx_, rows = blockY;
    if (std::int64_t{nx_} * blockY <= WINDOW_CELLS)
        rows = std::min<std::int64_t>(ny_, std::max<std::int64_t>(1, WINDOW_CELLS / nx_ / blockY) * blockY);
    else
        columns = std::max<std::int64_t>(1, WINDOW_CELLS / blockY / blockX) * blockX;
    const std::int64_t across = (nx_ + columns - 1) / columns;
    const std::int64_t down = (ny_ + rows - 1) / rows;
    if (across * down > std::numeric_limits<std::int32_t>::max())
        throw Failure::inFile(path_, "has " + std::to_string(nx_) + " x " + std::to_string(ny_) + " cells, too many to read");
    const auto windows = static_cast<std::int32_t>(across * down);
    const int readers = std::max(1, std::min(threads, windows));
    // A GDAL dataset serves one thread at a time: every reader but the first,
    // this one, opens its own.
    std::vector<std::unique_ptr<InputRaster>> own(static_cast<std::size_t>(readers));
    std::vector<HeightSummary> parts(static_cast<std::size_t>(readers));
    std::mutex mutex;
    std::int32_t done = 0;
    double reported = 0.0;
    auto reportedAt = std::chrono::steady_clock::now();
    parallelFor(windows, readers, [&](std::int32_t index, int worker) {
        const auto w = static_cast<std::size_t>(worker);
        if (worker > 0 && !own[w]) own[w] = std::make_unique<InputRaster>(path_, bandNumber_);
        const InputRaster& reader = worker == 0 ? *this : *own[w];
        const std::int64_t x0 = index % across * columns, y0 = index / across * rows;
        const HeightWindow window = reader.read(Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                                                     static_cast<std::int32_t>(std::min<std::int64_t>(nx_, x0 + columns)),
                                                     static_cast<std::int32_t>(std::min<std::int64_t>(ny_, y0 + rows))});
        HeightSummary& part = parts[w];
        for (const float h : window.heights) part.maximum = std::max(part.maximum, static_cast<double>(h));
        for (const std::uint8_t v : window.valid) part.validCells += v;
        if (!progress) return;
        const std::lock_guard lock(mutex);
        const double complete = static_cast<double>(++done) / windows;
        // Often enough for a line that moves (at least each second on a huge
        // raster), seldom enough to cost nothing.
        const auto now = std::chrono::steady_clock::now();
        if (complete < reported + 0.001 && done < windows && now - reportedAt < std::chrono::seconds(1)) return;
        reported = complete;
        reportedAt = now;
        progress(complete);
    });
    HeightSummary all;
    for (const HeightSummary& part : parts) {
        all.maximum = std::max(all.maximum, part.maximum);
        all.validCells += part.validCells;
    }
    return all;
}

std::string InputRaster::fingerprint() const
{
    std::vector<std::string> files{path_};
    if (char** list = dataset_->GetFileList()) {
        for (char** f = list; *f; ++f) files.emplace_back(*f);
        CSLDestroy(list);
    }

    const auto endsWith = [](std::string name, const std::string& end) {
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    std::vector<std::string> lines;
    for (const std::string& name : files) {
        if (endsWith(name, ".aux.xml") || endsWith(name, ".ovr")) continue;
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0) {
            lines.push_back(name + " missing");
            continue;
        }
        const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        lines.push_back(name + " " + std::to_string(static_cast<long long>(st.st_size)) + ":" + std::to_string(ns));
    }
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    std::string fingerprint;
    for (const std::string& line : lines) fingerprint += line + "\n";
    return fingerprint;
}

}  // namespace forest::crownmap
