/*
 * Runs the crown flooding batch from generated control files and compares the bytes it writes with
 * labels computed directly from the raster filter, the tops sort and the flooding. The fixture
 * puts a raster and a maxima file in a fresh folder for each test, and each test adds its own
 * control text. Control then passes through the window's button, a direct batch call or the built
 * program started in a shell. The failure cases check the line named in the message and how many
 * result pairs exist by then. The command line is held to the same files as the window.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "core/failure.h"
#include "core/filters.h"
#include "frame/maxima.h"
#include "core/raster_io.h"
#include "crownflood/app.h"
#include "crownflood/flooding.h"
#include "core/result_writer.h"
#include "test_support.h"

namespace forest::crownflood {
namespace {

using testutil::readBytes;
using testutil::TempDir;
using testutil::writeText;

constexpr int NX = 60;
constexpr int NY = 40;
// All lie inside the 60 x 40 raster. The tops at (30, 20) and (30, 21) are direct neighbours, so
// two crowns start side by side.
const std::vector<std::array<int, 2>> TOP_PIXELS = {{10, 8}, {30, 20}, {50, 30}, {5, 35}, {45, 5}, {30, 21}};

// A raster, a maxima file and control files for it in a fresh folder.
class BatchFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        raster_ = testutil::generatedRaster(NX, NY, 7);
        writeRasterFile(dir_.file("plot.bin"), raster_);
        std::string maxima = "img x\timg y\treal x\treal y\treal h\tflt h\r\n";
        // The height columns are written as 0, while expectedLabels takes each height from the
        // filtered raster.
        for (const auto& t : TOP_PIXELS) maxima += std::to_string(t[0]) + "\t" + std::to_string(t[1]) + "\t0\t0\t0\t0\r\n";
        writeText(dir_.file("tops.txt"), maxima);
    }

    // The labels of one analysis, composed from the raster core and the flooding.
    std::vector<std::int16_t> expectedLabels(int kernel, float limit, float malo) const
    {
        const Raster filtered = filterRaster(raster_, NX, NY, kernel);
        std::vector<TMAXIMUM> tops;
        for (const auto& t : TOP_PIXELS) {
            TMAXIMUM m;
            m.X = t[0];
            m.Y = t[1];
            // Row by row index: the top (30, 21) is pixel 21 * 60 + 30 = 1290.
            m.FLTH = filtered[static_cast<std::size_t>(t[1] * NX + t[0])];
            tops.push_back(m);
        }
        // The flooding refuses a list whose later tops are not in falling height order, so the
        // sort comes first. It also decides the labels: the first top after sorting gets 66, the
        // next 67. The upper bound is the last index, not the count.
        QUICKMAXSORT(tops.data(), 0, static_cast<int>(tops.size()) - 1);
        return floodFromTops(filtered, NX, NY, tops.data(), static_cast<int>(tops.size()), limit, malo);
    }

    static std::string dataBytes(const std::vector<std::int16_t>& labels)
    {
        std::string bytes;
        for (std::int16_t l : labels) {
            // Low byte first, whatever the machine's own order: label 66 gives the bytes 42 00 in
            // hex, and 300 would give 2C 01.
            bytes.push_back(static_cast<char>(static_cast<std::uint16_t>(l) & 0xFF));
            bytes.push_back(static_cast<char>(static_cast<std::uint16_t>(l) >> 8));
        }
        return bytes;
    }

    // Two raster blocks: three analyses (the second differs from the first only
    // in its tolerance, -1; the third has a limit of 60), then a block without
    // analyses whose texts are set all the same.
    std::string controlText(const std::string& outPrefix) const
    {
        // Each block has eight lines up to its number of analyses, then four lines per analysis:
        // filter, limit, tolerance and output prefix.
        return "2\r\n" + dir_.file("plot.bin") + "\r\n60\r\n40\r\n0.4\r\n755910.811\r\n5489798.082\r\n" +
               dir_.file("tops.txt") + "\r\n3\r\n" +
               "0\r\n3\r\n0.3\r\n" + outPrefix + "a\r\n" +
               "0\r\n3\r\n-1\r\n" + outPrefix + "b\r\n" +
               "2\r\n60\r\n0.5\r\n" + outPrefix + "c\r\n" +
               dir_.file("plot.bin") + "\r\n60\r\n40\r\n0,5 m\r\n1000\r\n2000\r\n" + dir_.file("tops.txt") + "\r\n0\r\n";
    }

    TempDir dir_;
    Raster raster_;
};

TEST_F(BatchFixture, RunsEveryAnalysisThroughTheFieldsAndHandlers)
{
    writeText(dir_.file("control.txt"), controlText(dir_.file("out-")));
    HeadlessHost host;
    host.openAnswers.push_back(dir_.file("control.txt"));
    CrownfloodApp app(host);

    app.davkaBtnClick();

    EXPECT_EQ(host.messages, std::vector<std::string>{"Hotovo!"});
    EXPECT_EQ(readBytes(dir_.file("out-a.dat")), dataBytes(expectedLabels(0, 3.0f, 0.3f)));
    // The control text asks for a tolerance of -1, but the field holds it as 0. In the third
    // analysis the limit of 60 likewise becomes 50.
    EXPECT_EQ(readBytes(dir_.file("out-b.dat")), dataBytes(expectedLabels(0, 3.0f, 0.0f)));
    EXPECT_EQ(readBytes(dir_.file("out-c.dat")), dataBytes(expectedLabels(2, 50.0f, 0.5f)));
    // If these two were equal, a batch that kept the first tolerance for the second analysis would
    // pass unnoticed.
    EXPECT_NE(readBytes(dir_.file("out-a.dat")), readBytes(dir_.file("out-b.dat")));
    // The header repeats the first block's texts exactly as they stand in the control file.
    const std::string header = resultHeaderText(NX, NY, {"watershed segmentace", "0.4", "755910.811", "5489798.082"});
    for (const char* name : {"out-a.hdr", "out-b.hdr", "out-c.hdr"}) EXPECT_EQ(readBytes(dir_.file(name)), header) << name;

    // The window keeps the last values read.
    EXPECT_EQ(app.fields.HminSpin.get(), 50.0);
    EXPECT_EQ(app.fields.maloSpin.get(), 0.5);
    EXPECT_EQ(app.fields.filtrRadio.index, 2);
    // These three come from the second block, though it runs no analysis; the limit, tolerance and
    // filter above are still those of the third analysis.
    EXPECT_EQ(app.fields.psEdit.text, "0,5 m");
    EXPECT_EQ(app.fields.ltxEdit.text, "1000");
    EXPECT_EQ(app.fields.ltyEdit.text, "2000");
}

struct BadControl {
    std::string name;
    std::string text;     // "@" stands for the fixture's folder
    std::string message;  // part of the failure's message
    // Pairs finished before the failure stay on disk and are counted by their .hdr files.
    int writtenPairs;
};

class BatchFailures : public BatchFixture, public ::testing::WithParamInterface<BadControl> {};

TEST_P(BatchFailures, StopAtTheLineWithoutHotovo)
{
    std::string text = GetParam().text;
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@'))
        text.replace(at, 1, dir_.path().string() + "/");
    writeText(dir_.file("control.txt"), text);
    HeadlessHost host;
    host.openAnswers.push_back(dir_.file("control.txt"));
    CrownfloodApp app(host);
    try {
        app.davkaBtnClick();
        FAIL() << "no failure";
    } catch (const Failure& f) {
        EXPECT_NE(std::string(f.what()).find(GetParam().message), std::string::npos) << f.what();
    }
    EXPECT_TRUE(host.messages.empty());
    int pairs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
        pairs += entry.path().extension() == ".hdr" ? 1 : 0;
    EXPECT_EQ(pairs, GetParam().writtenPairs);
}

const std::string BLOCK_START = "1\n@plot.bin\n60\n40\n0.4\n1\n2\n@tops.txt\n";

INSTANTIATE_TEST_SUITE_P(
    Batch, BatchFailures,
    ::testing::Values(
        BadControl{"KernelOutOfRange", BLOCK_START + "2\n-1\n3\n0.3\n@x\n5\n3\n0.3\n@y\n", "line 14 \"5\"", 1},
        BadControl{"KernelBelowMinusOne", BLOCK_START + "1\n-2\n3\n0.3\n@x\n", "line 10 \"-2\"", 0},
        BadControl{"CountNotANumber", "one\n", "line 1 \"one\"", 0},
        BadControl{"EndsInsideABlock", BLOCK_START + "1\n0\n3\n", "line 12", 0},
        BadControl{"EndsBeforeTheOutputName", BLOCK_START + "1\n0\n3\n0.3\n", "line 13", 0},
        BadControl{"MissingRaster", "1\n@nothing.bin\n60\n40\n", "nothing.bin", 0},
        BadControl{"MissingMaximaFile", "1\n@plot.bin\n60\n40\n0.4\n1\n2\n@none.txt\n1\n0\n3\n0.3\n@x\n", "none.txt", 0}),
    [](const auto& test) { return test.param.name; });

TEST_F(BatchFixture, ReadsNothingAfterAZeroCount)
{
    writeText(dir_.file("control.txt"), "0\r\nthis line is never read\r\n");
    HeadlessHost host;
    host.openAnswers.push_back(dir_.file("control.txt"));
    CrownfloodApp app(host);
    app.davkaBtnClick();
    EXPECT_EQ(host.messages, std::vector<std::string>{"Hotovo!"});

    // The first click used up the only queued answer. The old message must go, or the check below
    // would find it.
    host.messages.clear();
    app.davkaBtnClick();  // cancelled dialog
    EXPECT_TRUE(host.messages.empty());
}

TEST_F(BatchFixture, ReadsRealsWithTheCzechDecimalComma)
{
    testutil::CzechLocale czech;
    if (!czech.available()) GTEST_SKIP() << "the Czech locale cannot be built here";
    const std::string start = "1\n" + dir_.file("plot.bin") + "\n60\n40\n0.4\n1\n2\n" + dir_.file("tops.txt") + "\n1\n0\n";
    // Only the limit differs between the two files: under this locale 3,5 is read as 3.5, while
    // 3.5 with a point is refused. The pixel size 0.4 is kept as text and passes in both.
    writeText(dir_.file("comma.txt"), start + "3,5\n0,3\n" + dir_.file("comma") + "\n");
    writeText(dir_.file("point.txt"), start + "3.5\n0,3\n" + dir_.file("point") + "\n");
    HeadlessHost host;
    CrownfloodApp app(host);
    app.runBatch(dir_.file("comma.txt"));
    EXPECT_EQ(readBytes(dir_.file("comma.dat")), dataBytes(expectedLabels(0, 3.5f, 0.3f)));
    EXPECT_THROW(app.runBatch(dir_.file("point.txt")), Failure);
}

struct ProgramRun {
    int exitCode;
    std::string output;
};

// Runs the built program; output is stdout, or stdout and stderr together.
ProgramRun runProgram(const std::string& arguments, bool withErrors)
{
    // An exit code of -1 means that the pipe could not be opened or the program did not exit
    // normally.
    ProgramRun run{-1, {}};
    const std::string command =
        std::string(FOREST_BIN_DIR) + "/crownflood " + arguments + (withErrors ? " 2>&1" : " 2>/dev/null");
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe)) run.output += buffer.data();
    // Waits for the program to end, so the output is read to its end first.
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(BatchFixture, CommandLineWritesTheSameFilesAsTheWindow)
{
    writeText(dir_.file("window.txt"), controlText(dir_.file("window-")));
    // Separate prefixes keep the two runs from overwriting each other's results.
    writeText(dir_.file("cli.txt"), controlText(dir_.file("cli-")));
    HeadlessHost host;
    CrownfloodApp app(host);
    app.runBatch(dir_.file("window.txt"));

    const ProgramRun run = runProgram("--batch '" + dir_.file("cli.txt") + "'", false);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "Hotovo!\n");
    for (const char* name : {"a.dat", "a.hdr", "b.dat", "b.hdr", "c.dat", "c.hdr"}) {
        const std::string cli = readBytes(dir_.file(std::string("cli-") + name));
        // Two empty results would compare equal below.
        EXPECT_FALSE(cli.empty()) << name;
        EXPECT_EQ(cli, readBytes(dir_.file(std::string("window-") + name))) << name;
    }
}

TEST_F(BatchFixture, CommandLineReportsAFailureWithExitCodeOne)
{
    writeText(dir_.file("bad.txt"), "1\n" + dir_.file("plot.bin") + "\n60\n40\n0.4\n1\n2\n" + dir_.file("tops.txt") + "\n1\n7\n");
    const ProgramRun run = runProgram("--batch '" + dir_.file("bad.txt") + "'", true);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("line 10 \"7\""), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Hotovo!"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace forest::crownflood
