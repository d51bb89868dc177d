/*
 * Drives the form handlers for loading a raster, showing a header text and drawing in grey,
 * without a real window. File dialogs are answered from a queue in HeadlessHost, one answer per
 * opened dialog, and an empty queue acts as a cancelled dialog. The size fields decide how many
 * cells a load takes from the file, and the loaded CoreData then feeds the drawing. Many tests set
 * up a known state, provoke a failure and check that data, fields and picture are as they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "frame/display.h"
#include "core/failure.h"
#include "frame/frame.h"
#include "core/raster_io.h"
#include "test_support.h"

using namespace forest;

namespace {

// Steps of 0.25 are exact in a float at the sizes used here, so exact comparisons work and a
// cell's value times four gives its position in the file.
Raster ramp(std::size_t n)
{
    Raster r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<float>(i) * 0.25f;
    return r;
}

}  // namespace

TEST(Loading, DefaultSizeLoadsEveryCellAtItsOffset)
{
    testutil::TempDir dir;
    const std::string path = dir.file("chm.bin");
    writeRasterFile(path, ramp(400 * 400));
    CoreData data;
    // The size fields are left alone, so this test also pins their initial values at 400 x 400.
    FrameFields fields;
    HeadlessHost host;
    host.openAnswers.push_back(path);
    Button1Click(data, fields, host);
    ASSERT_EQ(data.NX, 400);
    ASSERT_EQ(data.NY, 400);
    ASSERT_EQ(data.OBR1.size(), 160000u);
    // Cell (45, 123) lies at 400 * 123 + 45 = 49245 and holds 12311.25. With x and y swapped the
    // index would be 18123.
    EXPECT_EQ(data.OBR1[400 * 123 + 45], (400 * 123 + 45) * 0.25f);
    EXPECT_EQ(fields.showRadio.index, 0);
    EXPECT_EQ(fields.Image1.width(), 0) << "loading draws nothing";
}

TEST(Loading, LongerFileLoadsItsFirstCells)
{
    testutil::TempDir dir;
    const std::string path = dir.file("chm.bin");
    // The file has 22 cells where 5 x 3 needs 15; the seven at the end are ignored.
    writeRasterFile(path, ramp(5 * 3 + 7));
    CoreData data;
    FrameFields fields;
    fields.SpinEdit1.set(5);
    fields.SpinEdit2.set(3);
    OTEVIRANI(data, fields, path);
    EXPECT_EQ(data.OBR1, ramp(15));
    EXPECT_EQ(data.OBR1[14], 14 * 0.25f) << "cell (4, 2)";
    EXPECT_EQ(fields.showRadio.index, -1) << "the batch loader leaves the display choice";
}

TEST(Loading, FailuresChangeNothing)
{
    testutil::TempDir dir;
    const std::string good = dir.file("good.bin");
    const std::string shortFile = dir.file("short.bin");
    writeRasterFile(good, ramp(4 * 4));
    writeRasterFile(shortFile, ramp(10));
    CoreData data;
    FrameFields fields;
    fields.SpinEdit1.set(4);
    fields.SpinEdit2.set(4);
    OTEVIRANI(data, fields, good);
    fields.showRadio.select(1);
    // The selected view and the count are given values that a successful load or a reset would be
    // likely to change, so that leftovers of a failed attempt show up.
    data.POCETLM = 3;

    HeadlessHost host;
    // 5 x 4 needs 20 cells and the short file has 10. The second attempt takes the next queued
    // answer, a file that does not exist.
    fields.SpinEdit1.set(5);
    host.openAnswers.push_back(shortFile);
    host.openAnswers.push_back(dir.file("missing.bin"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            Button1Click(data, fields, host);
            FAIL() << "no failure";
        } catch (const Failure& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find(dir.path().string()), std::string::npos) << m;
            if (attempt == 0) {
                EXPECT_NE(m.find("holds 10 cells"), std::string::npos) << m;
            }
        }
        // The width stays 4 although its field already says 5: the new size is taken over only
        // once the file has been read.
        EXPECT_EQ(data.NX, 4);
        EXPECT_EQ(data.NY, 4);
        EXPECT_EQ(data.OBR1, ramp(16));
        EXPECT_EQ(fields.showRadio.index, 1);
    }
    // A cancelled dialog changes nothing either.
    Button1Click(data, fields, host);
    EXPECT_EQ(data.NX, 4);
    EXPECT_EQ(data.POCETLM, 3);
}

TEST(Loading, ZeroSizeOpensTheFileAndEmptiesTheRaster)
{
    testutil::TempDir dir;
    const std::string path = dir.file("chm.bin");
    writeRasterFile(path, ramp(4));
    CoreData data;
    FrameFields fields;
    // A width of 0 needs no cells, yet the file must still open, as the failure on the absent file
    // at the end shows.
    fields.SpinEdit1.set(0);
    OTEVIRANI(data, fields, path);
    EXPECT_EQ(data.NX, 0);
    EXPECT_TRUE(data.OBR1.empty());
    EXPECT_THROW(OTEVIRANI(data, fields, dir.file("missing.bin")), Failure);
}

TEST(HeaderText, ReplacesTheMemoAndKeepsItOnFailure)
{
    testutil::TempDir dir;
    const std::string path = dir.file("chm.hdr");
    testutil::writeText(path, "ENVI\r\nsamples = 400\r\n");
    FrameFields fields;
    HeadlessHost host;
    host.openAnswers.push_back(dir.file("missing.hdr"));
    host.openAnswers.push_back(path);
    EXPECT_THROW(Button15Click(fields, host), Failure);
    // The first click fails, so the memo still shows its initial placeholder line.
    EXPECT_EQ(fields.Memo1.lines, std::vector<std::string>{"sem se načte hlavičkový soubor"});
    Button15Click(fields, host);
    // The CR LF ends are stripped, and the one after the last line adds no empty third line.
    EXPECT_EQ(fields.Memo1.lines, (std::vector<std::string>{"ENVI", "samples = 400"}));
    Button15Click(fields, host);  // cancelled
    EXPECT_EQ(fields.Memo1.lines.size(), 2u);
}

// A height that fills a whole raster, and the grey it must be drawn in.
struct GreyCase {
    float value;
    std::uint16_t grey;
};

TEST(Display, StretchBetweenFiveAndNinetyFivePercent)
{
    // Cells from 0 to 100: black at or below 5, white at or above 95.
    Raster r = {0.0f, 100.0f, 5.0f, 95.0f, 27.5f, 4.9f, 95.1f, 50.0f};
    Picture picture;
    drawGrey(r, 4, 2, picture);
    // The limits are 5 and 95, so 27.5 gives (27.5 - 5) / 90 = 0.25 of 65535, which is 16383.75
    // and rounds to 16384. The 50 gives 32767.5, which rounds up to 32768. Values outside the
    // limits are clamped.
    const std::vector<std::uint16_t> expected = {0, 65535, 0, 65535, 16384, 0, 65535, 32768};
    for (std::size_t i = 0; i < r.size(); ++i) {
        SCOPED_TRACE(r[i]);
        const Rgb16 c = picture.pixel(static_cast<int>(i % 4), static_cast<int>(i / 4));
        EXPECT_EQ(c.r, expected[i]);
        EXPECT_EQ(c.g, c.r);
        EXPECT_EQ(c.b, c.r);
    }
}

TEST(Display, FlatRasterUsesZeroToTwenty)
{
    // Equal minimum and maximum leave nothing to stretch, so a fixed range applies: 10 / 20 of
    // 65535 is 32767.5 and becomes 32768, while 25 and -3 are clamped to white and black.
    const std::vector<GreyCase> cases = {{10.0f, 32768}, {25.0f, 65535}, {-3.0f, 0}, {0.0f, 0}, {20.0f, 65535}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Picture picture;
        drawGrey(Raster(6, c.value), 3, 2, picture);
        EXPECT_EQ(picture.pixel(2, 1).r, c.grey);
    }
}

TEST(Display, ButtonChoosesTheRasterAndReportsMismatches)
{
    CoreData data;
    data.NX = 2;
    data.NY = 1;
    data.OBR1 = {0.0f, 100.0f};
    FrameFields fields;
    Button2Click(data, fields);  // nothing selected: only the size changes
    EXPECT_EQ(fields.Image1.width(), 2);
    EXPECT_EQ(fields.Image1.pixel(1, 0).r, 0);
    fields.showRadio.select(0);
    Button2Click(data, fields);
    EXPECT_EQ(fields.Image1.pixel(1, 0).r, 65535);
    fields.showRadio.select(1);  // the filtered raster does not exist yet
    // The filtered raster is empty but 2 x 1 needs two cells. This has to be found before drawing
    // starts, or the earlier picture would be lost.
    EXPECT_THROW(Button2Click(data, fields), Failure);
    EXPECT_EQ(fields.Image1.pixel(1, 0).r, 65535) << "picture unchanged";
    // The size fits now, so this failure comes from the value that is not a number.
    data.OBR2 = {1.0f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_THROW(Button2Click(data, fields), Failure);
    EXPECT_EQ(fields.Image1.pixel(1, 0).r, 65535) << "picture unchanged";
    data.NX = 0;
    data.OBR1.clear();
    data.OBR2.clear();
    // The filtered view is still selected. Zero cells match a size of 0 x 1, so this is no
    // mismatch and the picture shrinks to nothing.
    Button2Click(data, fields);
    EXPECT_EQ(fields.Image1.width(), 0);
}

TEST(Picture, PixelsOutsideAreIgnoredAndGrowingKeepsContent)
{
    Picture p;
    p.setSize(2, 2);
    p.setPixel(1, 1, PURE_RED);
    // Column 2 is one past the edge now but exists after the picture grows, so a write that was
    // kept somewhere would appear there.
    p.setPixel(2, 0, PURE_RED);
    p.setPixel(-1, 0, PURE_RED);
    p.ensureSize(3, 2);
    EXPECT_EQ(p.width(), 3);
    EXPECT_EQ(p.pixel(1, 1), PURE_RED);
    EXPECT_EQ(p.pixel(2, 0), Rgb16{});
    // Asking for less than the present size does not shrink the picture.
    p.ensureSize(1, 1);
    EXPECT_EQ(p.width(), 3);
}
