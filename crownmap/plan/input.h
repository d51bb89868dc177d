// The canopy height raster as crownmap reads it: any single-band raster GDAL
// opens, north-up with square cells, read window by window.
//
// Units. Heights and distances are metres inside crownmap, map coordinates
// stay in the input's own system. A height is the band's value times its
// scale plus its offset, in the band's unit type where it names a length
// crownmap knows (m, cm, ft, US survey foot), else in the linear unit of the
// coordinate system; the cell size is in that system's linear unit. A
// geographic system (degrees) is refused. Values in metres without scale and
// offset are taken as they are, untouched by any arithmetic.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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

// The units found for a raster and the factors that bring them to metres.
struct Units {
    std::string mapUnit = "metre";      // of the coordinate system
    double metresPerMapUnit = 1.0;
    std::string heightUnit = "metre";
    std::string heightUnitFrom = "coordinate system";  // "band", "coordinate system" or "assumed"
    double metresPerHeightUnit = 1.0;
    double scale = 1.0, offset = 0.0;   // the band's

    // True when heights need arithmetic to become metres.
    bool convertsHeights() const { return scale != 1.0 || offset != 0.0 || metresPerHeightUnit != 1.0; }
    bool operator==(const Units&) const = default;
};

// Metres per unit of a band's unit type ("m", "metre", "ft", "US survey
// foot", ...); 0 when the text names no length crownmap knows.
double metresPerUnitType(const std::string& unitType);

// The summary of every cell: the largest valid height (0 when there is none)
// and the number of valid cells.
struct HeightSummary {
    double maximum = 0.0;
    std::int64_t validCells = 0;
};

// Memory. Whatever sizes a file declares, a reader holds at most
// WINDOW_CELLS cells of a window being summarised, reads any window in slices
// of at most that many cells, and GDAL's block cache stays at its cap
// (initialiseGdal). A file stored in blocks (tiles or strips) of more than
// WINDOW_CELLS cells, or a VRT naming one, is refused with the command that
// converts it: one block alone would exceed what a reader may hold.
constexpr std::int64_t WINDOW_CELLS = std::int64_t{1} << 22;

// The share of a long pass done, 0 to 1.
using ReadProgress = std::function<void(double)>;

// One window of heights: no-data, masked, NaN and infinite cells are ground
// (height 0) and marked invalid.
struct HeightWindow {
    Rect rect;
    std::vector<float> heights;
    std::vector<std::uint8_t> valid;
};

class InputRaster {
public:
    // Opens `path` and checks band, grid, units and block size; fails with the
    // file named. A FIFO, a device or a folder, given or named by a VRT, is
    // refused before GDAL opens it (opening a FIFO would wait for a writer).
    InputRaster(const std::string& path, int band);
    InputRaster(const InputRaster&) = delete;
    InputRaster& operator=(const InputRaster&) = delete;

    std::int32_t nx() const { return nx_; }
    std::int32_t ny() const { return ny_; }
    const std::array<double, 6>& geotransform() const { return geotransform_; }
    // "EPSG:<code>" when the system has one, else its WKT; empty for none.
    const std::string& srsWkt() const { return srsWkt_; }
    const Units& units() const { return units_; }
    // What a run on this raster should say, though it succeeds: no coordinate
    // system, band 1 of several, a unit type that is no length.
    const std::vector<std::string>& warnings() const { return warnings_; }

    // Heights in metres.
    HeightWindow read(const Rect& rect) const;
    // Every cell read window by window (whole blocks, at most WINDOW_CELLS
    // cells each), by `threads` threads each with its own handle on the file.
    HeightSummary summarise(int threads = 1, const ReadProgress& progress = {}) const;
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
    Units units_;
    std::vector<std::string> warnings_;
};

}  // namespace forest::crownmap
