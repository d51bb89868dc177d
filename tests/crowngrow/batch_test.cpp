// The batch run in the process and through the command line.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "core/failure.h"
#include "core/filters.h"
#include "frame/maxima.h"
#include "core/raster_io.h"
#include "crowngrow/app.h"
#include "core/growth.h"
#include "test_support.h"

namespace forest::crowngrow {
namespace {

using testutil::readBytes;
using testutil::TempDir;
using testutil::writeText;

constexpr int NX = 60;
constexpr int NY = 40;
// The second and last tops are two rows apart, so their starting crosses meet at (30, 21); the
// last test counts on this.
const std::vector<std::array<int, 2>> TOP_PIXELS = {{10, 8}, {30, 20}, {50, 30}, {5, 35}, {45, 5}, {30, 22}};

// Gives each test a fresh folder with a raster and a list of tops. The batch's output is compared
// with expectedData, which repeats the analysis directly on the core classes, so a mistake in
// reading the control file or passing on its values shows as different bytes.
class CrowngrowBatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        raster_ = testutil::generatedRaster(NX, NY, 11);
        writeRasterFile(dir_.file("plot.bin"), raster_);
        std::string maxima = "img x\timg y\treal x\treal y\treal h\tflt h\r\n";
        // Only the pixel columns carry values. The heights are left at zero, since expectedData
        // takes them from the filtered raster.
        for (const auto& t : TOP_PIXELS) maxima += std::to_string(t[0]) + "\t" + std::to_string(t[1]) + "\t0\t0\t0\t0\r\n";
        writeText(dir_.file("tops.txt"), maxima);
    }

    // The data file of one analysis, composed from the raster core and the run.
    std::string expectedData(int kernel, const GrowthParameters& p) const
    {
        // Each analysis starts from the unfiltered raster, so the second does not build on the
        // first one's filter.
        const Raster filtered = filterRaster(raster_, NX, NY, kernel);
        std::vector<TMAXIMUM> tops;
        for (const auto& t : TOP_PIXELS) {
            TMAXIMUM m;
            m.X = t[0];
            m.Y = t[1];
            m.FLTH = filtered[static_cast<std::size_t>(t[1] * NX + t[0])];
            tops.push_back(m);
        }
        // The last argument is the index of the last top, not the count: 5 for the six tops.
        // Sorting comes before planting because the order of the tops is part of the run's input.
        QUICKMAXSORT(tops.data(), 0, static_cast<int>(tops.size()) - 1);
        RegionGrowing run(NX, NY, filtered.data(), p);
        // Painting does not affect the bytes compared here, so the callback does nothing.
        const RegionGrowing::Paint paint = [](const TKORUNA&, std::uint8_t, std::uint8_t, std::uint8_t) {};
        run.plant(tops.data(), static_cast<std::int32_t>(tops.size()), paint);
        run.grow(paint, {});
        std::string bytes;
        // Low byte first, as in the data file; only the lower 16 bits of each mark are kept.
        for (std::int32_t m : run.OBSAZENO()) {
            bytes.push_back(static_cast<char>(m & 0xFF));
            bytes.push_back(static_cast<char>((m >> 8) & 0xFF));
        }
        return bytes;
    }

    // One raster block with two analyses (defaults with kernel 0; kernel 3
    // with other weights, a coefficient of 150 held to 99 and a pixel size of
    // 0.05 held to 0.1), then a block without analyses.
    std::string controlText(const std::string& out) const
    {
        // After the path and size, a block gives the header's pixel size (0.5), the pixel size for
        // growing (0.05), the corner, the tops file and the number of analyses. Each analysis is
        // the kernel, eleven parameters in the order of secondAnalysis, and the output base name.
        const std::string raster = dir_.file("plot.bin") + "\n60\n40\n";
        return "2\n" + raster + "0.5\n0.05\n1000.5\n2000.25\n" + dir_.file("tops.txt") + "\n2\n" +
               "0\n22\n0.15\n4\n5.5\n3\n4\n1\n1\n1\n3\n9\n" + out + "a\n" +
               "3\n150\n0.5\n2\n2.5\n1.5\n6\n0.5\n0\n2\n4\n6\n" + out + "b\n" + raster +
               "0.4\n0.4\n755910.811\n5489798.082\n" + dir_.file("tops.txt") + "\n0\n";
    }

    // The values of the second analysis after the fields have limited them: 150 becomes 99 and
    // 0.05 becomes 0.1.
    static GrowthParameters secondAnalysis()
    {
        GrowthParameters p;
        p.PIXELSIZE = 0.1f;
        p.UCOJEMOC = 99.0;
        p.UMAXZMENA = 0.5;
        p.UMINHEIGHT = 2.0;
        p.CVYSKA = 2.5;
        p.CDELKA = 1.5;
        p.CKULAT = 6.0;
        p.CEXCEN = 0.5;
        p.COKOLI = 0.0;
        p.UTLAK1 = 2.0;
        p.UTLAK2 = 4.0;
        p.UTLAK3 = 6.0;
        return p;
    }

    // The status is the program's exit code, or -1 if it could not be started through the pipe or
    // did not exit normally.
    struct Outcome {
        int status;
        std::string output;
    };

    static Outcome runProgram(const std::string& arguments)
    {
        // The C locale fixes the decimal point whatever the user's settings, which the decimal
        // comma case relies on. Error output is merged in, so messages on either stream are found.
        const std::string command = "LC_ALL=C " + std::string(FOREST_BIN_DIR) + "/crowngrow " + arguments + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        Outcome o{-1, {}};
        if (!pipe) return o;
        std::array<char, 512> buffer{};
        while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe)) o.output += buffer.data();
        // pclose gives a wait status, not the exit code, so it has to be decoded.
        const int raw = pclose(pipe);
        o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return o;
    }

    TempDir dir_;
    Raster raster_;
};

TEST_F(CrowngrowBatch, CommandLineWritesEveryAnalysisAndSaysHotovo)
{
    writeText(dir_.file("control.txt"), controlText(dir_.file("out-")));
    const Outcome o = runProgram("--batch " + dir_.file("control.txt"));
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_NE(o.output.find("Hotovo!"), std::string::npos);

    // The first analysis lists the default parameters, so only the pixel size needs setting.
    GrowthParameters first;
    first.PIXELSIZE = 0.1f;  // 0.05 held to the field's minimum
    EXPECT_EQ(readBytes(dir_.file("out-a.dat")), expectedData(0, first));
    EXPECT_EQ(readBytes(dir_.file("out-b.dat")), expectedData(3, secondAnalysis()));
    const std::string hdr = readBytes(dir_.file("out-b.hdr"));
    // Searching backwards from position 0 can only match at the start, so this checks how the
    // header begins.
    EXPECT_EQ(hdr.rfind("ENVI description = { srg segmentace }\r\nsamples = 60\r\nlines   = 40\r\n", 0), 0u);
    // The header keeps the 0.5 of its own line, although the crowns were grown with 0.1.
    EXPECT_NE(hdr.find("{UTM, 1.000, 1.000, 1000.5, 2000.25, 0.5, 0.5, 33, North"), std::string::npos);
}

TEST_F(CrowngrowBatch, InTheProcessTheFieldsKeepTheLastValues)
{
    writeText(dir_.file("control.txt"), controlText(dir_.file("in-")));
    HeadlessHost host;
    CrowngrowApp app(host);
    // The answer must be queued before the click, which takes it as the file chosen in the dialog.
    host.openAnswers.push_back(dir_.file("control.txt"));
    app.davkaBtnClick();
    EXPECT_EQ(host.messages, std::vector<std::string>{"Hotovo!"});
    // The second block has no analyses, so the coefficient and the kernel remain from the analysis
    // before it, while the pixel size and corner already come from that block.
    EXPECT_EQ(app.fields.FloatSpinEdit1.get(), 99.0);
    EXPECT_EQ(app.fields.psSpin.get(), 0.4);
    EXPECT_EQ(app.fields.ltxEdit.text, "755910.811");
    EXPECT_EQ(app.fields.filtrRadio.index, 3);
    EXPECT_EQ(readBytes(dir_.file("in-b.dat")), expectedData(3, secondAnalysis()));
}

struct BadControl {
    const char* what;
    std::string text;  // after the raster block's first nine lines
    const char* message;
};

TEST_F(CrowngrowBatch, ABadLineStopsTheBatchAtThatLine)
{
    const std::string head = "1\n" + dir_.file("plot.bin") + "\n60\n40\n0.4\n0.4\n1\n2\n" + dir_.file("tops.txt") + "\n1\n";
    const std::vector<BadControl> cases = {
        {"kernel 5", "5\n", "line 11 \"5\""},
        {"kernel -2", "-2\n", "line 11 \"-2\""},
        {"decimal comma under C settings", "0\n22\n0,15\n", "line 13 \"0,15\""},
        {"missing lines", "0\n22\n0.15\n4\n", "line 15"},
    };
    for (const BadControl& c : cases) {
        writeText(dir_.file("bad.txt"), head + c.text);
        const Outcome o = runProgram("--batch " + dir_.file("bad.txt"));
        EXPECT_EQ(o.status, 1) << c.what;
        EXPECT_NE(o.output.find(c.message), std::string::npos) << c.what << ": " << o.output;
        EXPECT_EQ(o.output.find("Hotovo!"), std::string::npos) << c.what;
    }
}

TEST_F(CrowngrowBatch, NoRastersSaysHotovoAtOnceAndACancelledDialogDoesNothing)
{
    writeText(dir_.file("none.txt"), "0\n");
    HeadlessHost host;
    CrowngrowApp app(host);
    // With no answer queued the dialog counts as cancelled, so there is no message. The same app
    // then runs a control file with zero rasters.
    app.davkaBtnClick();
    EXPECT_TRUE(host.messages.empty());
    host.openAnswers.push_back(dir_.file("none.txt"));
    app.davkaBtnClick();
    EXPECT_EQ(host.messages, std::vector<std::string>{"Hotovo!"});
}

TEST_F(CrowngrowBatch, KernelMinusOneLeavesTheFilteredRasterUnfiltered)
{
    // No kernel: the filtered raster only takes the size, all zeros, and every
    // crown finishes as its cross (all edges below the minimum height).
    const std::string text = "1\n" + dir_.file("plot.bin") + "\n60\n40\n0.4\n0.4\n1\n2\n" + dir_.file("tops.txt") +
                             "\n1\n-1\n22\n0.15\n4\n5.5\n3\n4\n1\n1\n1\n3\n9\n" + dir_.file("zero");
    writeText(dir_.file("minus.txt"), text);
    const Outcome o = runProgram("--batch " + dir_.file("minus.txt"));
    ASSERT_EQ(o.status, 0) << o.output;
    const std::string dat = readBytes(dir_.file("zero.dat"));
    ASSERT_EQ(dat.size(), 2u * NX * NY);
    std::size_t marked = 0;
    // A label counts if either byte is set, since one such as 256 has a zero low byte.
    for (std::size_t i = 0; i < dat.size(); i += 2) marked += (dat[i] != 0 || dat[i + 1] != 0) ? 1u : 0u;
    // Six crosses of five pixels less the shared one make 29.
    EXPECT_EQ(marked, 5u * TOP_PIXELS.size() - 1);  // the crosses on (30, 20) and (30, 22) share a pixel
}

}  // namespace
}  // namespace forest::crowngrow
