// What a crownmap run takes and tells: crown limits that follow the height
// limit where none is given (on the command line, from a settings file, in a
// plan), a warning for a crown limit given at or above it, and the run's last
// lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crownmap/plan/options.h"
#include "crownmap_support.h"
#include "test_support.h"

namespace forest::crownmap::testing {
namespace {

using testutil::TempDir;

ProgramOutcome runProgram(const TempDir& dir, const std::string& arguments) { return runCrownmapProgram(dir, arguments); }

TEST(CrownLimits, FollowTheHeightLimitScaledFromTheDefaultsAndCappedThere)
{
    const struct {
        double minHeight, flood, grow;
    } cases[] = {{6.0, 3.0, 4.0}, {10.0, 3.0, 4.0}, {2.0, 1.0, 1.33}, {1.0, 0.5, 0.67}, {0.1, 0.1, 0.07}};
    for (const auto& c : cases) {
        EXPECT_EQ(floodLimitFor(c.minHeight), c.flood) << c.minHeight;
        EXPECT_EQ(growMinHeightFor(c.minHeight), c.grow) << c.minHeight;
    }
}

// The crown limits of a run as run.json records them, from the command line
// and settings files; a limit given at or above the height limit warns with
// the number of tops below it, on stderr and in run.json.
TEST(CrownLimits, FollowTheHeightLimitUnlessGivenAndWarnWhenNotBelowIt)
{
    TempDir dir;
    writeGeoTiff(sampleForest(120, 4), dir.file("chm.tif"));
    const auto settings = [&](const std::string& name, const nlohmann::json& parameters) {
        testutil::writeText(dir.file(name), nlohmann::json{{"parameters", parameters}}.dump());
        return " --settings '" + dir.file(name) + "'";
    };
    const nlohmann::json tuned{{"kernel", "none"}, {"min_height", 3.0}, {"weights", {0.1, 0.2, 0.3}},
                               {"flood_limit", 1.2}, {"grow", {{"min-height", 0.9}}}};
    const nlohmann::json old{{"kernel", "none"}, {"min_height", 3.0}, {"weights", {0.1, 0.2, 0.3}}};
    const std::string tunedFile = settings("tune.json", tuned), oldFile = settings("old.json", old);
    const struct {
        std::string arguments;
        double flood, grow;
        std::string warned;  // the option warned of, or empty
    } cases[] = {
        {"", 3.0, 4.0, ""},
        {"--min-height 2", 1.0, 1.33, ""},
        {"--min-height 4 --flood-limit 9", 9.0, 2.67, "--flood-limit 9 m"},
        {"--min-height 4 --grow-min-height 12", 2.0, 12.0, "--grow-min-height 12 m"},
        {tunedFile, 1.2, 0.9, ""},
        {oldFile, 1.5, 2.0, ""},
        {tunedFile + " --min-height 5", 2.5, 3.33, ""},
        {tunedFile + " --flood-limit 2", 2.0, 0.9, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const std::string out = dir.file("out" + std::to_string(n++));
        const ProgramOutcome o = runProgram(dir, "'" + dir.file("chm.tif") + "' '" + out + "' --quiet " + c.arguments);
        ASSERT_EQ(o.status, 0) << o.err;
        const nlohmann::json run = nlohmann::json::parse(testutil::readBytes(out + "/run.json"));
        EXPECT_EQ(run["parameters"]["flood_limit"], c.flood);
        EXPECT_EQ(run["parameters"]["grow"]["min-height"], c.grow);
        if (c.warned.empty()) {
            EXPECT_TRUE(run["warnings"].empty()) << run["warnings"];
            EXPECT_EQ(o.err, "");
            continue;
        }
        // The tops whose smoothed height lies below the limit given.
        int below = 0;
        for (const MapTop& t : readTops(out + "/crowns.gpkg")) below += t.smoothed < (c.flood > c.grow ? c.flood : c.grow);
        ASSERT_GT(below, 0);
        const std::string warning = c.warned + " is not below the tops' height limit (--min-height 4 m): " +
                                    std::to_string(below) + " tops lie below it";
        ASSERT_EQ(run["warnings"].size(), 1u);
        EXPECT_NE(run["warnings"][0].get<std::string>().find(warning), std::string::npos) << run["warnings"][0];
        EXPECT_NE(o.err.find("crownmap: warning: " + warning), std::string::npos) << o.err;
    }

    // A plan of a split run takes them alike.
    ASSERT_EQ(runProgram(dir, "plan '" + dir.file("chm.tif") + "' '" + dir.file("work") + "' --quiet --min-height 2").status, 0);
    const nlohmann::json plan = nlohmann::json::parse(testutil::readBytes(dir.file("work/plan.json")));
    EXPECT_EQ(plan["parameters"]["flood_limit"], 1.0);
    EXPECT_EQ(plan["parameters"]["grow"]["min-height"], 1.33);
}

// The last lines of a run say what it found and wrote, as run.json counts it;
// --quiet leaves them out.
TEST(RunReport, ARunEndsWithWhatItFoundAndWrote)
{
    TempDir dir;
    writeGeoTiff(sampleForest(120, 4), dir.file("chm.tif"));
    const std::string out = dir.file("out");
    const ProgramOutcome o = runProgram(dir, "'" + dir.file("chm.tif") + "' '" + out + "' --grid 8 --dbh-model 0.694,0.73");
    ASSERT_EQ(o.status, 0) << o.err;
    const nlohmann::json counts = nlohmann::json::parse(testutil::readBytes(out + "/run.json"))["counts"];
    const std::string tops = std::to_string(counts["tops"].get<int>());
    const std::string expected = "crownmap: " + tops + " trees (" + std::to_string(counts["trees_with_dbh"].get<int>()) +
                                 " with a stem diameter); crowns: " + std::to_string(counts["crowns_flood"].get<int>()) +
                                 " flood, " + std::to_string(counts["crowns_grow"].get<int>()) + " grow; grid of " +
                                 std::to_string(counts["grid_cells"].get<int>()) + " cells (" +
                                 std::to_string(counts["grid_cells_with_data"].get<int>()) + " with data); no warnings\n";
    EXPECT_NE(o.err.find(expected), std::string::npos) << o.err;
    const std::string files = "; written to " + out + ": crowns.gpkg, crowns_flood.tif, crowns_grow.tif, grid.tif, run.json\n";
    EXPECT_NE(o.err.find("crownmap: done in "), std::string::npos) << o.err;
    EXPECT_TRUE(o.err.ends_with(files)) << o.err;

    const ProgramOutcome quiet = runProgram(dir, "'" + dir.file("chm.tif") + "' '" + out + "' --quiet");
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
}

}  // namespace
}  // namespace forest::crownmap::testing
