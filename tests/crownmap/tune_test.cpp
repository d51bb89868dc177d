// crownmap tune: its scores are those of crownmap and treematch, its choice
// holds on ground it did not see, it is the same on any number of threads,
// and bad input is refused before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>
#include <sys/wait.h>

#include "core/failure.h"
#include "core/scoring.h"
#include "core/tree_files.h"
#include "crownmap/pipeline/run.h"
#include "crownmap/tune/tune.h"
#include "crownmap_support.h"
#include "test_support.h"

namespace forest::crownmap::testing {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Plots as squares in map coordinates: west, north, side (metres). Their
// edges lie on cell edges, so no cell centre and no tree is on one.
struct Square {
    double west, north, side;
    bool holds(double x, double y) const { return x > west && x < west + side && y < north && y > north - side; }
};

struct Ground {
    TempDir dir;
    std::string chm, reference;
    sample::SampleForest forest;
    std::array<double, 6> geotransform;
};

// A sample forest of side x side cells and its true trees as the reference.
void makeGround(Ground& g, std::int32_t side, std::uint32_t seed, int epsg = 32633)
{
    sample::ForestOptions o;
    o.nx = side;
    o.ny = side;
    o.seed = seed;
    g.forest = sample::generateForest(o);
    GisRaster r = sampleForest(side, seed);
    r.epsg = epsg;
    g.geotransform = r.geotransform;
    g.chm = g.dir.file("chm.tif");
    writeGeoTiff(r, g.chm);
    g.reference = g.dir.file("reference.csv");
    std::string csv = "x,y,height\n";
    char line[128];
    for (const sample::TrueTree& t : g.forest.trees) {
        std::snprintf(line, sizeof line, "%.17g,%.17g,%.9g\n", t.easting, t.northing, static_cast<double>(t.height));
        csv += line;
    }
    testutil::writeText(g.reference, csv);
}

// A square of cells: from column c, row r, n cells a side.
Square cells(const Ground& g, int c, int r, int n)
{
    const auto& t = g.geotransform;
    return Square{t[0] + c * t[1], t[3] + r * t[5], n * t[1]};
}

void writeSquares(const std::string& path, const std::vector<Square>& squares, int epsg)
{
    GDALAllRegister();
    const GDALDatasetUniquePtr ds(
        GetGDALDriverManager()->GetDriverByName("GPKG")->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    ASSERT_TRUE(ds);
    OGRSpatialReference srs;
    srs.importFromEPSG(epsg);
    OGRLayer* layer = ds->CreateLayer("plots", &srs, wkbPolygon, nullptr);
    ASSERT_NE(layer, nullptr);
    for (const Square& s : squares) {
        OGRLinearRing ring;
        ring.addPoint(s.west, s.north);
        ring.addPoint(s.west + s.side, s.north);
        ring.addPoint(s.west + s.side, s.north - s.side);
        ring.addPoint(s.west, s.north - s.side);
        ring.closeRings();
        OGRPolygon polygon;
        polygon.addRing(&ring);
        OGRFeature f(layer->GetLayerDefn());
        f.SetGeometry(&polygon);
        ASSERT_EQ(layer->CreateFeature(&f), OGRERR_NONE);
    }
}

const TuneCandidate* find(const TuneResult& r, const std::string& kernel, double minHeight, const std::array<double, 3>& w)
{
    for (const TuneCandidate& c : r.candidates)
        if (c.kernel == kernel && c.minHeight == minHeight && c.weights == w) return &c;
    return nullptr;
}

TEST(Tune, ScoresEqualThoseOfCrownmapAndTreematchInsideThePlots)
{
    Ground g;
    makeGround(g, 320, 7);
    // Windows around the plots smaller than the raster: the middle one has
    // inner edges on every side.
    const std::vector<Square> plots{cells(g, 135, 135, 50), cells(g, 10, 20, 40), cells(g, 250, 260, 50)};
    const std::string plotFile = g.dir.file("plots.gpkg");
    writeSquares(plotFile, plots, 32633);
    TuneSettings s;
    s.plots = plotFile;
    s.kernels = {"gauss3", "median5", "none"};
    s.heights = HeightRange{4.0, 16.0, 4.0};
    s.weights = {{0.0, 0.0, 0.0}, {0.1, 0.2, 0.3}};
    s.windows = {{0.07, 0.8}};  // a third way, beside the two weight sets
    s.jobs = 2;
    const TuneResult r = tune(g.chm, g.reference, s);
    ASSERT_EQ(r.candidates.size(), 3u * 4u * 3u);

    const std::vector<match::Tree> reference = match::readTreeFile(g.reference, match::TreeRole::Reference).trees;
    match::ScoreOptions scoring;
    for (const std::size_t i : {r.ranking.front(), std::size_t{0}, std::size_t{21}, std::size_t{2}, std::size_t{35}}) {
        const TuneCandidate& c = r.candidates[i];
        SCOPED_TRACE(c.kernel + " " + std::to_string(c.minHeight) + " m, weights " + std::to_string(c.weights[1]));
        Options o;
        o.kernel = c.kernel;
        o.minHeight = c.minHeight;
        o.weights = c.weights;
        o.window = c.window;
        o.crowns = "none";
        o.tileSize = 64;  // several tiles, so that the tiles' own buffers take part
        const std::string out = g.dir.file("run" + std::to_string(i));
        runCrownmap(g.chm, out, o, RunSettings{1, true, false});
        const std::vector<match::Tree> tops = match::readTreeFile(out + "/crowns.gpkg", match::TreeRole::Detected).trees;
        const Options again = detectionSettingsFromFile(out + "/run.json");  // what --settings takes from it
        EXPECT_EQ(again.kernel, c.kernel);
        EXPECT_EQ(again.minHeight, c.minHeight);
        EXPECT_EQ(again.weights, c.weights);
        EXPECT_EQ(again.window, c.window);
        match::Tally expected;
        for (const Square& plot : plots) {
            std::vector<match::Tree> inReference, inTops;
            for (const match::Tree& t : reference)
                if (plot.holds(t.x, t.y)) inReference.push_back(t);
            for (const match::Tree& t : tops)
                if (plot.holds(t.x, t.y)) inTops.push_back(t);
            addTally(expected, match::scoreTrees(inReference, inTops, scoring).all);
        }
        EXPECT_GT(expected.matched, 0);
        EXPECT_EQ(c.all.reference, expected.reference);
        EXPECT_EQ(c.all.detected, expected.detected);
        EXPECT_EQ(c.all.matched, expected.matched);
        EXPECT_EQ(c.all.sumDistance, expected.sumDistance);
        EXPECT_EQ(c.all.sumSquaredDistance, expected.sumSquaredDistance);
        EXPECT_EQ(c.all.sumHeightDifference, expected.sumHeightDifference);
    }
}

// Of candidates that score alike the one nearest crownmap's defaults (gauss3,
// 6 m, 0.1,0.2,0.3) comes first, whatever the search order; a better score
// always wins.
TEST(Tune, TiesGoTowardTheDefaults)
{
    const auto candidate = [](const std::string& kernel, double minHeight, std::array<double, 3> w, std::int64_t matched = 80) {
        TuneCandidate c;
        c.kernel = kernel;
        c.minHeight = minHeight;
        c.weights = w;
        c.all.reference = 100;
        c.all.detected = 100;
        c.all.matched = matched;
        return c;
    };
    const std::array<double, 3> defaults{0.1, 0.2, 0.3}, half{0.05, 0.1, 0.15}, none{0.0, 0.0, 0.0};
    const struct {
        TuneCandidate first, second;
    } cases[] = {
        {candidate("none", 2.0, none), candidate("none", 1.0, none)},            // nearer 6 m
        {candidate("none", 6.5, none), candidate("none", 5.5, none)},            // as near: the higher
        {candidate("gauss3", 2.0, none), candidate("median3", 2.0, none)},       // the default kernel
        {candidate("none", 2.0, half), candidate("none", 2.0, none)},            // weights nearer the defaults
        {candidate("none", 2.0, defaults), candidate("none", 2.0, half)},
        {candidate("none", 1.0, none, 81), candidate("gauss3", 6.0, defaults)},  // a better F first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.kernel + " " + std::to_string(c.first.minHeight) + " m against " + c.second.kernel + " " +
                     std::to_string(c.second.minHeight) + " m");
        EXPECT_TRUE(rankedBefore(c.first, 1, c.second, 0));
        EXPECT_FALSE(rankedBefore(c.second, 0, c.first, 1));
    }
}

TEST(Tune, SettingsChosenOnSomePlotsScoreNearTheBestOnOthers)
{
    Ground g;
    makeGround(g, 240, 3);
    TuneSettings s;
    s.heights = HeightRange{2.0, 20.0, 2.0};
    s.weights = {{0.0, 0.0, 0.0}, {0.1, 0.2, 0.3}};
    s.jobs = 2;
    s.plots = g.dir.file("west.gpkg");
    writeSquares(s.plots, {cells(g, 0, 0, 110), cells(g, 0, 120, 110)}, 32633);
    const TuneResult west = tune(g.chm, g.reference, s);
    s.plots = g.dir.file("east.gpkg");
    writeSquares(s.plots, {cells(g, 125, 0, 110), cells(g, 125, 120, 110)}, 32633);
    const TuneResult east = tune(g.chm, g.reference, s);

    const TuneCandidate& chosen = west.best();
    const TuneCandidate* there = find(east, chosen.kernel, chosen.minHeight, chosen.weights);
    ASSERT_NE(there, nullptr);
    EXPECT_GE(*there->all.fScore(), *east.best().all.fScore() - 0.02)
        << chosen.kernel << " " << chosen.minHeight << " m chosen in the west";
    EXPECT_EQ(west.folds.size(), 2u);  // one plot out at a time
    EXPECT_EQ(west.crossValidated.reference, west.best().all.reference);
}

// Field data as it comes: the heights in a column "h", plots named by a
// field; the same scores as with "height", the plots named in the report.
TEST(Tune, TakesAHeightFieldAndNamesThePlots)
{
    Ground g;
    makeGround(g, 160, 13);
    std::string stems = "x,y,h\n";
    const std::string csv = testutil::readBytes(g.reference);
    stems += csv.substr(csv.find('\n') + 1);
    testutil::writeText(g.dir.file("stems.csv"), stems);
    std::string plots = "WKT,name\n";
    for (const auto& [square, name] : {std::pair{cells(g, 10, 10, 60), "north"}, std::pair{cells(g, 10, 90, 60), "south"}}) {
        char line[512];
        std::snprintf(line, sizeof line, "\"POLYGON((%.17g %.17g,%.17g %.17g,%.17g %.17g,%.17g %.17g,%.17g %.17g))\",%s\n",
                      square.west, square.north, square.west + square.side, square.north, square.west + square.side,
                      square.north - square.side, square.west, square.north - square.side, square.west, square.north, name);
        plots += line;
    }
    testutil::writeText(g.dir.file("plots.csv"), plots);
    TuneSettings s;
    s.kernels = {"none"};
    s.heights = HeightRange{4.0, 8.0, 2.0};
    s.plots = g.dir.file("plots.csv");
    const TuneResult byHeight = tune(g.chm, g.reference, s);
    s.heightField = "h";
    s.plotName = "name";
    const TuneResult byH = tune(g.chm, g.dir.file("stems.csv"), s);
    ASSERT_EQ(byH.plots.size(), 2u);
    EXPECT_EQ(byH.plots[0].name, "north");
    EXPECT_EQ(byH.plots[1].name, "south");
    ASSERT_EQ(byH.candidates.size(), byHeight.candidates.size());
    for (std::size_t i = 0; i < byH.candidates.size(); ++i) {
        EXPECT_EQ(byH.candidates[i].all.matched, byHeight.candidates[i].all.matched);
        EXPECT_EQ(byH.candidates[i].all.sumHeightDifference, byHeight.candidates[i].all.sumHeightDifference);
    }
    s.heightField = "";
    EXPECT_THROW(tune(g.chm, g.dir.file("stems.csv"), s), Failure);
}

TEST(Tune, OneOrTwoJobsWriteTheSameFilesWhichASettingsRunReads)
{
    Ground g;
    makeGround(g, 160, 11);
    TuneSettings s;
    s.kernels = {"gauss3", "gauss7", "none"};
    s.heights = HeightRange{3.0, 15.0, 3.0};
    std::vector<std::string> json;
    for (const int jobs : {1, 2}) {
        s.jobs = jobs;
        const std::string out = g.dir.file("jobs" + std::to_string(jobs));
        const TuneResult r = tune(g.chm, g.reference, s);
        EXPECT_TRUE(r.halves);  // one plot: cross-validated by its halves
        writeTuneOutputs(r, g.chm, g.reference, out, s);
        json.push_back(testutil::readBytes(out + "/tune.json") + testutil::readBytes(out + "/tune.csv"));
        const Options o = detectionSettingsFromFile(out + "/tune.json");
        EXPECT_EQ(o.kernel, r.best().kernel);
        EXPECT_EQ(o.minHeight, r.best().minHeight);
        EXPECT_EQ(o.weights, r.best().weights);
    }
    EXPECT_EQ(json[0], json[1]);
}

TEST(Tune, BadInputIsRefusedAndNothingWritten)
{
    Ground g;
    makeGround(g, 120, 5);
    // The same trees in another coordinate system.
    const std::string elsewhere = g.dir.file("elsewhere.gpkg");
    {
        const std::vector<match::Tree> trees = match::readTreeFile(g.reference, match::TreeRole::Reference).trees;
        const GDALDatasetUniquePtr ds(
            GetGDALDriverManager()->GetDriverByName("GPKG")->Create(elsewhere.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        OGRSpatialReference srs;
        srs.importFromEPSG(32634);
        OGRLayer* layer = ds->CreateLayer("trees", &srs, wkbPoint, nullptr);
        OGRFieldDefn height("height", OFTReal);
        layer->CreateField(&height);
        for (const match::Tree& t : trees) {
            OGRFeature f(layer->GetLayerDefn());
            f.SetField(0, t.height);
            OGRPoint p(t.x, t.y);
            f.SetGeometry(&p);
            ASSERT_EQ(layer->CreateFeature(&f), OGRERR_NONE);
        }
    }
    const auto& t = g.geotransform;
    const auto hasTree = [&g](int cell) {
        return std::any_of(g.forest.trees.begin(), g.forest.trees.end(),
                           [cell](const sample::TrueTree& tree) { return tree.column == cell && tree.row == cell; });
    };
    int free = 0;  // a cell on the diagonal without a tree
    while (hasTree(free)) ++free;
    writeSquares(g.dir.file("empty.gpkg"), {cells(g, free, free, 1)}, 32633);
    writeSquares(g.dir.file("outside.gpkg"), {Square{t[0] - 500.0, t[3], 100.0}}, 32633);
    {
        std::string few = "x,y,height\n";
        const std::vector<match::Tree> trees = match::readTreeFile(g.reference, match::TreeRole::Reference).trees;
        for (std::size_t i = 0; i < 5 && i < trees.size(); ++i)
            few += std::to_string(trees[i].x) + "," + std::to_string(trees[i].y) + "," + std::to_string(trees[i].height) + "\n";
        testutil::writeText(g.dir.file("few.csv"), few);
    }
    const std::string chm = "'" + g.chm + "' ";
    const std::string out = g.dir.file("out");
    const struct {
        std::string arguments, message;
    } cases[] = {
        {chm + "'" + elsewhere + "'", "WGS 84 / UTM zone 34N"},
        {chm + "'" + g.reference + "' --plots '" + g.dir.file("empty.gpkg") + "'", "holds no reference tree"},
        {chm + "'" + g.reference + "' --plots '" + g.dir.file("outside.gpkg") + "'", "lies outside the raster"},
        {chm + "'" + g.reference + "' --min-heights 9:3:1", "gives no height limit"},
        {chm + "'" + g.reference + "' --min-heights 0:3:1", "min_height is 0"},
    };
    for (const auto& c : cases) {
        const ProgramOutcome o = runCrownmapProgram(g.dir, "tune " + c.arguments + " '" + out + "'");
        EXPECT_EQ(o.status, 1) << c.arguments;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_FALSE(fs::exists(out)) << c.arguments;
    }
    const ProgramOutcome few = runCrownmapProgram(g.dir, "tune " + chm + "'" + g.dir.file("few.csv") + "' '" + out +
                                                      "' --kernels none --min-heights 4:4:1");
    EXPECT_EQ(few.status, 0) << few.err;
    EXPECT_NE(few.err.find("warning: only 5 reference trees"), std::string::npos) << few.err;
}

}  // namespace
}  // namespace forest::crownmap::testing
