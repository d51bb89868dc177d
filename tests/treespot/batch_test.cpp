/*
 * Runs batches of raster analyses from a control file, both inside the process through TreespotApp
 * and as the command-line program, and compares the maxima files byte for byte with ones built
 * from the reference loops. BatchFixture writes two rasters to a temporary directory and composes
 * the control text. The tests then save that text, run it and read back output files, messages and
 * field values. Other cases check map coordinates, the line named when a batch fails, and the
 * decimal separator of the locale. Runs in one test share the directory, so a later run may
 * overwrite what an earlier one wrote.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>

#include "core/failure.h"
#include "core/filters.h"
#include "frame/maxima.h"
#include "core/raster_io.h"
#include "reference/treespot_cleanup.h"
#include "reference/treespot_detection.h"
#include "test_support.h"
#include "core/coordinates.h"
#include "treespot_support.h"

using namespace forest;
using namespace forest::treespot;
using namespace forest::treespot::testkit;

namespace {

// Holds the values after the fields have limited them, so a control line of 1.2 for the first
// weight appears here as 1.0. The tests fill it by position: kernel, height limit, then the three
// weights.
struct Analysis {
    int kernel;
    double heightLimit, walo, wslb, wsmv;
};

// The maxima file one analysis should give, from the plain loops and the
// values as the fields hold them.
std::string expectedMaximaFile(const Raster& source, int nx, int ny, const Analysis& a, double px, double ltx, double lty,
                               const std::string& scratch)
{
    // The steps depend on each other: detection needs the filtered raster, cleanup needs the
    // detected list, and coordinates are computed on the list already stored in d. The result
    // passes through the scratch file, which can be reused because the bytes are returned as a
    // string.
    CoreData d;
    d.NX = nx;
    d.NY = ny;
    d.OBR1 = source;
    d.OBR2 = filterRaster(source, nx, ny, a.kernel);
    std::vector<TMAXIMUM> list = reference::detectLiteral(d.OBR1, d.OBR2, nx, ny, a.heightLimit);
    list = reference::cleanupLiteral(list, d.OBR2, nx, ny, a.walo, a.wslb, a.wsmv, px);
    putList(d, list);
    computeMapCoordinates(d, px, ltx, lty);
    UKLADANIMAXIM(d, scratch);
    return testutil::readBytes(scratch);
}

// Two rasters: A (90 x 70) with four analyses, B (60 x 50) with none.
struct BatchFixture {
    testutil::TempDir dir;
    Raster a = testutil::generatedRaster(90, 70, 11);
    Raster b = testutil::generatedRaster(60, 50, 12);

    // The control file names rasters by path, so they must exist on disk. The copies in memory
    // remain as the source for expectedMaximaFile.
    BatchFixture()
    {
        writeRasterFile(dir.file("a.bin"), a);
        writeRasterFile(dir.file("b.bin"), b);
    }

    std::string control(char sep) const
    {
        // Meant for numbers only: it replaces every dot, so a path such as a.bin would be changed
        // too.
        const auto dec = [sep](std::string s) {
            for (char& c : s)
                if (c == '.') c = sep;
            return s;
        };
        // The order is the raster count, then for a raster its path, width, height, pixel size,
        // two corner coordinates and analysis count. An analysis takes six lines: kernel, height
        // limit, three weights and output path. The text switches to CRLF endings near the end, so
        // both kinds must be read.
        return "2\n" + dir.file("a.bin") + "\n90\n70\n150\n" + dec("755910.811") + "\n" + dec("5489798.082") +
               "\n4\n"
               // Out of range: pixel size 150 -> 99 above, height limit 0 -> 0.1, weight 1.2 -> 1.
               "0\n0\n" + dec("1.2") + "\n" + dec("0.2") + "\n" + dec("0.3") + "\n" + dir.file("clamped.txt") + "\n"
               "3\n12\n" + dec("0.1") + "\n" + dec("0.2") + "\n" + dec("0.3") + "\n" + dir.file("same.txt") + "\n"
               "1\n" + dec("14.5") + "\n" + dec("0.5") + "\n" + dec("0.5") + "\n" + dec("0.5") + "\n" + dir.file("same.txt") + "\n"
               // No kernel: the filtered raster of the analysis before stays.
               "-1\n" + dec("14.5") + "\n" + dec("0.5") + "\n" + dec("0.5") + "\n" + dec("0.5") + "\n" + dir.file("nokernel.txt") + "\r\n" +
               dir.file("b.bin") + "\r\n60\r\n50\r\n" + dec("0.5") + "\r\n-5\r\n100\r\n0\r\n";
    }
};

// std::system returns a wait status, not the exit code itself; WEXITSTATUS extracts the code that
// the tests compare with 0 or 1.
int run(const std::string& command) { return WEXITSTATUS(std::system(command.c_str())); }

// The change of directory lets arguments name files relative to the fixture's directory. The
// environment text stands directly before the program, so its assignments apply to that process
// alone. Both output files are truncated by every run and must be read before the next one.
std::string cli(const BatchFixture& f, const std::string& arguments, const std::string& environment = "")
{
    return "cd '" + f.dir.path().string() + "' && " + environment + " '" FOREST_BIN_DIR "/treespot' " + arguments +
           " >'" + f.dir.file("stdout") + "' 2>'" + f.dir.file("stderr") + "'";
}

}  // namespace

TEST(Coordinates, CellCentresFromTheCorner)
{
    CoreData d;
    putList(d, {top(0, 0, 5.0f), top(10, 20, 4.0f)});
    computeMapCoordinates(d, 0.4, 755910.811, 5489798.082);
    EXPECT_EQ(d.LMLIST[0].REALX, 755910.811 + 0.5 * 0.4);
    EXPECT_EQ(d.LMLIST[0].REALY, 5489798.082 - 0.5 * 0.4);
    EXPECT_EQ(d.LMLIST[1].REALX, 755910.811 + 10.5 * 0.4);
    EXPECT_EQ(d.LMLIST[1].REALY, 5489798.082 - 20.5 * 0.4);
    // Checks the same cell against plain numbers: 10.5 * 0.4 = 4.2 and 20.5 * 0.4 = 8.2. Doubles
    // near 5489798 lie about 9.3e-10 apart, hence a tolerance instead of equality.
    EXPECT_NEAR(d.LMLIST[1].REALX - 755910.811, 4.2, 1e-9);
    EXPECT_NEAR(5489798.082 - d.LMLIST[1].REALY, 8.2, 1e-9);
    EXPECT_EQ(d.LMLIST[1].FLTH, 4.0f);

    // With a pixel size of 0 every top falls on the corner, which also shows that a second call
    // replaces the earlier coordinates and does not add to them.
    computeMapCoordinates(d, 0.0, 1.0, 2.0);
    EXPECT_EQ(d.LMLIST[1].REALX, 1.0);
    EXPECT_EQ(d.LMLIST[1].REALY, 2.0);
}

TEST(Batch, RunsEveryAnalysisThroughTheFields)
{
    BatchFixture f;
    testutil::writeText(f.dir.file("control.txt"), f.control('.'));
    HeadlessHost host;
    // The host hands out queued answers as the results of the open dialog; once the queue is
    // empty, the click behaves as cancelled.
    host.openAnswers.push_back(f.dir.file("control.txt"));
    TreespotApp app(host);
    app.davkaBtnClick();
    EXPECT_EQ(host.messages, std::vector<std::string>{"Hotovo!"});

    const double lx = 755910.811, ly = 5489798.082;
    EXPECT_EQ(testutil::readBytes(f.dir.file("clamped.txt")),
              expectedMaximaFile(f.a, 90, 70, {0, 0.1, 1.0, 0.2, 0.3}, 99.0, lx, ly, f.dir.file("expected")));
    // Two analyses write same.txt, so the later one, with kernel 1, must be what remains. The
    // analysis with kernel -1 has the same limits and keeps that filtered raster, so its file must
    // match too.
    const std::string last = expectedMaximaFile(f.a, 90, 70, {1, 14.5, 0.5, 0.5, 0.5}, 99.0, lx, ly, f.dir.file("expected"));
    EXPECT_EQ(testutil::readBytes(f.dir.file("same.txt")), last);
    EXPECT_EQ(testutil::readBytes(f.dir.file("nokernel.txt")), last);
    // Keeps the comparisons above from passing on empty or nearly empty files.
    EXPECT_GT(std::count(last.begin(), last.end(), '\n'), 3);

    // Raster B was loaded and its fields set, but nothing was analysed.
    EXPECT_EQ(app.data.NX, 60);
    // Raster B supplies 0.5, -5 and 100; the -5 is raised to 0. The height limit and kernel
    // checked below still come from the last analysis of A.
    EXPECT_EQ(app.fields.psSpin.get(), 0.5);
    EXPECT_EQ(app.fields.ltxSpin.get(), 0.0);
    EXPECT_EQ(app.fields.ltySpin.get(), 100.0);
    EXPECT_EQ(app.fields.HminSpin.get(), 14.5);
    EXPECT_EQ(app.fields.filtrRadio.index, -1);
    EXPECT_EQ(app.fields.showRadio.index, 1);

    // No rasters: done at once. A cancelled dialog: nothing at all.
    testutil::writeText(f.dir.file("none.txt"), "0\n");
    host.openAnswers.push_back(f.dir.file("none.txt"));
    app.davkaBtnClick();
    EXPECT_EQ(host.messages.size(), 2u);
    app.davkaBtnClick();
    EXPECT_EQ(host.messages.size(), 2u);
}

TEST(Batch, FailsAtTheLineThatIsWrong)
{
    BatchFixture f;
    const std::string a = f.dir.file("a.bin");
    const std::string head = "1\n" + a + "\n90\n70\n0.4\n1\n2\n2\n";
    const std::string first = "0\n6\n0.1\n0.2\n0.3\n" + f.dir.file("first.txt") + "\n";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;  // part of the message
    };
    const std::vector<Case> cases = {
        {"kernel 5", head + first + "5\n", "line 15 \"5\""},
        {"kernel -2", head + first + "-2\n", "line 15 \"-2\""},
        {"a word for the width", "1\n" + a + "\nninety\n", "line 3 \"ninety\""},
        {"a blank line for a weight", head + first + "0\n6\n\n", "line 17 \"\""},
        {"end of the file", head + first + "0\n6\n0.1\n0.2\n", "line 19"},
        {"a raster too short", "1\n" + a + "\n900\n70\n", "line 2 \"" + a + "\": \"" + a},
        {"a missing raster", "1\n" + f.dir.file("missing.bin") + "\n90\n70\n", "missing.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the output of the previous case, which would otherwise satisfy the existence
        // check below.
        std::filesystem::remove(f.dir.file("first.txt"));
        testutil::writeText(f.dir.file("control.txt"), c.text);
        HeadlessHost host;
        TreespotApp app(host);
        try {
            app.runBatch(f.dir.file("control.txt"));
            ADD_FAILURE() << "no failure";
        } catch (const Failure& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
        // runBatch reports by throwing, so no message may reach the host. The size test then tells
        // the cases apart: only texts longer than the head contain the complete first analysis.
        EXPECT_TRUE(host.messages.empty());
        // Files written before the failure remain.
        EXPECT_EQ(std::filesystem::exists(f.dir.file("first.txt")), c.text.size() > head.size());
    }
}

TEST(Batch, ReadsDecimalsWithTheUsersSeparator)
{
    BatchFixture f;
    testutil::CzechLocale czech;
    if (!czech.available()) GTEST_SKIP() << "the Czech locale cannot be built here";
    const std::string a = f.dir.file("a.bin");
    // The weights have commas in both variants, so the pixel size is the only difference between
    // the failing and the passing batch.
    const auto control = [&](const char* pixelSize) {
        return "1\n" + a + "\n90\n70\n" + pixelSize + "\n1\n2\n1\n0\n6\n0,1\n0,2\n0,3\n" + f.dir.file("out.txt") + "\n";
    };
    HeadlessHost host;
    TreespotApp app(host);
    testutil::writeText(f.dir.file("point.txt"), control("0.4"));
    EXPECT_THROW(app.runBatch(f.dir.file("point.txt")), Failure);
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("out.txt")));
    testutil::writeText(f.dir.file("comma.txt"), control("0,4"));
    app.runBatch(f.dir.file("comma.txt"));
    EXPECT_EQ(app.fields.psSpin.get(), 0.4);
    EXPECT_EQ(app.fields.rsmvSpin.get(), 0.3);
}

TEST(CommandLine, RunsTheBatchWithoutAWindow)
{
    BatchFixture f;
    testutil::writeText(f.dir.file("control.txt"), f.control('.'));
    ASSERT_EQ(run(cli(f, "--batch control.txt")), 0) << testutil::readBytes(f.dir.file("stderr"));
    EXPECT_EQ(testutil::readBytes(f.dir.file("stdout")), "Hotovo!\n");
    // Saved now because the run inside the process below writes to the same paths.
    const std::string fromCommandLine = testutil::readBytes(f.dir.file("clamped.txt")) + testutil::readBytes(f.dir.file("same.txt"));

    // The same batch in the window's code writes the same bytes.
    HeadlessHost host;
    TreespotApp app(host);
    app.runBatch(f.dir.file("control.txt"));
    EXPECT_EQ(testutil::readBytes(f.dir.file("clamped.txt")) + testutil::readBytes(f.dir.file("same.txt")), fromCommandLine);

    testutil::writeText(f.dir.file("bad.txt"), "1\n" + f.dir.file("a.bin") + "\n90\n70\n0.4\n1\n2\n1\n9\n");
    EXPECT_EQ(run(cli(f, "--batch bad.txt")), 1);
    const std::string err = testutil::readBytes(f.dir.file("stderr"));
    EXPECT_NE(err.find("bad.txt\", line 9 \"9\""), std::string::npos) << err;
    EXPECT_EQ(testutil::readBytes(f.dir.file("stdout")), "");

    EXPECT_EQ(run(cli(f, "--batch missing.txt")), 1);
    EXPECT_NE(testutil::readBytes(f.dir.file("stderr")).find("missing.txt"), std::string::npos);

    EXPECT_EQ(run(cli(f, "--help")), 0);
    EXPECT_NE(testutil::readBytes(f.dir.file("stdout")).find("--batch FILE"), std::string::npos);
    EXPECT_EQ(run(cli(f, "--bogus")), 1);
}

TEST(CommandLine, FollowsTheUsersDecimalSeparator)
{
    BatchFixture f;
    // The Czech locale is needed here only to learn LOCPATH, which is copied before the inner
    // scope ends. The child process receives the locale through its environment.
    std::string locales;
    {
        testutil::CzechLocale czech;
        if (!czech.available()) GTEST_SKIP() << "the Czech locale cannot be built here";
        locales = std::getenv("LOCPATH");
    }
    const std::string env = "LOCPATH='" + locales + "' LC_ALL=cs_CZ.UTF-8";
    testutil::writeText(f.dir.file("point.txt"), f.control('.'));
    EXPECT_EQ(run(cli(f, "--batch point.txt", env)), 1);
    EXPECT_NE(testutil::readBytes(f.dir.file("stderr")).find("řádek 6 \"755910.811\""), std::string::npos)
        << testutil::readBytes(f.dir.file("stderr"));

    testutil::writeText(f.dir.file("comma.txt"), f.control(','));
    ASSERT_EQ(run(cli(f, "--batch comma.txt", env)), 0) << testutil::readBytes(f.dir.file("stderr"));
    const std::string out = testutil::readBytes(f.dir.file("same.txt"));
    // Cell centres lie at 755910.811 + (x + 0.5) * 99, so x = 0 gives 755960.311 and every other
    // column also ends in 311; the comma before it proves that output uses the locale's separator.
    EXPECT_NE(out.find(",311\t"), std::string::npos) << out.substr(0, 200);
}
