#include "crownmap/input.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include "core/failure.h"
#include "crownmap/gdal_support.h"
#include "crownmap/parallel.h"

namespace forest::crownmap {

namespace {

const std::string UNREADABLE = "not a raster GDAL can read";

}  // namespace

InputRaster::InputRaster(const std::string& path, int band) : path_(path), bandNumber_(band)
{
    initialiseGdal();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw Failure::inFile(path, "the file does not exist");
    CPLErrorReset();
    dataset_.reset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!dataset_) throw Failure::inFile(path, "cannot be read as a raster: " + lastGdalError(UNREADABLE));
    const int bands = dataset_->GetRasterCount();
    if (bands < 1) throw Failure::inFile(path, "holds no raster band");
    if (band < 1 || band > bands)
        throw Failure::inFile(path, "has " + std::to_string(bands) + " band" + (bands == 1 ? "" : "s") + ", no band " +
                                        std::to_string(band));
    band_ = dataset_->GetRasterBand(band);
    nx_ = dataset_->GetRasterXSize();
    ny_ = dataset_->GetRasterYSize();
    if (dataset_->GetGeoTransform(geotransform_.data()) != CE_None) {
        throw Failure::inFile(path, "has no geotransform: the cell size and the corner are unknown");
    }
    const auto& g = geotransform_;
    if (g[2] != 0.0 || g[4] != 0.0) throw Failure::inFile(path, "has a rotated grid; only north-up rasters are handled");
    if (!(g[1] > 0.0) || !(g[5] < 0.0)) throw Failure::inFile(path, "is not north-up (the rows must run from north to south)");
    if (g[1] != -g[5])
        throw Failure::inFile(path, "has cells of " + std::to_string(g[1]) + " x " + std::to_string(-g[5]) +
                                        " map units; only square cells are handled");
    if (const OGRSpatialReference* found = dataset_->GetSpatialRef()) {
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
    const std::size_t cells = static_cast<std::size_t>(rect.width()) * static_cast<std::size_t>(rect.height());
    std::vector<double> values(cells);
    if (band_->RasterIO(GF_Read, rect.x0, rect.y0, rect.width(), rect.height(), values.data(), rect.width(),
                        rect.height(), GDT_Float64, 0, 0) != CE_None)
        throw Failure::inFile(path_, "cannot read the cells of columns " + std::to_string(rect.x0) + ".." +
                                         std::to_string(rect.x1 - 1) + ", rows " + std::to_string(rect.y0) + ".." +
                                         std::to_string(rect.y1 - 1) + ": " + lastGdalError(UNREADABLE));
    w.valid.assign(cells, 1);
    if (!(band_->GetMaskFlags() & GMF_ALL_VALID)) {
        if (band_->GetMaskBand()->RasterIO(GF_Read, rect.x0, rect.y0, rect.width(), rect.height(), w.valid.data(),
                                           rect.width(), rect.height(), GDT_Byte, 0, 0) != CE_None)
            throw Failure::inFile(path_, "cannot read the mask of the raster: " + lastGdalError());
    }
    w.heights.resize(cells);
    for (std::size_t i = 0; i < cells; ++i) {
        // Heights are single precision in the whole chain.
        const float h = static_cast<float>(values[i]);
        if (w.valid[i] == 0 || !std::isfinite(h)) {
            w.valid[i] = 0;
            w.heights[i] = 0.0f;
        } else {
            w.valid[i] = 1;
            w.heights[i] = h;
        }
    }
    return w;
}

double InputRaster::maximumHeight(int threads) const
{
    int blockX = 0, blockY = 0;
    band_->GetBlockSize(&blockX, &blockY);
    const std::int32_t rows = std::max(1, std::min(ny_, std::max(blockY, static_cast<int>(1 << 20) / std::max(1, nx_))));
    const std::int32_t stripes = (ny_ + rows - 1) / rows;
    const int readers = std::max(1, std::min(threads, stripes));
    // A GDAL dataset serves one thread at a time: every reader but the first,
    // this one, opens its own.
    std::vector<std::unique_ptr<InputRaster>> own(static_cast<std::size_t>(readers));
    std::vector<double> best(static_cast<std::size_t>(readers), 0.0);
    parallelFor(stripes, readers, [&](std::int32_t stripe, int worker) {
        const auto w = static_cast<std::size_t>(worker);
        if (worker > 0 && !own[w]) own[w] = std::make_unique<InputRaster>(path_, bandNumber_);
        const InputRaster& reader = worker == 0 ? *this : *own[w];
        const HeightWindow window = reader.read(Rect{0, stripe * rows, nx_, std::min(ny_, (stripe + 1) * rows)});
        for (const float h : window.heights) best[w] = std::max(best[w], static_cast<double>(h));
    });
    return *std::max_element(best.begin(), best.end());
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
