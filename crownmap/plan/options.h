// The parameters of one crownmap run, declared once for the command line and
// for the plan file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/growth_parameters.h"
#include "core/variable_window.h"
#include "crownmap/plan/diameter_model.h"

// CLI11 whole in the few files that build the command line: its validators
// are compiled into every file that includes it.
namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace forest::crownmap {

struct Options {
    std::string kernel = "gauss3";  // gauss3 gauss7 median3 median5 median7 none
    double minHeight = 6.0;         // detection height limit, metres
    std::array<double, 3> weights{0.1, 0.2, 0.3};  // allometry, slope breaks, semivariance
    // The variable window instead of the cleanup (core/variable_window.h):
    // the weights are then not used.
    std::optional<VariableWindow> window;
    std::string crowns = "flood,grow";
    double floodLimit = 3.0;        // where not given: floodLimitFor(minHeight)
    double floodTolerance = 0.3;
    GrowthParameters grow;          // its PIXELSIZE comes from the raster; UMINHEIGHT where not given: growMinHeightFor(minHeight)
    std::int32_t tileSize = 2048;   // core side of a tile, cells
    int band = 1;
    std::optional<DbhModel> dbhModel;  // stem diameters of the trees, none without
    // Stands, a grid and an area of interest (crownmap/plan/zones.h); empty or 0: none.
    std::string stands, standLayer, standId, area;
    double grid = 0.0;              // side of a grid cell, metres

    bool flood() const { return crowns == "flood,grow" || crowns == "flood"; }
    bool growing() const { return crowns == "flood,grow" || crowns == "grow"; }
};

// Kernel index of core/filters.h, -1 for none.
int kernelIndex(const std::string& name);
int kernelHalfWidthOf(const std::string& name);
// The kernels in the order of --kernel's help; and the check of a kernel name.
const std::vector<std::string>& kernelNames();
CLI::Validator kernelChoice();
// Throws Failure unless a weight lies in the range of --weights.
void requireWeightInRange(const std::string& name, double weight);

// A finite decimal number with a point, whatever the regional settings; every
// numeric option is checked by it before its range, since NaN passes CLI11's
// range checks (no comparison with it is true). "is nan, not a finite number".
CLI::Validator finiteNumber();
// A file name that is not empty (as an unset shell variable gives it).
CLI::Validator fileName();

// "A,B" as --window takes it, each within the range of --window; throws
// Failure otherwise.
VariableWindow windowFromText(const std::string& text);
// Throws Failure naming `name` unless A and B lie in the ranges of --window.
void requireWindowInRange(const std::string& name, const VariableWindow& window);
// "A,B" with the shortest digits that read back alike.
std::string windowText(const VariableWindow& window);

// A count that starts at 1 (a band, a number of jobs): "is 0, not a whole
// number from 1 up" otherwise.
CLI::Validator countFromOne();

// Declares every option of Options on the command line, with its default.
void addOptions(CLI::App& app, Options& options);

// The crown limits follow the tops' height limit: each is its default (the
// flooding's height limit 3 m, the growth's lowest edge height 4 m) times the
// height limit over its default 6 m, at most the default itself, rounded to a
// centimetre: half and two thirds of a height limit below 6 m. A crown limit
// above a top's height leaves that top a crown of a cell or a few.
double floodLimitFor(double minHeight);
double growMinHeightFor(double minHeight);

// The options the command line of addOptions gave (not left at their defaults).
struct GivenOptions {
    bool kernel = false, minHeight = false, weights = false, floodLimit = false, growMinHeight = false;
    bool window = false;  // with weights, the one choice of how tops are kept
};
GivenOptions givenOptions(const CLI::App& app);

// The crown limits not given set from the height limit.
void followHeightLimit(Options& options, const GivenOptions& given);

// A warning for each crown limit given at or above the tops' height limit,
// naming how many of the tops (their smoothed heights, as the crowns start
// from) lie below it; none when the limits follow the height limit.
std::vector<std::string> crownLimitWarnings(const Options& options, std::int64_t topsBelowFloodLimit,
                                            std::int64_t topsBelowGrowMinHeight);

nlohmann::ordered_json toJson(const Options& options);
// The options as toJson writes them, each checked against the range of its
// command-line option; throws Failure naming the first one out of range.
Options optionsFromJson(const nlohmann::json& j);

// A whole number of JSON between low and high (high >= 0); throws Failure
// naming `name` otherwise.
std::int64_t integerFromJson(const nlohmann::json& value, const std::string& name, std::int64_t low, std::int64_t high);

}  // namespace forest::crownmap
