#include "sample/sample_forest.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

#include "core/failure.h"
#include "core/raster_io.h"
#include "core/textio.h"

namespace forest::sample {

namespace {

constexpr double PI = 3.14159265358979323846;

struct Crown {
    double x, y;        // metres from the upper-left corner, east and south
    double height;
    double radius;
    double lobePhase1, lobePhase2;
};

// Crown radius in metres for a tree height, growing with the height.
double crownRadiusFor(double height) { return 1.0 + 0.1 * height; }

}  // namespace

SampleForest generateForest(const ForestOptions& o)
{
    std::mt19937 rng(o.seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double width = o.nx * o.pixelSize;
    const double height = o.ny * o.pixelSize;

    // Dart throwing: a new tree keeps a distance of 0.7 times the sum of both
    // crown radii to every tree placed so far.
    std::vector<Crown> crowns;
    double covered = 0.0;
    const int attempts = std::max(1000, o.nx * o.ny / 4);
    for (int a = 0; a < attempts && covered < o.coverage * width * height; ++a) {
        // Heights skewed towards the middle of 8..35 m.
        const double h = 8.0 + 27.0 * std::pow(uniform(rng), 0.8);
        const double r = crownRadiusFor(h);
        const int column = static_cast<int>(uniform(rng) * o.nx);
        const int row = static_cast<int>(uniform(rng) * o.ny);
        const double x = (column + 0.5) * o.pixelSize;
        const double y = (row + 0.5) * o.pixelSize;
        bool free = true;
        for (const Crown& c : crowns) {
            const double d = std::hypot(c.x - x, c.y - y);
            if (d < 0.7 * (c.radius + r)) {
                free = false;
                break;
            }
        }
        if (!free) continue;
        crowns.push_back({x, y, h, r, uniform(rng) * 2 * PI, uniform(rng) * 2 * PI});
        covered += PI * r * r * 0.8;
    }

    // Shrubs and young trees below the canopy: low, small and not counted as
    // trees, they give false tops when the height limit is low. Their crowns
    // are painted before the trees', so a tree covers them.
    std::vector<Crown> shrubs;
    const int shrubCount = static_cast<int>(width * height / 40.0);
    for (int i = 0; i < shrubCount; ++i) {
        const double h = 1.5 + 3.5 * uniform(rng);
        shrubs.push_back({uniform(rng) * width, uniform(rng) * height, h, 0.6 + 0.25 * h, uniform(rng) * 2 * PI,
                          uniform(rng) * 2 * PI});
    }

    // A later date: which trees are cut, and every tree grown (its leader below
    // with it). Drawn from a generator of its own, so that the first date's
    // draws stay as they are.
    std::mt19937 later(o.seed ^ 0x9e3779b9u);
    std::vector<bool> cut(crowns.size(), false);
    SampleForest forest;
    const auto trueTree = [&](const Crown& c) {
        TrueTree t;
        t.column = static_cast<std::int32_t>(c.x / o.pixelSize);
        t.row = static_cast<std::int32_t>(c.y / o.pixelSize);
        t.easting = o.cornerEasting + (t.column + 0.5) * o.pixelSize;
        t.northing = o.cornerNorthing - (t.row + 0.5) * o.pixelSize;
        t.height = static_cast<float>(c.height);
        t.crownRadius = static_cast<float>(c.radius);
        return t;
    };
    const std::vector<Crown> firstDate = crowns;
    for (std::size_t i = 0; i < crowns.size(); ++i) {
        cut[i] = o.cutShare > 0.0 && uniform(later) < o.cutShare;
        if (cut[i]) forest.cut.push_back(trueTree(crowns[i]));
        if (o.growth != 0.0) {
            crowns[i].height += o.growth;
            crowns[i].radius = crownRadiusFor(crowns[i].height);
        }
    }

    // Double tops: a third of the trees carry a second, lower leader beside
    // the main one, which a detection should not count as a tree of its own.
    for (std::size_t i = 0; i < crowns.size(); ++i) {
        const Crown& c = crowns[i];
        if (uniform(rng) > 0.33) continue;
        const double angle = uniform(rng) * 2 * PI;
        const double offset = 0.65 * c.radius;
        if (cut[i]) continue;
        shrubs.push_back({c.x + offset * std::cos(angle), c.y + offset * std::sin(angle), c.height * 0.95,
                          c.radius * 0.45, c.lobePhase1, c.lobePhase2});
    }
    std::vector<Crown> standing;
    for (std::size_t i = 0; i < crowns.size(); ++i)
        if (!cut[i]) standing.push_back(crowns[i]);
    crowns = standing;

    // Young trees in the gaps, clear of the first date's crowns (cut or not)
    // and of each other.
    std::vector<Crown> young;
    for (int a = 0; a < 200 * o.ingrowth && static_cast<std::int32_t>(young.size()) < o.ingrowth; ++a) {
        const double h = 8.0 + 3.0 * uniform(later);
        const double r = crownRadiusFor(h);
        const int column = static_cast<int>(uniform(later) * o.nx);
        const int row = static_cast<int>(uniform(later) * o.ny);
        const double x = (column + 0.5) * o.pixelSize;
        const double y = (row + 0.5) * o.pixelSize;
        // Its top beyond the reach of the older crowns, its crown clear of the other young ones.
        const auto clear = [&](const std::vector<Crown>& others, double reach, double own) {
            return std::all_of(others.begin(), others.end(),
                               [&](const Crown& c) { return std::hypot(c.x - x, c.y - y) >= reach * c.radius + own * r; });
        };
        if (x < r || y < r || x > width - r || y > height - r || !clear(firstDate, 1.2, 0.5) || !clear(young, 1.0, 1.0))
            continue;
        young.push_back({x, y, h, r, uniform(later) * 2 * PI, uniform(later) * 2 * PI});
        forest.added.push_back(trueTree(young.back()));
    }
    for (const Crown& c : young) crowns.push_back(c);

    forest.options = o;
    forest.heights.assign(static_cast<std::size_t>(o.nx) * static_cast<std::size_t>(o.ny), 0.0f);
    std::vector<float>& z = forest.heights;
    // Ground and low vegetation in the gaps.
    for (float& v : z) v = static_cast<float>(std::max(0.0, 0.15 + 0.1 * noise(rng)));
    std::vector<const Crown*> painted;
    for (const Crown& c : shrubs) painted.push_back(&c);
    for (const Crown& c : crowns) painted.push_back(&c);
    for (const Crown* crown : painted) {
        const Crown& c = *crown;
        const double reach = c.radius * 1.2;
        const int x0 = std::max(0, static_cast<int>((c.x - reach) / o.pixelSize));
        const int x1 = std::min(o.nx - 1, static_cast<int>((c.x + reach) / o.pixelSize));
        const int y0 = std::max(0, static_cast<int>((c.y - reach) / o.pixelSize));
        const int y1 = std::min(o.ny - 1, static_cast<int>((c.y + reach) / o.pixelSize));
        const double depth = 0.45 * c.height;  // crown length
        for (int row = y0; row <= y1; ++row) {
            for (int column = x0; column <= x1; ++column) {
                const double dx = (column + 0.5) * o.pixelSize - c.x;
                const double dy = (row + 0.5) * o.pixelSize - c.y;
                const double d = std::hypot(dx, dy);
                const double angle = std::atan2(dy, dx);
                const double r = c.radius * (1.0 + 0.08 * std::sin(3 * angle + c.lobePhase1) +
                                             0.05 * std::sin(5 * angle + c.lobePhase2));
                if (d >= r) continue;
                // A rounded crown: flat near the top, steeper towards its edge.
                double surface = c.height - depth * std::pow(d / r, 1.6);
                if (d > 0.0) surface -= std::abs(0.12 * noise(rng));
                float& cell = z[static_cast<std::size_t>(row) * static_cast<std::size_t>(o.nx) + static_cast<std::size_t>(column)];
                cell = std::max(cell, static_cast<float>(surface));
            }
        }
    }

    for (const Crown& c : crowns) forest.trees.push_back(trueTree(c));
    for (std::vector<TrueTree>* list : {&forest.trees, &forest.cut, &forest.added})
        std::stable_sort(list->begin(), list->end(), [](const TrueTree& a, const TrueTree& b) { return a.height > b.height; });
    return forest;
}

void writeForest(const SampleForest& forest, const std::string& base)
{
    const ForestOptions& o = forest.options;
    writeRasterFile(base + ".bin", forest.heights);

    const char sep = decimalSeparator();
    std::ofstream hdr(base + ".hdr", std::ios::binary | std::ios::trunc);
    if (!hdr) throw Failure::inFile(base + ".hdr", "cannot create the file");
    hdr << "ENVI\r\n"
        << "description = {sample forest, seed " << o.seed << "}\r\n"
        << "samples = " << o.nx << "\r\n"
        << "lines   = " << o.ny << "\r\n"
        << "bands   = 1\r\n"
        << "header offset = 0\r\n"
        << "file type = ENVI Standard\r\n"
        << "data type = 4\r\n"
        << "interleave = bsq\r\n"
        << "byte order = 0\r\n"
        << "map info = {UTM, 1.000, 1.000, " << formatGeneral(o.cornerEasting, '.') << ", "
        << formatGeneral(o.cornerNorthing, '.') << ", " << formatGeneral(o.pixelSize, '.') << ", "
        << formatGeneral(o.pixelSize, '.') << ", 33, North, WGS-84, units=Meters}\r\n"
        << "band names = {canopy height (m)}\r\n";
    if (!hdr.flush()) throw Failure::inFile(base + ".hdr", "write error");

    const auto writeTrees = [&](const std::vector<TrueTree>& list, const std::string& path) {
        std::ofstream trees(path, std::ios::binary | std::ios::trunc);
        if (!trees) throw Failure::inFile(path, "cannot create the file");
        trees << "map x\tmap y\theight\timg x\timg y\r\n";
        for (const TrueTree& t : list) {
            trees << formatGeneral(t.easting, sep) << '\t' << formatGeneral(t.northing, sep) << '\t'
                  << formatGeneral(static_cast<double>(t.height), sep) << '\t' << t.column << '\t' << t.row << "\r\n";
        }
        if (!trees.flush()) throw Failure::inFile(path, "write error");
    };
    writeTrees(forest.trees, base + "_trees.txt");
    if (o.growth != 0.0 || o.cutShare > 0.0 || o.ingrowth > 0) {
        writeTrees(forest.cut, base + "_cut.txt");
        writeTrees(forest.added, base + "_added.txt");
    }
}

}  // namespace forest::sample
