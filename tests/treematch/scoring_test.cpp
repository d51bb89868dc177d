#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "core/failure.h"
#include "frame/maxima.h"
#include "sample/sample_forest.h"
#include "test_support.h"
#include "run_treematch.h"
#include "treematch/command_line.h"
#include "core/scoring.h"

using namespace forest;
using namespace forest::match;
using forest::match::testing::run;

namespace {

const char* const MAXIMA_HEADER = "img x\timg y\treal x\treal y\treal h\tflt h\r\n";
const char* const REFERENCE_HEADER = "map x\tmap y\theight\timg x\timg y\r\n";

// Three reference trees (heights 12, 17, 31) and three tops: one top pairs
// with the 17 m tree, one with the 31 m tree, one lies far from all.
const char* const REFERENCE_TEXT =
    "map x\tmap y\theight\timg x\timg y\r\n"
    "100\t200\t12\t0\t0\r\n"
    "110\t200\t17\t0\t0\r\n"
    "120\t200\t31\t0\t0\r\n";
const char* const MAXIMA_TEXT =
    "img x\timg y\treal x\treal y\treal h\tflt h\r\n"
    "0\t0\t120.5\t200\t30\t30\r\n"
    "0\t0\t110\t201.5\t18\t18\r\n"
    "0\t0\t150\t150\t9\t9\r\n";

}  // namespace

TEST(ScoreFile, CountsRatiosOffsetsAndHeightClasses)
{
    testutil::TempDir dir;
    testutil::writeText(dir.file("ref.txt"), REFERENCE_TEXT);
    testutil::writeText(dir.file("max.txt"), MAXIMA_TEXT);
    const Score s = scoreFile(dir.file("ref.txt"), dir.file("max.txt"), ScoreOptions{});
    EXPECT_EQ(s.file, dir.file("max.txt"));
    EXPECT_EQ(s.all.reference, 3);
    EXPECT_EQ(s.all.detected, 3);
    EXPECT_EQ(s.all.matched, 2);
    EXPECT_EQ(s.all.omissions(), 1);
    EXPECT_EQ(s.all.commissions(), 1);
    EXPECT_DOUBLE_EQ(*s.all.recall(), 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(*s.all.precision(), 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(*s.all.fScore(), 2.0 / 3.0);
    // Pairs in reference order: 1.5 m (+1 m), then 0.5 m (-1 m).
    EXPECT_DOUBLE_EQ(*s.all.meanDistance(), 1.0);
    EXPECT_DOUBLE_EQ(*s.all.rmsDistance(), std::sqrt((1.5 * 1.5 + 0.5 * 0.5) / 2.0));
    EXPECT_DOUBLE_EQ(*s.all.meanHeightDifference(), 0.0);

    // Classes of 5 m: the 12 m tree is an omission in 10..15, the far 9 m top
    // a commission in 5..10, the pairs sit in their reference tree's class.
    ASSERT_EQ(s.byClass.size(), 4u);
    const Tally& c5 = s.byClass.at(1);
    EXPECT_EQ(c5.reference, 0);
    EXPECT_EQ(c5.detected, 1);
    EXPECT_FALSE(c5.recall());
    EXPECT_EQ(*c5.precision(), 0.0);
    EXPECT_EQ(*c5.fScore(), 0.0);
    EXPECT_FALSE(c5.meanDistance());
    const Tally& c10 = s.byClass.at(2);
    EXPECT_EQ(c10.reference, 1);
    EXPECT_EQ(c10.detected, 0);
    EXPECT_FALSE(c10.precision());
    EXPECT_EQ(s.byClass.at(3).matched, 1);
    EXPECT_EQ(s.byClass.at(6).matched, 1);
    EXPECT_DOUBLE_EQ(*s.byClass.at(6).meanHeightDifference(), -1.0);
}

TEST(ScoreFile, ByteOrderMarkBeforeTheHeaderLine)
{
    testutil::TempDir dir;
    testutil::writeText(dir.file("ref.txt"), "\xEF\xBB\xBF" + std::string(REFERENCE_TEXT));
    testutil::writeText(dir.file("max.txt"), "\xEF\xBB\xBF" + std::string(MAXIMA_TEXT));
    const Score s = scoreFile(dir.file("ref.txt"), dir.file("max.txt"), ScoreOptions{});
    EXPECT_EQ(s.all.reference, 3);
    EXPECT_EQ(s.all.matched, 2);
}

TEST(ScoreFile, EmptyListsScoreWithoutFailing)
{
    const Score none = scoreTrees({}, {}, ScoreOptions{});
    EXPECT_FALSE(none.all.recall());
    EXPECT_FALSE(none.all.precision());
    EXPECT_FALSE(none.all.fScore());
    EXPECT_EQ(formatTable({none}, false, 5.0, '.'),
              "file\treference\tdetected\tmatched\tomissions\tcommissions\trecall\tprecision\tF-score\t"
              "mean offset\tRMS offset\tmean CHM height difference\n"
              "\t0\t0\t0\t0\t0\tNA\tNA\tNA\tNA\tNA\tNA\n");

    testutil::TempDir dir;
    testutil::writeText(dir.file("ref.txt"), REFERENCE_TEXT);
    testutil::writeText(dir.file("max.txt"), MAXIMA_HEADER);
    const Score nothingFound = scoreFile(dir.file("ref.txt"), dir.file("max.txt"), ScoreOptions{});
    EXPECT_EQ(nothingFound.all.reference, 3);
    EXPECT_EQ(nothingFound.all.detected, 0);
    EXPECT_EQ(*nothingFound.all.recall(), 0.0);
    EXPECT_FALSE(nothingFound.all.precision());
    EXPECT_EQ(*nothingFound.all.fScore(), 0.0);
}

TEST(ScoreFile, ReadingFailuresNameFileLineAndText)
{
    struct Case {
        const char* name;
        std::string reference;
        std::string maxima;
        std::string expected;  // part of the message
    };
    const std::string refLine = "100\t200\t12\t0\t0\r\n";
    const std::vector<Case> cases = {
        {"empty maxima file", REFERENCE_TEXT, "", "max.txt\": the file is empty"},
        {"empty reference file", "", MAXIMA_TEXT, "ref.txt\": the file is empty"},
        {"maxima given as reference", MAXIMA_TEXT, MAXIMA_TEXT, "ref.txt\", line 1 \"img x"},
        {"reference given as maxima", REFERENCE_TEXT, REFERENCE_TEXT, "no column \"real x\""},
        {"short line", REFERENCE_TEXT, std::string(MAXIMA_HEADER) + "1\t2\t100\t200\r\n",
         "max.txt\", line 2 \"1\\t2\\t100\\t200\": the line has 4 TAB-separated columns; \"real h\" is column 5"},
        {"decimal comma under point settings", std::string(REFERENCE_HEADER) + refLine + "100\t200,5\t12\t0\t0\r\n",
         MAXIMA_TEXT, "ref.txt\", line 3 \"100\\t200,5\\t12\\t0\\t0\": column \"map y\" must hold a decimal number with the separator '.'"},
        {"not a number", REFERENCE_TEXT, std::string(MAXIMA_HEADER) + "0\t0\t1\t2\tnan\t3\r\n", "column \"real h\""},
        {"out of range", REFERENCE_TEXT, std::string(MAXIMA_HEADER) + "0\t0\t1e10\t2\t3\t4\r\n", "out of range"},
    };
    for (const Case& c : cases) {
        testutil::TempDir dir;
        testutil::writeText(dir.file("ref.txt"), c.reference);
        testutil::writeText(dir.file("max.txt"), c.maxima);
        try {
            scoreFile(dir.file("ref.txt"), dir.file("max.txt"), ScoreOptions{});
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const Failure& f) {
            EXPECT_NE(std::string(f.what()).find(c.expected), std::string::npos) << c.name << ": " << f.what();
        }
    }
    EXPECT_THROW(scoreFile("/nonexistent/ref.txt", "/nonexistent/max.txt", ScoreOptions{}), Failure);
}

TEST(ScoreFile, CzechSettingsReadCommasAndRefusePoints)
{
    testutil::CzechLocale czech;
    if (!czech.available()) GTEST_SKIP() << "Czech settings unavailable";
    testutil::TempDir dir;
    testutil::writeText(dir.file("ref.txt"), std::string(REFERENCE_HEADER) + "100,25\t200\t12,5\t0\t0\r\n");
    testutil::writeText(dir.file("max.txt"), std::string(MAXIMA_HEADER) + "0\t0\t100,75\t200\t12\t12,25\r\n");
    const Score s = scoreFile(dir.file("ref.txt"), dir.file("max.txt"), ScoreOptions{});
    EXPECT_EQ(s.all.matched, 1);
    EXPECT_DOUBLE_EQ(*s.all.meanDistance(), 0.5);
    const std::string table = formatTable({s}, false, 5.0, ',');
    EXPECT_EQ(table.substr(table.find('\n') + 1),
              dir.file("max.txt") + "\t1\t1\t1\t0\t0\t1,0000\t1,0000\t1,0000\t0,500\t0,500\t-0,500\n");

    testutil::writeText(dir.file("point.txt"), std::string(MAXIMA_HEADER) + "0\t0\t100.75\t200\t12\t12.25\r\n");
    try {
        scoreFile(dir.file("ref.txt"), dir.file("point.txt"), ScoreOptions{});
        ADD_FAILURE() << "no failure";
    } catch (const Failure& f) {
        EXPECT_NE(std::string(f.what()).find("point.txt\", line 2 \"0\\t0\\t100.75"), std::string::npos) << f.what();
        EXPECT_NE(std::string(f.what()).find("separator ','"), std::string::npos) << f.what();
    }
}

TEST(ScoreFile, SampleTreesMatchedAgainstThemselvesScoreOne)
{
    sample::ForestOptions options;
    options.nx = 300;
    options.ny = 250;
    const sample::SampleForest forest = sample::generateForest(options);
    ASSERT_GT(forest.trees.size(), 50u);
    testutil::TempDir dir;
    sample::writeForest(forest, dir.file("plot"));

    // The same trees as treespot would write them.
    auto data = std::make_unique<CoreData>();
    for (const sample::TrueTree& t : forest.trees) {
        TMAXIMUM& m = data->LMLIST[static_cast<std::size_t>(data->POCETLM++)];
        m.X = t.column;
        m.Y = t.row;
        m.REALX = t.easting;
        m.REALY = t.northing;
        m.REALH = t.height;
        m.FLTH = t.height;
    }
    UKLADANIMAXIM(*data, dir.file("plot_maxima.txt"));

    const Score s = scoreFile(dir.file("plot_trees.txt"), dir.file("plot_maxima.txt"), ScoreOptions{});
    EXPECT_EQ(s.all.matched, static_cast<std::int64_t>(forest.trees.size()));
    EXPECT_EQ(*s.all.fScore(), 1.0);
    EXPECT_EQ(*s.all.meanDistance(), 0.0);
    EXPECT_EQ(*s.all.meanHeightDifference(), 0.0);
}

TEST(TreematchCommand, TableInFileOrderWithHeightClasses)
{
    testutil::TempDir dir;
    testutil::writeText(dir.file("ref.txt"), REFERENCE_TEXT);
    testutil::writeText(dir.file("a.txt"), MAXIMA_TEXT);
    testutil::writeText(dir.file("b.txt"), MAXIMA_HEADER);
    std::string out, err;
    ASSERT_EQ(run({"--by-height", "--class-width=10", dir.file("ref.txt"), dir.file("a.txt"), dir.file("b.txt")},
                  out, err),
              0)
        << err;
    const std::string a = dir.file("a.txt"), b = dir.file("b.txt");
    EXPECT_EQ(out,
              "file\theight class\treference\tdetected\tmatched\tomissions\tcommissions\trecall\tprecision\tF-score\t"
              "mean offset\tRMS offset\tmean CHM height difference\n" +
                  a + "\tall\t3\t3\t2\t1\t1\t0.6667\t0.6667\t0.6667\t1.000\t1.118\t0.000\n" +
                  a + "\t0..10\t0\t1\t0\t0\t1\tNA\t0.0000\t0.0000\tNA\tNA\tNA\n" +
                  a + "\t10..20\t2\t1\t1\t1\t0\t0.5000\t1.0000\t0.6667\t1.500\t1.500\t1.000\n" +
                  a + "\t30..40\t1\t1\t1\t0\t0\t1.0000\t1.0000\t1.0000\t0.500\t0.500\t-1.000\n" +
                  b + "\tall\t3\t0\t0\t3\t0\t0.0000\tNA\t0.0000\tNA\tNA\tNA\n" +
                  b + "\t0..10\t0\t0\t0\t0\t0\tNA\tNA\tNA\tNA\tNA\tNA\n" +
                  b + "\t10..20\t2\t0\t0\t2\t0\t0.0000\tNA\t0.0000\tNA\tNA\tNA\n" +
                  b + "\t30..40\t1\t0\t0\t1\t0\t0.0000\tNA\t0.0000\tNA\tNA\tNA\n");
    EXPECT_EQ(err, "");

    // A tighter limit loses the 1.5 m pair.
    ASSERT_EQ(run({dir.file("ref.txt"), "--max-distance", "1", dir.file("a.txt")}, out, err), 0) << err;
    EXPECT_NE(out.find(a + "\t3\t3\t1\t2\t2\t"), std::string::npos) << out;
}

TEST(TreematchCommand, UsageAndErrors)
{
    std::string out, err;
    EXPECT_EQ(run({"--help"}, out, err), 0);
    EXPECT_NE(out.find("Usage: treematch"), std::string::npos);
    EXPECT_NE(out.find("the most pairs"), std::string::npos);

    testutil::TempDir dir;
    testutil::writeText(dir.file("ref.txt"), REFERENCE_TEXT);
    testutil::writeText(dir.file("bad.txt"), std::string(MAXIMA_HEADER) + "0\t0\tx\t2\t3\t4\r\n");
    const std::vector<std::pair<std::vector<std::string>, std::string>> failing = {
        {{}, "treematch: give a reference tree list"},
        {{dir.file("ref.txt")}, "treematch: give a reference tree list"},
        {{"--frobnicate", "a", "b"}, "treematch: unknown option \"--frobnicate\""},
        {{"--max-distance"}, "treematch: --max-distance needs a value"},
        {{"--max-distance", "two", "a", "b"}, "treematch: --max-distance needs a number"},
        {{"--max-distance", "-1", dir.file("ref.txt"), dir.file("ref.txt")}, "treematch: the distance limit"},
        {{"--class-width", "0", dir.file("ref.txt"), dir.file("ref.txt")}, "treematch: the height class width"},
        {{dir.file("ref.txt"), dir.file("missing.txt")}, "treematch: \"" + dir.file("missing.txt") + "\": cannot open"},
        {{dir.file("ref.txt"), dir.file("bad.txt")}, "line 2 \"0\\t0\\tx\\t2\\t3\\t4\": column \"real x\" must hold"},
        {{dir.path().string(), dir.file("ref.txt")}, "\": this is a folder, not a file"},
        {{dir.file("ref.txt"), "/dev/zero"}, "treematch: \"/dev/zero\": this is a device"},
    };
    for (const auto& [arguments, expected] : failing) {
        EXPECT_EQ(run(arguments, out, err), 1) << expected;
        EXPECT_EQ(out, "") << expected;
        EXPECT_NE(err.find(expected), std::string::npos) << err;
    }
}

TEST(TreematchCommand, ProgramExitsWithOneOnFailure)
{
    testutil::TempDir dir;
    testutil::writeText(dir.file("ref.txt"), REFERENCE_TEXT);
    testutil::writeText(dir.file("max.txt"), MAXIMA_TEXT);
    const std::string program = std::string(FOREST_BIN_DIR) + "/treematch";
    const std::string good = "LC_ALL=C " + program + " '" + dir.file("ref.txt") + "' '" + dir.file("max.txt") + "' > '" +
                             dir.file("out.txt") + "'";
    ASSERT_EQ(std::system(good.c_str()), 0);
    EXPECT_NE(testutil::readBytes(dir.file("out.txt")).find("\t3\t3\t2\t1\t1\t0.6667\t"), std::string::npos);
    const std::string bad = program + " '" + dir.file("ref.txt") + "' '" + dir.file("none.txt") + "' 2> '" +
                            dir.file("err.txt") + "'";
    const int status = std::system(bad.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(testutil::readBytes(dir.file("err.txt")).rfind("treematch: ", 0), 0u);
}
