/*
 * Puts both dates' heights and crown labels on the first date's grid without writing resampled
 * files. The constructor lays in-memory VRTs over each second-date raster: first the band with its
 * origin moved back by the shift, then a warp onto the grid. read() pulls one rectangle through
 * them and brings the new heights to metres, and highestNear() calls read() for the cells around a
 * tree top.
 */
#include "crownmap/change/date_rasters.h"

#include <cmath>
#include <limits>

#include <gdal_utils.h>

#include "core/failure.h"
#include "crownmap/support/gdal_support.h"

namespace forest::crownmap {

namespace {

// The words in the form GDAL's option parsers take, ended by a null pointer. The pointers lead
// into the strings of words, so they hold only while words is left unchanged.
struct ArgList {
    std::vector<std::string> words;
    std::vector<char*> pointers;
    char** get()
    {
        pointers.clear();
        for (std::string& w : words) pointers.push_back(w.data());
        pointers.push_back(nullptr);
        return pointers.data();
    }
};

std::string exact(double v)
{
    // 17 significant digits bring a double back unchanged from its text, so the warper gets the
    // grid's extent and not a rounded one.
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Band `band` of `path` as an in-memory VRT whose georeference is moved back
// by the shift.
GDALDatasetUniquePtr shiftedBand(const std::string& path, int band, const Alignment& shift,
                                 std::vector<GDALDatasetUniquePtr>& sources)
{
    // The source goes to the caller's list at once, since the VRT reads its cells on demand and
    // needs the file open after this function returns.
    sources.emplace_back(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    GDALDataset* source = sources.back().get();
    if (!source) throw Failure::inFile(path, "cannot be opened: " + lastGdalError());
    ArgList args{{"-of", "VRT", "-b", std::to_string(band)}, {}};
    GDALTranslateOptions* options = GDALTranslateOptionsNew(args.get(), nullptr);
    GDALDatasetUniquePtr vrt(GDALDataset::FromHandle(GDALTranslate("", GDALDataset::ToHandle(source), options, nullptr)));
    GDALTranslateOptionsFree(options);
    if (!vrt) throw Failure::inFile(path, "cannot be read: " + lastGdalError());
    std::array<double, 6> g{};
    vrt->GetGeoTransform(g.data());
    // Only the origin moves, the cells keep their values: with a shift of 0.8 m east, an origin at
    // 1000.0 becomes 999.2.
    g[0] -= shift.east;
    g[3] -= shift.north;
    vrt->SetGeoTransform(g.data());
    return vrt;
}

// `source` warped onto the first date's grid, as a VRT read on demand. The
// transformation is exact (no approximation by the warper), so that a cell's
// value is the same whichever block reads it.
GDALDatasetUniquePtr onGrid(GDALDataset& source, const InputRaster& grid, const char* resampling, const char* type,
                            const char* noData, const std::string& path)
{
    const auto& g = grid.geotransform();
    // -te takes west, south, east, north; south is the lower edge of the last row, as g[5] is
    // negative on a north-up raster. With -ts the cells coincide with the grid's, so one Rect
    // addresses both dates.
    ArgList args{{"-of", "VRT", "-r", resampling, "-ot", type, "-wt", type, "-et", "0", "-dstnodata", noData, "-te",
                  exact(g[0]), exact(g[3] + g[5] * grid.ny()), exact(g[0] + g[1] * grid.nx()), exact(g[3]), "-ts",
                  std::to_string(grid.nx()), std::to_string(grid.ny())},
                 {}};
    GDALWarpAppOptions* options = GDALWarpAppOptionsNew(args.get(), nullptr);
    GDALDatasetH handle = GDALDataset::ToHandle(&source);
    GDALDatasetUniquePtr warped(GDALDataset::FromHandle(GDALWarp("", nullptr, 1, &handle, options, nullptr)));
    GDALWarpAppOptionsFree(options);
    if (!warped) throw Failure::inFile(path, "cannot be resampled onto the first date's grid: " + lastGdalError());
    return warped;
}

void readBand(GDALDataset& ds, const Rect& r, GDALDataType type, void* into, const std::string& path)
{
    if (ds.GetRasterBand(1)->RasterIO(GF_Read, r.x0, r.y0, r.width(), r.height(), into, r.width(), r.height(), type, 0, 0,
                                      nullptr) != CE_None)
        throw Failure::inFile(path, "cannot be read: " + lastGdalError());
}

}  // namespace

DatePair::DatePair(const std::string& oldChm, const std::string& newChm, int band, const std::string& oldLabels,
                   const std::string& newLabels, const Alignment& shift)
    : old_(oldChm, band), newPath_(newChm), oldLabelsPath_(oldLabels), newLabelsPath_(newLabels)
{
    // The warped cells still hold the band's raw values, so the second date's units are kept here
    // for read() to apply.
    newUnits_ = InputRaster(newChm, band).units();
    newShifted_ = shiftedBand(newChm, band, shift, sources_);
    newHeights_ = onGrid(*newShifted_, old_, "bilinear", "Float64", "nan", newChm);
    if (!oldLabels.empty()) {
        oldLabels_.reset(GDALDataset::Open(oldLabels.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
        if (!oldLabels_) throw Failure::inFile(oldLabels, "cannot be opened: " + lastGdalError());
        newLabelsShifted_ = shiftedBand(newLabels, 1, shift, sources_);
        // Labels are ids and must not be averaged: between crowns 4 and 8, bilinear resampling
        // would name crown 6.
        newLabels_ = onGrid(*newLabelsShifted_, old_, "near", "Int32", "0", newLabels);
    }
}

// Members are destroyed in reverse order of declaration, so each warp goes before the shifted VRT
// it reads, and those before the files in sources_.
DatePair::~DatePair() = default;

DateRows DatePair::read(const Rect& rect) const
{
    DateRows rows;
    rows.rect = rect;
    HeightWindow w = old_.read(rect);
    rows.oldHeights = std::move(w.heights);
    rows.oldValid = std::move(w.valid);
    const std::size_t cells = rows.oldHeights.size();
    rows.newHeights.resize(cells);
    readBand(*newHeights_, rect, GDT_Float64, rows.newHeights.data(), newPath_);
    // As crownmap reads a height: the band's value scaled, then in metres.
    const Units& u = newUnits_;
    for (double& v : rows.newHeights) {
        // Infinite values become NaN too, so bothValid() and highestNear() need only the one test.
        if (!std::isfinite(v)) {
            v = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        if (u.convertsHeights()) {
            v = v * u.scale + u.offset;
            if (u.metresPerHeightUnit != 1.0) v *= u.metresPerHeightUnit;
        }
    }
    // Without label rasters the vectors still get their full size, so at() indexes them like the
    // heights.
    rows.oldLabels.assign(cells, 0);
    rows.newLabels.assign(cells, 0);
    if (oldLabels_) {
        readBand(*oldLabels_, rect, GDT_Int32, rows.oldLabels.data(), oldLabelsPath_);
        readBand(*newLabels_, rect, GDT_Int32, rows.newLabels.data(), newLabelsPath_);
    }
    return rows;
}

bool DatePair::cellOf(double x, double y, std::int32_t& column, std::int32_t& row) const
{
    const auto& g = old_.geotransform();
    // Rows count down from the top edge: with g[3] = 500 and g[5] = -0.5, y = 498.8 gives 2.4 and
    // so row 2.
    const double c = std::floor((x - g[0]) / g[1]), r = std::floor((y - g[3]) / g[5]);
    // Written as a negated test so that a NaN coordinate, for which each comparison is false, is
    // refused before the casts.
    if (!(c >= 0.0 && r >= 0.0 && c < nx() && r < ny())) return false;
    column = static_cast<std::int32_t>(c);
    row = static_cast<std::int32_t>(r);
    return true;
}

std::optional<double> DatePair::highestNear(bool second, double x, double y, double radius) const
{
    std::int32_t column = 0, row = 0;
    if (!cellOf(x, y, column, row)) return std::nullopt;
    const auto& g = old_.geotransform();
    const double side = g[1] * old_.units().metresPerMapUnit;
    // A radius of 1.5 m reaches 3 cells of 0.5 m, and still 1 cell of 2 m. The square's corners
    // are dropped in the loop: 3 by 3 cells off is 2.12 m.
    const std::int32_t reach = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::floor(radius / side)));
    const Rect rect{std::max(0, column - reach), std::max(0, row - reach), std::min(nx(), column + reach + 1),
                    std::min(ny(), row + reach + 1)};
    const DateRows cells = read(rect);
    std::optional<double> highest;
    for (std::int32_t r = rect.y0; r < rect.y1; ++r)
        for (std::int32_t c = rect.x0; c < rect.x1; ++c) {
            const std::int32_t dc = c - column, dr = r - row;
            // The eight around always; further ones within the radius.
            if (std::max(std::abs(dc), std::abs(dr)) > 1 && std::hypot(dc, dr) * side > radius) continue;
            const std::size_t k = cells.at(c, r);
            const bool valid = second ? !std::isnan(cells.newHeights[k]) : cells.oldValid[k] != 0;
            if (!valid) continue;
            const double v = second ? cells.newHeights[k] : static_cast<double>(cells.oldHeights[k]);
            if (!highest || v > *highest) highest = v;
        }
    return highest;
}

}  // namespace forest::crownmap
