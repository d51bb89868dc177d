#include "crownmap/tune/tune.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "core/atomic_file.h"
#include "core/cleanup.h"
#include "core/coordinates.h"
#include "core/failure.h"
#include "core/message_text.h"
#include "core/plots.h"
#include "core/tree_files.h"
#include "crownmap/support/gdal_support.h"
#include "crownmap/plan/input.h"
#include "crownmap/pipeline/merge.h"
#include "crownmap/support/parallel.h"
#include "crownmap/support/result_set.h"
#include "crownmap/support/work_file.h"
#include "crownmap/plan/plan.h"
#include "crownmap/plan/polygon_file.h"
#include "crownmap/pipeline/tile.h"

namespace forest::crownmap {

namespace {

constexpr int FEW_REFERENCE_TREES = 10;
constexpr int AUTOMATIC_FOLDS = 5;
constexpr int LEAVE_ONE_OUT_UP_TO = 10;
constexpr std::size_t SHOWN = 10;

// The shortest text that reads back as the same double.
std::string shortest(double value)
{
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

double numberFromText(const std::string& text, const std::string& what)
{
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, value);
    if (text.empty() || r.ec != std::errc() || r.ptr != end || !std::isfinite(value))
        throw Failure(what + " takes numbers with a decimal point, not \"" + text + "\"");
    return value;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

using match::Plot;

match::TreeFile rasterSystem(const InputRaster& raster, const std::string& chm)
{
    return match::coordinateSystemOf(chm, raster.srsWkt());
}

// The plots under the rule of stands and areas (crownmap/plan/polygon_file.h),
// named by the field --plot-name where given.
std::vector<Plot> readPlots(const std::string& path, const std::string& nameField, const std::string& rasterSrsWkt,
                            std::vector<std::string>& warnings)
{
    PolygonSource source{path, "", nameField, "plot", true};
    const PolygonFile file = readPolygonFile(source, rasterSrsWkt, warnings);
    std::vector<Plot> plots;
    for (const PolygonFeature& feature : file.features) {
        const std::string number = "plot " + std::to_string(plots.size() + 1);
        const std::string name = nameField.empty() || feature.id.is_null() ? number
                                 : feature.id.is_string()                   ? feature.id.get<std::string>()
                                                                            : feature.id.dump();
        plots.push_back(match::plotOf(name, feature.geometry.get()));
    }
    if (plots.empty()) throw Failure::inFile(path, "holds no plot");
    return plots;
}

// The size and the FNV-1a hash of the file's bytes.
std::string fingerprintOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    if (in) content << in.rdbuf();
    if (!in || in.bad()) throw Failure::inFile(path, "cannot be read");
    const std::string bytes = content.str();
    char text[64];
    std::snprintf(text, sizeof text, "%zu bytes, fnv1a64 %016llx", bytes.size(), static_cast<unsigned long long>(fnv1a(bytes)));
    return text;
}

// A top kept inside a plot.
struct PlotTop {
    std::int32_t column, row;
    float smoothed;  // the height limit's
    float height;    // raw, scored against the reference's heights as treematch scores crownmap's tops
    double x, y;
};

// A scoring unit: a plot, or a half of a single plot.
struct Unit {
    std::size_t plot = 0;
    int half = -1;  // -1 whole, 0 west, 1 east of the plot's centre
    double centre = 0.0;
    std::vector<match::Tree> reference;  // file order
    bool holds(double x) const { return half < 0 || (half == 0 ? x < centre : x >= centre); }
};

// The sum of the weights' distances from the defaults.
double weightDistance(const std::array<double, 3>& weights)
{
    const Options defaults;
    double sum = 0.0;
    for (std::size_t i = 0; i < weights.size(); ++i) sum += std::fabs(weights[i] - defaults.weights[i]);
    return sum;
}

// a before b among candidates of equal scores: the height limit nearest
// crownmap's default, then the higher; the default kernel; the cleanup
// before a window; the weights nearest the defaults; the search order last.
bool nearerTheDefaults(const TuneCandidate& a, std::size_t ia, const TuneCandidate& b, std::size_t ib)
{
    const Options defaults;
    const double heightA = std::fabs(a.minHeight - defaults.minHeight), heightB = std::fabs(b.minHeight - defaults.minHeight);
    if (heightA != heightB) return heightA < heightB;
    if (a.minHeight != b.minHeight) return a.minHeight > b.minHeight;
    const bool kernelA = a.kernel == defaults.kernel, kernelB = b.kernel == defaults.kernel;
    if (kernelA != kernelB) return kernelA;
    if (a.window.has_value() != b.window.has_value()) return !a.window.has_value();  // the cleanup, the default
    const double weightsA = weightDistance(a.weights), weightsB = weightDistance(b.weights);
    if (weightsA != weightsB) return weightsA < weightsB;
    return ia < ib;
}

// a before b by the stated rule on the given tallies of the two candidates.
bool better(const match::Tally& a, const TuneCandidate& ca, std::size_t ia, const match::Tally& b, const TuneCandidate& cb,
            std::size_t ib)
{
    // F = 2m / (r + d), compared exactly.
    const auto fa = static_cast<long double>(a.matched) * static_cast<long double>(b.reference + b.detected);
    const auto fb = static_cast<long double>(b.matched) * static_cast<long double>(a.reference + a.detected);
    if (fa != fb) return fa > fb;
    const std::int64_t biasA = std::abs(a.detected - a.reference), biasB = std::abs(b.detected - b.reference);
    if (biasA != biasB) return biasA < biasB;
    return nearerTheDefaults(ca, ia, cb, ib);
}

}  // namespace

HeightRange heightRangeFromText(const std::string& text)
{
    const std::vector<std::string> parts = split(text, ':');
    if (parts.size() != 3) throw Failure("--min-heights takes FROM:TO:STEP in metres (1:20:0.5), not \"" + text + "\"");
    return HeightRange{numberFromText(parts[0], "--min-heights"), numberFromText(parts[1], "--min-heights"),
                       numberFromText(parts[2], "--min-heights")};
}

std::vector<double> heightLimits(const HeightRange& r)
{
    if (!(r.step > 0.0)) throw Failure("--min-heights: the step is " + shortest(r.step) + ", not above 0");
    if (r.from > r.to)
        throw Failure("--min-heights: from " + shortest(r.from) + " m to " + shortest(r.to) + " m gives no height limit");
    std::vector<double> limits;
    for (std::int64_t i = 0;; ++i) {
        const double value = std::nearbyint((r.from + static_cast<double>(i) * r.step) * 1e6) / 1e6;
        if (value > r.to + r.step * 1e-9) break;
        if (limits.size() >= 10000) throw Failure("--min-heights gives more than 10000 height limits");
        Options o;
        o.minHeight = value;
        try {
            optionsFromJson(toJson(o));  // in the range of --min-height
        } catch (const Failure& e) {
            throw Failure("--min-heights gives " + shortest(value) + " m: " + e.what());
        }
        limits.push_back(value);
    }
    return limits;
}

std::array<double, 3> weightSetFromText(const std::string& text)
{
    const std::vector<std::string> parts = split(text, ',');
    if (parts.size() != 3) throw Failure("--weights-grid takes sets of three weights A,B,C separated by ;, not \"" + text + "\"");
    std::array<double, 3> w{};
    for (int i = 0; i < 3; ++i) {
        w[static_cast<std::size_t>(i)] = numberFromText(parts[static_cast<std::size_t>(i)], "--weights-grid");
        requireWeightInRange("--weights-grid", w[static_cast<std::size_t>(i)]);
    }
    return w;
}

std::vector<std::array<double, 3>> weightGridFromText(const std::string& text)
{
    if (text == "none") return {};
    std::vector<std::array<double, 3>> grid;
    for (const std::string& set : split(text, ';')) grid.push_back(weightSetFromText(set));
    if (grid.empty()) throw Failure("--weights-grid names no weight set");
    return grid;
}

std::vector<VariableWindow> windowGridFromText(const std::string& text)
{
    std::vector<VariableWindow> grid;
    if (text.empty()) return grid;
    for (const std::string& set : split(text, ';')) {
        try {
            grid.push_back(windowFromText(set));
        } catch (const Failure& e) {
            std::string message = e.what();
            if (message.starts_with("--window")) message.replace(0, 8, "--windows-grid");
            throw Failure(message);
        }
    }
    return grid;
}

bool rankedBefore(const TuneCandidate& a, std::size_t ia, const TuneCandidate& b, std::size_t ib)
{
    return better(a.all, a, ia, b.all, b, ib);
}

namespace {

// The height limits searched, once the kernels and weight sets are checked.
std::vector<double> checkedHeightLimits(const TuneSettings& settings)
{
    if (settings.kernels.empty()) throw Failure("--kernels names no kernel");
    if (settings.weights.empty() && settings.windows.empty())
        throw Failure("--weights-grid names no weight set and --windows-grid no window");
    for (const auto& w : settings.weights)
        for (const double v : w) requireWeightInRange("--weights-grid", v);
    for (const VariableWindow& w : settings.windows) requireWindowInRange("--windows-grid", w);
    return heightLimits(settings.heights);
}

match::ScoreOptions checkedScoring(const TuneSettings& settings)
{
    match::ScoreOptions scoring;
    scoring.limits.maxDistance = settings.maxDistance;
    match::checkOptions(scoring);
    return scoring;
}

match::TreeFile readReference(const std::string& referencePath, const std::string& heightField, const match::TreeFile& rasterCrs)
{
    match::TreeFile reference = match::readTreeFile(referencePath, match::TreeRole::Reference, heightField);
    match::requireSameCoordinateSystem(reference, rasterCrs);
    if (reference.trees.empty()) throw Failure::inFile(referencePath, "holds no reference tree");
    return reference;
}

std::vector<Plot> readPlotsOrHull(const TuneSettings& settings, const match::TreeFile& reference, const InputRaster& raster,
                                  std::vector<std::string>& warnings)
{
    return settings.plots.empty() ? std::vector<Plot>{match::hullOf(reference.trees, settings.maxDistance)}
                                  : readPlots(settings.plots, settings.plotName, raster.srsWkt(), warnings);
}

// The plan gives the grid, the highest cell and so the reach of the cleanup.
// The highest cell is that of the whole raster: a top's clearing distance
// grows with its height without bound, so a tall enough top anywhere could
// reach into a plot, and no window around the plots rules that out.
Plan planOfWholeRaster(const std::string& chm, const TuneSettings& settings, double lowestLimit)
{
    Options base;
    base.kernel = settings.kernels.front();
    base.minHeight = lowestLimit;
    base.band = settings.band;
    return makePlan(chm, base, settings.jobs);
}

// The files the search reads, named in its messages.
struct SearchFiles {
    const std::string& chm;
    const std::string& reference;
    const std::string& plots;  // the reference when the plots are its hull
};

// The plot's cells: those whose centres may lie inside it.
Rect cellsOfPlot(const Plan& plan, const Plot& p, const SearchFiles& files)
{
    const auto& g = plan.geotransform;
    const auto column = [&](double x) { return (x - g[0]) / g[1]; };
    const auto row = [&](double y) { return (g[3] - y) / g[1]; };
    const double c0 = std::floor(column(p.minX)) - 1, c1 = std::ceil(column(p.maxX)) + 1;
    const double r0 = std::floor(row(p.maxY)) - 1, r1 = std::ceil(row(p.minY)) + 1;
    Rect core{static_cast<std::int32_t>(std::clamp(c0, 0.0, double(plan.nx))),
              static_cast<std::int32_t>(std::clamp(r0, 0.0, double(plan.ny))),
              static_cast<std::int32_t>(std::clamp(c1, 0.0, double(plan.nx))),
              static_cast<std::int32_t>(std::clamp(r1, 0.0, double(plan.ny)))};
    if (core.width() <= 0 || core.height() <= 0) throw Failure::inFile(files.plots, p.name + " lies outside the raster " + quoteForMessage(files.chm));
    return core;
}

TunePlot summaryOfPlot(const Plot& p, const std::vector<match::Tree>& reference, const SearchFiles& files)
{
    TunePlot summary{p.name, 0, {p.minX, p.minY, p.maxX, p.maxY}};
    for (const match::Tree& t : reference) summary.referenceTrees += p.contains(t.x, t.y) ? 1 : 0;
    if (summary.referenceTrees == 0) throw Failure::inFile(files.plots, p.name + " holds no reference tree of " + quoteForMessage(files.reference));
    return summary;
}

// Each plot's cells; its summary goes to result.plots, and a warning when the
// plots hold few reference trees.
std::vector<Rect> placePlots(const Plan& plan, const std::vector<Plot>& plots, const std::vector<match::Tree>& reference,
                             const SearchFiles& files, TuneResult& result)
{
    std::vector<Rect> cores;
    std::int64_t referenceTrees = 0;
    for (const Plot& p : plots) {
        cores.push_back(cellsOfPlot(plan, p, files));
        const TunePlot summary = summaryOfPlot(p, reference, files);
        referenceTrees += summary.referenceTrees;
        result.plots.push_back(summary);
    }
    if (referenceTrees < FEW_REFERENCE_TREES)
        result.warnings.push_back("only " + std::to_string(referenceTrees) +
                                  " reference trees lie in the plots: the scores and the choice say little");
    return cores;
}

// The scoring units: the plots, or the two halves of a single plot.
std::vector<Unit> scoringUnits(const std::vector<Plot>& plots, const std::vector<match::Tree>& reference, bool halves)
{
    std::vector<Unit> units;
    for (std::size_t p = 0; p < plots.size(); ++p) {
        const double centre = (plots[p].minX + plots[p].maxX) / 2.0;
        for (int half = halves ? 0 : -1; half <= (halves ? 1 : -1); ++half) {
            Unit u{p, half, centre, {}};
            for (const match::Tree& t : reference)
                if (plots[p].contains(t.x, t.y) && u.holds(t.x)) u.reference.push_back(t);
            units.push_back(std::move(u));
        }
    }
    return units;
}

int foldCount(int asked, int unitCount, bool halves)
{
    int folds = asked;
    if (folds == 0) folds = unitCount <= LEAVE_ONE_OUT_UP_TO ? unitCount : AUTOMATIC_FOLDS;
    if (folds < 2 || folds > unitCount)
        throw Failure("--folds is " + std::to_string(asked) + ": with " + std::to_string(unitCount) +
                      (halves ? " halves of the one plot" : " plots") + " it takes 2 to " + std::to_string(unitCount));
    return folds;
}

std::vector<std::vector<match::Tree>> referenceByPlot(const std::vector<Plot>& plots, const std::vector<match::Tree>& reference)
{
    std::vector<std::vector<match::Tree>> plotReference(plots.size());
    for (std::size_t p = 0; p < plots.size(); ++p)
        for (const match::Tree& t : reference)
            if (plots[p].contains(t.x, t.y)) plotReference[p].push_back(t);
    return plotReference;
}

// Each plot's reference trees grouped once for all candidates; the groups
// point to the lists, which must outlive them.
std::vector<match::ReferenceTrees> groupPlotReference(const std::vector<std::vector<match::Tree>>& plotReference,
                                                      const match::MatchLimits& limits)
{
    std::vector<match::ReferenceTrees> plotTrees;
    for (const std::vector<match::Tree>& trees : plotReference) plotTrees.emplace_back(trees, limits);
    return plotTrees;
}

// Each unit's reference trees grouped once for all candidates; as above.
std::vector<match::ReferenceTrees> groupUnitReference(const std::vector<Unit>& units, const match::MatchLimits& limits)
{
    std::vector<match::ReferenceTrees> unitTrees;
    for (const Unit& u : units) unitTrees.emplace_back(u.reference, limits);
    return unitTrees;
}

// The ways of keeping tops tried: the weight sets of the cleanup, then the
// variable windows; rule w is a weight set for w below the weight sets' count.
std::size_t ruleCount(const TuneSettings& settings) { return settings.weights.size() + settings.windows.size(); }

void applyRule(const TuneSettings& settings, std::size_t w, Options& options)
{
    const std::size_t W = settings.weights.size();
    options.window.reset();
    if (w < W) options.weights = settings.weights[w];
    else options.window = settings.windows[w - W];
}

// The tops kept inside each plot at the lowest limit, for every (kernel,
// rule, plot).
struct KeptTops {
    std::size_t weightSets = 0, plots = 0;  // weightSets: the rules
    std::vector<std::vector<PlotTop>> lists;
    std::vector<PlotTop>& of(std::size_t k, std::size_t w, std::size_t p) { return lists[(k * weightSets + w) * plots + p]; }
    const std::vector<PlotTop>& of(std::size_t k, std::size_t w, std::size_t p) const
    {
        return lists[(k * weightSets + w) * plots + p];
    }
};

// The plan laid out for one kernel and each rule in turn.
struct KernelLayout {
    Plan plan;                        // as laid out for the last rule
    std::vector<double> clearingMax;  // per rule
    std::int32_t buffer = 0;          // the widest of the rules
};

KernelLayout layOutKernel(const Plan& plan, const TuneSettings& settings, std::size_t k)
{
    const std::size_t W = ruleCount(settings);
    KernelLayout layout{plan, std::vector<double>(W), 0};
    layout.plan.options.kernel = settings.kernels[k];
    for (std::size_t w = 0; w < W; ++w) {
        applyRule(settings, w, layout.plan.options);
        layOutTiles(layout.plan);
        layout.clearingMax[w] = layout.plan.clearingMax;
        layout.buffer = std::max(layout.buffer, layout.plan.buffer);
    }
    return layout;
}

// The window's candidates as each rule settles them (a weight set's cleanup,
// a variable window), the crown estimates of a top computed once for all
// sets. Stops at the first rule that leaves a top of the core unsure; the
// later rules' lists stay empty.
struct Cleanups {
    std::vector<std::vector<Candidate>> lists;  // per weight set
    bool settled = true;
};

Cleanups cleanUpEachWeightSet(const CandidateWindow& s, const Rect& core, const Plan& plan, const TuneSettings& settings,
                              const std::vector<double>& clearingMax)
{
    const std::size_t W = settings.weights.size();
    std::vector<std::optional<CrownEstimates>> estimates(s.candidates.size());
    Window rays{};
    Cleanups cleanups{std::vector<std::vector<Candidate>>(ruleCount(settings)), !hidesTopsNear(s, core, 1)};
    for (std::size_t w = 0; w < cleanups.lists.size() && cleanups.settled; ++w) {
        std::vector<Candidate>& list = cleanups.lists[w];
        list = s.candidates;
        if (w >= W) {
            settleByWindow(list, s, settings.windows[w - W], plan.pixelSize());
        } else {
            const CleanupWeights weights{settings.weights[w][0], settings.weights[w][1], settings.weights[w][2]};
            settleCandidates(list, s, clearingMax[w], [&](std::size_t j) {
                if (!estimates[j]) estimates[j] = estimatesInWindow(s, s.candidates[j], weights, plan.pixelSize(), rays);
                return clearingDistance(*estimates[j], weights);
            });
        }
        for (const Candidate& c : list)
            if (c.status == Status::unsure && core.contains(c.x + s.window.x0, c.y + s.window.y0)) cleanups.settled = false;
    }
    return cleanups;
}

// The kept tops of the core whose map coordinates lie in the plot, per weight set.
void keepTopsInPlot(const Cleanups& cleanups, const Rect& window, const Rect& core, const Plot& plot, const Plan& plan,
                    std::size_t k, std::size_t p, KeptTops& kept)
{
    const auto& g = plan.geotransform;
    for (std::size_t w = 0; w < cleanups.lists.size(); ++w) {
        std::vector<PlotTop>& tops = kept.of(k, w, p);
        for (const Candidate& c : cleanups.lists[w]) {
            if (c.status != Status::kept || !core.contains(c.x + window.x0, c.y + window.y0)) continue;
            TMAXIMUM m;
            m.X = c.x + window.x0;
            m.Y = c.y + window.y0;
            computeMapCoordinates(std::span<TMAXIMUM>(&m, 1), g[1], g[0], g[3]);
            if (plot.contains(m.REALX, m.REALY)) tops.push_back(PlotTop{m.X, m.Y, c.smoothed, c.height, m.REALX, m.REALY});
        }
    }
}

// One kernel's tops in one plot for every weight set, read in a window around
// the plot's cells that is widened until each of their tops is settled as on
// the whole raster.
void detectTopsInPlot(const InputRaster& reader, const Plan& plan, const TuneSettings& settings, std::size_t k, std::size_t p,
                      const Rect& core, const Plot& plot, KeptTops& kept)
{
    const KernelLayout layout = layOutKernel(plan, settings, k);
    for (std::int32_t buffer = layout.buffer;; buffer *= 2) {
        const CandidateWindow s = findCandidates(reader, layout.plan, layout.plan.windowAround(core, buffer));
        const Cleanups cleanups = cleanUpEachWeightSet(s, core, plan, settings, layout.clearingMax);
        const bool whole = s.window.x0 == 0 && s.window.y0 == 0 && s.window.x1 == plan.nx && s.window.y1 == plan.ny;
        if (!cleanups.settled && !whole) continue;
        keepTopsInPlot(cleanups, s.window, core, plot, plan, k, p, kept);
        return;
    }
}

// The tops of every (kernel, weight set, plot) at the lowest limit, in the
// order of crownmap's tops: row by row. Whether a top is kept depends only on
// the higher tops, so the tops of a higher limit are those of the lowest that
// reach it.
KeptTops detectPlotTops(const std::string& chm, const TuneSettings& settings, const Plan& plan, const std::vector<Rect>& cores,
                        const std::vector<Plot>& plots)
{
    const std::size_t K = settings.kernels.size(), W = ruleCount(settings), P = plots.size();
    KeptTops kept{W, P, std::vector<std::vector<PlotTop>>(K * W * P)};
    // A GDAL dataset is read by one thread at a time: each worker opens its own.
    std::vector<std::unique_ptr<InputRaster>> readers(static_cast<std::size_t>(std::max(1, settings.jobs)));
    parallelFor(static_cast<std::int32_t>(K * P), settings.jobs, [&](std::int32_t task, int worker) {
        std::unique_ptr<InputRaster>& reader = readers[static_cast<std::size_t>(worker)];
        if (!reader) reader = std::make_unique<InputRaster>(chm, settings.band);
        const std::size_t k = static_cast<std::size_t>(task) / P, p = static_cast<std::size_t>(task) % P;
        detectTopsInPlot(*reader, plan, settings, k, p, cores[p], plots[p], kept);
    });
    for (std::vector<PlotTop>& tops : kept.lists)
        std::sort(tops.begin(), tops.end(),
                  [](const PlotTop& a, const PlotTop& b) { return a.row != b.row ? a.row < b.row : a.column < b.column; });
    return kept;
}

// What the candidates' tops are scored on: each plot's reference trees, and
// each unit's.
struct ScoringReference {
    const std::vector<match::ReferenceTrees>& plotTrees;
    const std::vector<Unit>& units;
    const std::vector<match::ReferenceTrees>& unitTrees;
};

// The candidate's tops scored on each plot (and each half of a single plot).
void scoreCandidate(TuneCandidate& c, std::size_t k, std::size_t w, const KeptTops& kept, const ScoringReference& reference,
                    bool halves)
{
    const float limit = static_cast<float>(c.minHeight);
    std::vector<std::vector<match::Tree>> detected(kept.plots);
    for (std::size_t p = 0; p < kept.plots; ++p) {
        // The tops kept at the lowest limit that reach this one, row by row.
        for (const PlotTop& t : kept.of(k, w, p))
            if (!(t.smoothed < limit)) detected[p].push_back(match::Tree{t.x, t.y, static_cast<double>(t.height)});
        const match::Tally tally = match::scoreAll(reference.plotTrees[p], detected[p]);
        addTally(c.all, tally);
        if (!halves) c.units.push_back(tally);
    }
    for (std::size_t n = 0; n < reference.units.size(); ++n) {
        const Unit& u = reference.units[n];
        if (u.half < 0) continue;
        std::vector<match::Tree> part;
        for (const match::Tree& t : detected[u.plot])
            if (u.holds(t.x)) part.push_back(t);
        c.units.push_back(match::scoreAll(reference.unitTrees[n], part));
    }
}

// Every candidate, in search order, scored.
void scoreCandidates(const TuneSettings& settings, const std::vector<double>& limits, const KeptTops& kept,
                     const ScoringReference& reference, TuneResult& result)
{
    const std::size_t K = settings.kernels.size(), W = ruleCount(settings), L = limits.size();
    result.candidates.resize(K * L * W);
    parallelFor(static_cast<std::int32_t>(result.candidates.size()), settings.jobs, [&](std::int32_t index) {
        const std::size_t i = static_cast<std::size_t>(index);
        const std::size_t k = i / (L * W), l = i / W % L, w = i % W;
        TuneCandidate& c = result.candidates[i];
        c.kernel = settings.kernels[k];
        c.minHeight = limits[l];
        Options rule;
        applyRule(settings, w, rule);
        c.weights = rule.weights;
        c.window = rule.window;
        scoreCandidate(c, k, w, kept, reference, result.halves);
    });
}

void rankCandidates(TuneResult& result)
{
    result.ranking.resize(result.candidates.size());
    for (std::size_t i = 0; i < result.ranking.size(); ++i) result.ranking[i] = i;
    std::sort(result.ranking.begin(), result.ranking.end(), [&](std::size_t a, std::size_t b) {
        return rankedBefore(result.candidates[a], a, result.candidates[b], b);
    });
}

// Fold f: the settings chosen on the other units, scored on the held-out ones.
TuneFold foldOf(const std::vector<TuneCandidate>& candidates, int f, int folds, int unitCount)
{
    TuneFold fold;
    for (int u = f; u < unitCount; u += folds) fold.heldOut.push_back(u);
    std::vector<match::Tally> training(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i)
        for (int u = 0; u < unitCount; ++u)
            if (u % folds != f) addTally(training[i], candidates[i].units[static_cast<std::size_t>(u)]);
    for (std::size_t i = 1; i < candidates.size(); ++i)
        if (better(training[i], candidates[i], i, training[fold.chosen], candidates[fold.chosen], fold.chosen))
            fold.chosen = i;
    for (const int u : fold.heldOut) addTally(fold.heldOutTally, candidates[fold.chosen].units[static_cast<std::size_t>(u)]);
    return fold;
}

void crossValidate(int folds, int unitCount, TuneResult& result)
{
    for (int f = 0; f < folds; ++f) {
        TuneFold fold = foldOf(result.candidates, f, folds, unitCount);
        addTally(result.crossValidated, fold.heldOutTally);
        result.folds.push_back(std::move(fold));
    }
}

}  // namespace

TuneResult tune(const std::string& chm, const std::string& referencePath, const TuneSettings& settings)
{
    initialiseGdal();
    const std::vector<double> limits = checkedHeightLimits(settings);
    const match::ScoreOptions scoring = checkedScoring(settings);

    TuneResult result;
    const InputRaster raster(chm, settings.band);
    const match::TreeFile rasterCrs = rasterSystem(raster, chm);
    const match::TreeFile reference = readReference(referencePath, settings.heightField, rasterCrs);
    std::vector<std::string> plotWarnings;
    const std::vector<Plot> plots = readPlotsOrHull(settings, reference, raster, plotWarnings);
    const SearchFiles files{chm, referencePath, settings.plots.empty() ? referencePath : settings.plots};

    const Plan plan = planOfWholeRaster(chm, settings, limits.front());
    result.warnings = plan.warnings;
    result.warnings.insert(result.warnings.end(), plotWarnings.begin(), plotWarnings.end());
    const std::vector<Rect> cores = placePlots(plan, plots, reference.trees, files, result);

    result.halves = plots.size() == 1;
    const std::vector<Unit> units = scoringUnits(plots, reference.trees, result.halves);
    const int unitCount = static_cast<int>(units.size());
    const int folds = foldCount(settings.folds, unitCount, result.halves);
    // The grouped trees point into plotReference and units.
    const std::vector<std::vector<match::Tree>> plotReference = referenceByPlot(plots, reference.trees);
    const std::vector<match::ReferenceTrees> plotTrees = groupPlotReference(plotReference, scoring.limits);
    const std::vector<match::ReferenceTrees> unitTrees = groupUnitReference(units, scoring.limits);

    const KeptTops kept = detectPlotTops(chm, settings, plan, cores, plots);
    scoreCandidates(settings, limits, kept, ScoringReference{plotTrees, units, unitTrees}, result);
    rankCandidates(result);
    crossValidate(folds, unitCount, result);
    return result;
}

namespace {

nlohmann::ordered_json optional(const std::optional<double>& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

std::optional<double> countBias(const match::Tally& t)
{
    if (t.reference == 0) return std::nullopt;
    return static_cast<double>(t.detected - t.reference) / static_cast<double>(t.reference);
}

nlohmann::ordered_json scoresJson(const match::Tally& t)
{
    nlohmann::ordered_json j;
    j["reference"] = t.reference;
    j["detected"] = t.detected;
    j["matched"] = t.matched;
    j["f_score"] = optional(t.fScore());
    j["precision"] = optional(t.precision());
    j["recall"] = optional(t.recall());
    j["count_bias"] = optional(countBias(t));
    j["mean_height_difference_m"] = optional(t.meanHeightDifference());
    return j;
}

// A candidate's settings with the crown limits that follow its height limit,
// as a run.json's parameters name them.
nlohmann::ordered_json parametersJson(const TuneCandidate& c)
{
    nlohmann::ordered_json j{{"kernel", c.kernel}, {"min_height", c.minHeight}, {"weights", c.weights}};
    j["window"] = c.window ? nlohmann::ordered_json{c.window->a, c.window->b} : nlohmann::ordered_json();
    j["flood_limit"] = floodLimitFor(c.minHeight);
    j["grow"] = {{growthField(&GrowthParameters::UMINHEIGHT).name, growMinHeightFor(c.minHeight)}};
    return j;
}

std::string csvNumber(const std::optional<double>& value) { return value ? shortest(*value) : "NA"; }

std::string fixed(const std::optional<double>& value, int digits)
{
    if (!value) return "NA";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, *value);
    return text;
}

std::string weightsText(const std::array<double, 3>& w)
{
    return shortest(w[0]) + "," + shortest(w[1]) + "," + shortest(w[2]);
}

// A candidate's way of keeping tops in the table: its weights, or its window.
std::string ruleText(const TuneCandidate& c) { return c.window ? "window " + windowText(*c.window) : weightsText(c.weights); }

std::string shellQuoted(const std::string& text)
{
    if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./,:=+") == std::string::npos)
        return text;
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

void writeTuneOutputs(const TuneResult& r, const std::string& chm, const std::string& reference,
                      const std::string& outdir, const TuneSettings& settings, const std::function<void()>& afterMove)
{
    namespace fs = std::filesystem;
    nlohmann::ordered_json j;
    j["program"] = std::string(CROWNMAP_VERSION) + " tune";
    j["input"] = fs::absolute(chm).lexically_normal().string();
    j["reference"] = {{"file", fs::absolute(reference).lexically_normal().string()}, {"fingerprint", fingerprintOf(reference)}};
    j["parameters"] = parametersJson(r.best());
    nlohmann::ordered_json scores;
    scores["all_plots"] = scoresJson(r.best().all);
    scores["cross_validated"] = scoresJson(r.crossValidated);
    j["scores"] = scores;
    j["max_distance_m"] = settings.maxDistance;
    j["plots"] = {{"file", settings.plots.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(fs::absolute(settings.plots).lexically_normal().string())},
                  {"halves", r.halves}};
    for (const TunePlot& p : r.plots)
        j["plots"]["list"].push_back({{"name", p.name}, {"reference_trees", p.referenceTrees}, {"bounds", p.bounds}});
    for (const TuneFold& f : r.folds) {
        nlohmann::ordered_json fold;
        fold["held_out"] = f.heldOut;
        fold["chosen"] = parametersJson(r.candidates[f.chosen]);
        fold["held_out_scores"] = scoresJson(f.heldOutTally);
        j["folds"].push_back(fold);
    }
    j["warnings"] = r.warnings;
    std::string csv = "kernel,min_height,weight_allometry,weight_slope_breaks,weight_semivariance,window_a,window_b,reference,detected,"
                      "matched,f_score,precision,recall,count_bias,mean_height_difference_m\n";
    for (const std::size_t i : r.ranking) {
        const TuneCandidate& c = r.candidates[i];
        nlohmann::ordered_json entry = parametersJson(c);
        entry.update(scoresJson(c.all));
        j["candidates"].push_back(entry);
        const match::Tally& t = c.all;
        csv += c.kernel + "," + shortest(c.minHeight) + "," + weightsText(c.weights) + "," +
               (c.window ? windowText(*c.window) : std::string("NA,NA")) + "," + std::to_string(t.reference) + "," +
               std::to_string(t.detected) + "," + std::to_string(t.matched) + "," + csvNumber(t.fScore()) + "," +
               csvNumber(t.precision()) + "," + csvNumber(t.recall()) + "," + csvNumber(countBias(t)) + "," +
               csvNumber(t.meanHeightDifference()) + "\n";
    }
    // One result set, tune.json published last: it says which search the folder holds.
    createOutputFolder(outdir);
    recoverResultSet(outdir, TUNE_RESULTS);
    StagedFolder staged((fs::path(outdir) / TUNE_RESULTS.staging.front()).string());
    staged.write("tune.csv", csv);
    staged.write("tune.json", j.dump(2) + '\n');
    publishResultSet(staged, outdir, TUNE_RESULTS.files, afterMove, TUNE_RESULTS);
}

std::string tuneSummary(const TuneResult& r, const std::string& chm, const std::string& outdir)
{
    std::string text = "rank  kernel   min_height  weights          F      precision  recall  count_bias\n";
    for (std::size_t n = 0; n < std::min(SHOWN, r.ranking.size()); ++n) {
        const TuneCandidate& c = r.candidates[r.ranking[n]];
        char line[256];
        std::snprintf(line, sizeof line, "%4zu  %-7s  %10s  %-15s  %-5s  %-9s  %-6s  %s\n", n + 1, c.kernel.c_str(),
                      shortest(c.minHeight).c_str(), ruleText(c).c_str(), fixed(c.all.fScore(), 3).c_str(),
                      fixed(c.all.precision(), 3).c_str(), fixed(c.all.recall(), 3).c_str(),
                      fixed(countBias(c.all), 3).c_str());
        text += line;
    }
    const TuneCandidate& best = r.best();
    text += "F of the chosen settings on all plots: " + fixed(best.all.fScore(), 3) + "; cross-validated (" +
            std::to_string(r.folds.size()) + " folds" + (r.halves ? " of the plot's west and east halves" : " by plot") +
            "): " + fixed(r.crossValidated.fScore(), 3) + "\n";
    namespace fs = std::filesystem;
    text += "crownmap " + shellQuoted(chm) + " OUTDIR --kernel " + best.kernel + " --min-height " + shortest(best.minHeight) +
            (best.window ? " --window " + windowText(*best.window) : " --weights " + weightsText(best.weights)) +
            " --flood-limit " + shortest(floodLimitFor(best.minHeight)) + " --grow-min-height " +
            shortest(growMinHeightFor(best.minHeight)) + "\n";
    text += "or: crownmap " + shellQuoted(chm) + " OUTDIR --settings " + shellQuoted((fs::path(outdir) / "tune.json").string()) + "\n";
    return text;
}

namespace {

constexpr std::uint64_t SETTINGS_FILE_LIMIT = std::uint64_t{64} << 20;
constexpr std::size_t SHOWN_CHARACTERS = 60;

// A text cut to a readable length for a message.
std::string shortened(const std::string& text, std::size_t limit = SHOWN_CHARACTERS)
{
    if (text.size() <= limit) return text;
    return text.substr(0, limit) + "... (" + std::to_string(text.size()) + " characters)";
}

std::string kindOf(const nlohmann::json& v)
{
    if (v.is_string()) return "a text";
    if (v.is_boolean()) return "true or false";
    if (v.is_array()) return "a list";
    if (v.is_object()) return "an object";
    if (v.is_null()) return "null";
    return "a number";
}

// The value of a key of "parameters" that must be `expected`.
[[noreturn]] void wrongValue(const std::string& key, const nlohmann::json& v, const std::string& expected)
{
    throw Failure("\"parameters\": \"" + key + "\" is " + shortened(v.dump()) + " (" + kindOf(v) + "), not " + expected);
}

double settingsNumber(const std::string& key, const nlohmann::json& v)
{
    if (!v.is_number()) wrongValue(key, v, "a number");
    const double value = v.get<double>();
    if (!std::isfinite(value)) wrongValue(key, v, "a finite number");
    return value;
}

}  // namespace

Options detectionSettingsFromFile(const std::string& path)
{
    const std::string text = readWorkFile(path, SETTINGS_FILE_LIMIT);
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw Failure::inFile(path, "is no JSON file: " + shortened(e.what(), 4 * SHOWN_CHARACTERS));
    }
    if (!j.is_object() || !j.contains("parameters") || !j["parameters"].is_object())
        throw Failure::inFile(path, "holds no \"parameters\": give a tune.json or a run.json");
    try {
        const nlohmann::json& p = j["parameters"];
        for (const char* key : {"kernel", "min_height", "weights"})
            if (!p.contains(key)) throw Failure(std::string("\"parameters\" holds no \"") + key + "\"");
        const std::vector<std::string>& kernels = kernelNames();
        if (!p["kernel"].is_string() || std::find(kernels.begin(), kernels.end(), p["kernel"].get<std::string>()) == kernels.end()) {
            std::string names;
            for (const std::string& k : kernels) names += (names.empty() ? "" : ", ") + k;
            wrongValue("kernel", p["kernel"], "one of the kernels " + names);
        }
        const nlohmann::json& weights = p["weights"];
        if (!weights.is_array() || weights.size() != 3)
            wrongValue("weights", weights, "a list of three weights (allometry, slope breaks, semivariance)");
        // Checked as a plan's options are: the other options keep their defaults.
        nlohmann::json full = toJson(Options{});
        full["kernel"] = p["kernel"];
        full["min_height"] = settingsNumber("min_height", p["min_height"]);
        for (std::size_t i = 0; i < 3; ++i) full["weights"][i] = settingsNumber("weights", weights[i]);
        // A window, where the file holds one (null or none: the cleanup).
        if (p.contains("window") && !p["window"].is_null()) {
            const nlohmann::json& window = p["window"];
            if (!window.is_array() || window.size() != 2)
                wrongValue("window", window, "null or a list of two numbers A, B (the radius A * height + B, m)");
            for (std::size_t i = 0; i < 2; ++i) full["window"][i] = settingsNumber("window", window[i]);
        }
        // The crown limits where the file holds them (a tune.json's, a run.json's), else
        // those that follow its height limit.
        const char* growKey = growthField(&GrowthParameters::UMINHEIGHT).name;
        const GivenOptions held{true, true, true, p.contains("flood_limit"),
                                p.contains("grow") && p["grow"].is_object() && p["grow"].contains(growKey)};
        if (held.floodLimit) full["flood_limit"] = settingsNumber("flood_limit", p["flood_limit"]);
        if (held.growMinHeight) full["grow"][growKey] = settingsNumber(std::string("grow ") + growKey, p["grow"][growKey]);
        Options o;
        try {
            o = optionsFromJson(full);
        } catch (const Failure& e) {
            throw Failure("\"parameters\": " + std::string(e.what()));
        }
        followHeightLimit(o, held);
        return o;
    } catch (const Failure& e) {
        throw Failure::inFile(path, e.what());
    }
}

void takeSettings(const Options& file, const GivenOptions& given, Options& o)
{
    if (!given.kernel) o.kernel = file.kernel;
    // The weights or the window, as one choice: either given wins over both of the file's.
    if (!given.weights && !given.window) {
        o.weights = file.weights;
        o.window = file.window;
    }
    if (!given.minHeight) o.minHeight = file.minHeight;
    if (!given.floodLimit) o.floodLimit = given.minHeight ? floodLimitFor(o.minHeight) : file.floodLimit;
    if (!given.growMinHeight) o.grow.UMINHEIGHT = given.minHeight ? growMinHeightFor(o.minHeight) : file.grow.UMINHEIGHT;
}

}  // namespace forest::crownmap
