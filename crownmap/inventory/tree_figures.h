// The forest inventory of a crownmap run: the stem diameter of a tree from
// its height and crown, and the figures of a crown from its cells' heights.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "crownmap/plan/diameter_model.h"

namespace forest::crownmap {

// Breast height, m: a tree lower than this has no stem diameter.
constexpr float BREAST_HEIGHT_M = 1.3f;

// The diameter at breast height, cm, of a tree of this height and crown
// diameter (metres); NaN, no estimate, for a tree under breast height (its
// height as a float below BREAST_HEIGHT_M), a crown diameter not above 0, or
// where the model gives no finite number.
double dbhCm(const DbhModel& model, double heightM, double crownDiameterM);
// The diameter, m, of a disc of the crown's area (m²).
double crownDiameterM(double areaM2);
// The stem's cross-section at breast height, m², of a diameter in cm (NaN
// stays NaN).
double basalAreaM2(double dbhCm);

// Figures of a crown's cells (valid CHM cells only).
struct CrownHeights {
    double volumeM3 = 0.0;  // sum of the heights times the cell area
    float p50 = 0.0f, p90 = 0.0f, p95 = 0.0f;
};

// The nearest-rank percentile p (1..100) of heights sorted ascending: the
// value at rank ceil(p / 100 * n), counted from 1. `sorted` is not empty.
float nearestRank(const std::vector<float>& sorted, int p);

// The figures of a crown from its cells' heights sorted ascending (not
// empty); the heights are summed in that order, so that the volume does not
// depend on how tiles cut the crown.
CrownHeights crownHeights(const std::vector<float>& sorted, double cellAreaM2);

}  // namespace forest::crownmap
