// The model of a tree's stem diameter from its height and crown, as a run's
// parameters hold it; the diameters themselves are crownmap/inventory's.
#pragma once

#include <string>

namespace forest::crownmap {

// dbh_cm = a * (height_m * crown_diameter_m)^b, fitted to field plots.
struct DbhModel {
    double a = 0.0;
    double b = 0.0;
    bool operator==(const DbhModel&) const = default;
};

// The model of "A,B" (two numbers with a decimal point), finite, A > 0 and
// B >= 0; throws Failure saying what is wrong otherwise.
DbhModel parseDbhModel(const std::string& text);
// Throws Failure unless the model is finite, a > 0 and b >= 0.
void checkDbhModel(const DbhModel& model);

}  // namespace forest::crownmap
