// The canopy height raster as crownmap reads it: any single-band raster GDAL
// opens, north-up with square cells, read window by window.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gdal_priv.h>

namespace forest::crownmap {

struct Rect {
    std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // columns x0..x1-1, rows y0..y1-1
    std::int32_t width() const { return x1 - x0; }
    std::int32_t height() const { return y1 - y0; }
    bool contains(std::int32_t x, std::int32_t y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// One window of heights: no-data, masked, NaN and infinite cells are ground
// (height 0) and marked invalid.
struct HeightWindow {
    Rect rect;
    std::vector<float> heights;
    std::vector<std::uint8_t> valid;
};

class InputRaster {
public:
    // Opens `path` and checks band and grid; fails with the file named.
    InputRaster(const std::string& path, int band);
    InputRaster(const InputRaster&) = delete;
    InputRaster& operator=(const InputRaster&) = delete;

    std::int32_t nx() const { return nx_; }
    std::int32_t ny() const { return ny_; }
    const std::array<double, 6>& geotransform() const { return geotransform_; }
    double pixelSize() const { return geotransform_[1]; }
    // "EPSG:<code>" when the system has one, else its WKT; empty for none.
    const std::string& srsWkt() const { return srsWkt_; }

    HeightWindow read(const Rect& rect) const;
    // The largest valid height (0 when there is none), read block by block,
    // by `threads` threads each with its own handle on the file.
    double maximumHeight(int threads = 1) const;
    // Every file GDAL reads for the raster (the file itself, a header beside
    // it, the rasters a VRT names), a line each: "name size:modification time
    // in ns", in name order. GDAL's own side files (.aux.xml, .ovr) are left
    // out: reading them changes no cell. Changes when any of the files does.
    std::string fingerprint() const;

private:
    std::string path_;
    int bandNumber_ = 1;
    GDALDatasetUniquePtr dataset_;
    GDALRasterBand* band_ = nullptr;
    std::int32_t nx_ = 0, ny_ = 0;
    std::array<double, 6> geotransform_{};
    std::string srsWkt_;
};

}  // namespace forest::crownmap
