// The two dates' rasters on the first date's grid: the first date's heights
// as crownmap reads them, the second date's resampled onto that grid
// (bilinear, through GDAL's warper, after moving its georeference back by the
// shift), and the crown label rasters of both runs (nearest cell), read a
// block of rows at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gdal_priv.h>

#include "crownmap/change/tree_change.h"
#include "crownmap/plan/input.h"

namespace forest::crownmap {

struct DateRows {
    Rect rect;                              // of the first date's grid
    std::vector<float> oldHeights;          // m
    std::vector<std::uint8_t> oldValid;
    std::vector<double> newHeights;         // m, NaN where the second date has no valid value
    std::vector<std::int32_t> oldLabels, newLabels;  // crown ids, 0: none (all 0 without a crown method)

    std::size_t at(std::int32_t column, std::int32_t row) const
    {
        return static_cast<std::size_t>(row - rect.y0) * static_cast<std::size_t>(rect.width()) +
               static_cast<std::size_t>(column - rect.x0);
    }
    bool bothValid(std::size_t k) const { return oldValid[k] != 0 && !std::isnan(newHeights[k]); }
};

class DatePair {
public:
    // The label rasters are empty paths when no crown method ran.
    DatePair(const std::string& oldChm, const std::string& newChm, int band, const std::string& oldLabels,
             const std::string& newLabels, const Alignment& shift);
    ~DatePair();

    const InputRaster& first() const { return old_; }
    std::int32_t nx() const { return old_.nx(); }
    std::int32_t ny() const { return old_.ny(); }

    DateRows read(const Rect& rect) const;
    // The cell of the first date's grid holding a map point; false outside.
    bool cellOf(double x, double y, std::int32_t& column, std::int32_t& row) const;
    // The highest valid height of the first date (second false) or the
    // second, over the cells within `radius` metres of the point (at least
    // its own cell and the eight around it); none when none is valid or the
    // point lies outside the grid.
    std::optional<double> highestNear(bool second, double x, double y, double radius) const;

private:
    InputRaster old_;
    Units newUnits_;
    std::string newPath_, oldLabelsPath_, newLabelsPath_;
    // The files the VRTs below read, open for as long as they are.
    std::vector<GDALDatasetUniquePtr> sources_;
    GDALDatasetUniquePtr newShifted_, newHeights_, oldLabels_, newLabelsShifted_, newLabels_;
};

}  // namespace forest::crownmap
