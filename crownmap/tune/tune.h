// crownmap tune: the detection settings (kernel, height limit, cleanup
// weights or variable window) that find the user's reference trees best, chosen inside plots
// where the reference is complete, with a cross-validated score beside the
// score of the choice.
//
// Every candidate is scored exactly as running crownmap with its settings and
// treematch on its tops inside the plots would score it: the tops come from
// the same detection and cleanup, read in windows around the plots that are
// widened until every top of a plot is settled as on the whole raster, and
// are matched by the same matching. The work is shared: one smoothing and one
// list of candidate tops per kernel and plot, one cleanup per weight set at
// the lowest height limit (whether a top is kept depends only on the higher
// tops, so the tops of a higher limit are a prefix of that list; so it is
// with a variable window), and the crown estimates of a top computed once for
// all weight sets.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/scoring.h"
#include "crownmap/plan/options.h"

namespace forest::crownmap {

struct HeightRange {
    double from = 1.0, to = 20.0, step = 0.5;
};

struct TuneSettings {
    std::string plots;  // polygons; empty: the references' convex hull buffered by maxDistance
    std::string plotName;     // field of the plots' names; empty: plot 1, plot 2, ...
    std::string heightField;  // of the reference trees; empty: height
    double maxDistance = 2.0;
    std::vector<std::string> kernels = kernelNames();
    HeightRange heights;
    std::vector<std::array<double, 3>> weights{{0.0, 0.0, 0.0}, {0.05, 0.1, 0.15}, {0.1, 0.2, 0.3}, {0.2, 0.4, 0.6}};
    // Variable windows tried beside the weight sets (core/variable_window.h).
    std::vector<VariableWindow> windows;
    int folds = 0;  // 0: one plot per fold up to 10 plots, else 5
    int jobs = 1;
    bool quiet = false;
    int band = 1;
};

// "FROM:TO:STEP" as --min-heights takes it; throws Failure otherwise.
HeightRange heightRangeFromText(const std::string& text);
// The height limits of a range, each rounded to a micrometre; throws Failure
// when the range gives none or leaves the range of --min-height.
std::vector<double> heightLimits(const HeightRange& range);
// "A,B,C" as --weights-grid takes each weight set.
std::array<double, 3> weightSetFromText(const std::string& text);
// Weight sets separated by ";" as --weights-grid takes them; "none": no
// weight set (the windows of --windows-grid alone).
std::vector<std::array<double, 3>> weightGridFromText(const std::string& text);
// Windows A,B separated by ";" as --windows-grid takes them.
std::vector<VariableWindow> windowGridFromText(const std::string& text);

struct TuneCandidate {
    std::string kernel;
    double minHeight = 0.0;
    std::array<double, 3> weights{};       // the defaults with a window
    std::optional<VariableWindow> window;  // instead of the cleanup
    match::Tally all;                 // every plot
    std::vector<match::Tally> units;  // each plot, or each half of a single plot
};

struct TuneFold {
    std::vector<int> heldOut;  // units
    std::size_t chosen = 0;    // candidate index
    match::Tally heldOutTally;
};

struct TunePlot {
    std::string name;
    std::int64_t referenceTrees = 0;
    std::array<double, 4> bounds{};  // west, south, east, north
};

struct TuneResult {
    std::vector<TuneCandidate> candidates;  // in search order
    std::vector<std::size_t> ranking;       // candidate indices, best first
    std::vector<TunePlot> plots;
    bool halves = false;                    // one plot, cross-validated by its west and east halves
    std::vector<TuneFold> folds;
    match::Tally crossValidated;
    std::vector<std::string> warnings;
    const TuneCandidate& best() const { return candidates[ranking.front()]; }
};

// Adds the counts and sums of t to sum.
using match::addTally;

// True when a comes before b: higher F, then the smaller difference between
// the counts of tops and reference trees; among equals the settings nearest
// crownmap's defaults: the height limit nearest the default (of two as near,
// the higher), then the default kernel, then the weights nearest the defaults
// (the smallest sum of the three differences); the search order last.
bool rankedBefore(const TuneCandidate& a, std::size_t ia, const TuneCandidate& b, std::size_t ib);

// The search; throws Failure naming the file at fault.
TuneResult tune(const std::string& chm, const std::string& reference, const TuneSettings& settings);

// Writes tune.csv and tune.json into outdir as one result set
// (crownmap/support/result_set.h); `afterMove` as publishResultSet takes it.
void writeTuneOutputs(const TuneResult& result, const std::string& chm, const std::string& reference,
                      const std::string& outdir, const TuneSettings& settings, const std::function<void()>& afterMove = {});
// The short table of the ten best and the crownmap command line.
std::string tuneSummary(const TuneResult& result, const std::string& chm, const std::string& outdir);

// The detection settings (kernel, height limit, weights, and the variable
// window where it holds one) of a tune.json or a run.json, its "parameters",
// with their crown limits (flood_limit and the grow block's min-height) where
// the file holds them, else those that follow its height limit. Throws
// Failure naming the file.
Options detectionSettingsFromFile(const std::string& path);

// The settings of a file into the options of a command line: each not given
// there; the crown limits not given follow a height limit given, else are
// the file's.
void takeSettings(const Options& file, const GivenOptions& given, Options& options);

}  // namespace forest::crownmap
