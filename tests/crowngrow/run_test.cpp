// The region-growing run through the window's handlers: the order of growth,
// the finished list, what a failing run leaves, and the saved result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/failure.h"
#include "crowngrow/app.h"
#include "core/growth.h"
#include "test_support.h"

namespace forest::crowngrow {
namespace {

// Drives whole growth runs, mostly through the window's button handlers on a headless host, and
// checks the state they leave in the app's data, its picture and the saved files. The fixture
// writes raster, filtered raster and tree tops straight into the data; Button7Click grows the
// crowns from them and Button8Click saves the occupancy. A run has to come before a save, and a
// failing run must leave the former result, settings and picture in place. One test works on the
// growing class directly, to watch single steps.
struct Fixture {
    HeadlessHost host;
    CrowngrowApp app{host};

    // A raster of the given heights, its own filtered raster, and tops in list order.
    void load(std::int32_t nx, std::int32_t ny, const std::function<float(std::int32_t, std::int32_t)>& height,
              const std::vector<TIMBOD>& tops)
    {
        app.data.NX = nx;
        app.data.NY = ny;
        app.data.OBR1.resize(static_cast<std::size_t>(nx * ny));
        for (std::int32_t y = 0; y < ny; ++y)
            for (std::int32_t x = 0; x < nx; ++x) app.data.OBR1[static_cast<std::size_t>(y * nx + x)] = height(x, y);
        // No filter is applied, so the crowns grow on exactly the heights a test gives.
        app.data.OBR2 = app.data.OBR1;
        // This count decides how many list entries are tops; entries beyond it keep whatever they
        // held.
        app.data.POCETLM = static_cast<std::int32_t>(tops.size());
        for (std::size_t i = 0; i < tops.size(); ++i) {
            app.data.LMLIST[i].X = tops[i].X;
            app.data.LMLIST[i].Y = tops[i].Y;
        }
        app.fields.Image1.setSize(nx, ny);
    }
};

// Falls from h at the centre to half of h at the rim, then drops to ground at 1. With h = 18 and r
// = 8, a cell at distance 4 has 18 * 0.75 = 13.5.
float cone(std::int32_t x, std::int32_t y, TIMBOD c, float h, float r)
{
    const float d = std::hypot(static_cast<float>(x - c.X), static_cast<float>(y - c.Y));
    return d < r ? h * (1.0f - 0.5f * d / r) : 1.0f;
}

TEST(RegionGrowingRun, TwoFarTreesGrowInTurnsKeepingAreasNearTheirHeightRatio)
{
    // Plateaus of 20 m and 10 m: the crowns grow by turns until the lower one
    // stops, with the taller one about twice as large all along.
    const std::int32_t nx = 90, ny = 45;
    std::vector<float> heights(static_cast<std::size_t>(nx * ny));
    for (std::int32_t y = 0; y < ny; ++y)
        for (std::int32_t x = 0; x < nx; ++x) heights[static_cast<std::size_t>(y * nx + x)] = x < 45 ? 20.0f : 10.0f;
    TMAXIMUM tops[2];
    tops[0].X = 22;
    tops[0].Y = 22;
    tops[1].X = 67;
    tops[1].Y = 22;
    RegionGrowing run(nx, ny, heights.data(), GrowthParameters{});
    std::vector<std::pair<std::int32_t, std::int32_t>> sizes;  // both crowns whenever one grew
    std::int32_t tallerAtFinish = -1;
    std::int32_t lowerAtFinish = -1;
    const RegionGrowing::Paint paint = [&](const TKORUNA& k, std::uint8_t, std::uint8_t g, std::uint8_t) {
        // Passes over a paint of crown 2 with green 200 and still five pixels, and records both
        // sizes at its first other paint. The check for a negative value keeps later paints from
        // overwriting them.
        if (k.ID == 2 && !(g == 200 && k.POCETPLOCHA == 5) && tallerAtFinish < 0) {
            // The callback reads the run while it is still growing, so this is the taller crown's
            // size at that very moment, not its final one.
            tallerAtFinish = run.VSECHNYSTROMY()[0].POCETPLOCHA;
            lowerAtFinish = k.POCETPLOCHA;
        }
    };
    // Planting lays down the five-pixel crosses that the steps below extend. Five pixels of 0.4 by
    // 0.4 make the area 0.8.
    run.plant(tops, 2, paint);
    // The first step goes to the taller tree: 20 / 0.8 beats 10 / 0.8.
    ASSERT_TRUE(run.KROKRUSTU(0, paint));
    // One step adds one pixel: the cross of 5 becomes 6. The call to grow then carries on from
    // this state.
    EXPECT_EQ(run.VSECHNYSTROMY()[0].POCETPLOCHA, 6);
    run.grow(paint, {});
    // Also fails if crown 2 was never recorded, as the value would still be -1. The lower bound
    // keeps two barely grown crowns from passing the ratio check by its tolerance of two pixels.
    ASSERT_GT(lowerAtFinish, 20);
    EXPECT_NEAR(static_cast<double>(tallerAtFinish), 2.0 * lowerAtFinish, 2.0);
    EXPECT_EQ(run.HOTOVESTROMY().size(), 2u);
}

TEST(RegionGrowingRun, EveryCrownFinishesOnceAndTheCrownsArePainted)
{
    Fixture f;
    const std::vector<TIMBOD> tops = {{10, 10}, {30, 12}, {20, 30}, {12, 10}};
    f.load(44, 40,
           [&](std::int32_t x, std::int32_t y) {
               // Where cones overlap the higher one wins, and the ground between them stays at 1.
               float h = 1.0f;
               for (const TIMBOD& t : tops) h = std::max(h, cone(x, y, t, 18.0f, 8.0f));
               return h;
           },
           tops);
    f.app.Button7Click();
    const CrowngrowData& d = f.app.data;
    EXPECT_EQ(d.POCETSTROMU, 4);
    EXPECT_EQ(d.POCETHOTOVYCHSTROMU, 4);
    EXPECT_EQ(d.POCETAKTIVNICHSTROMU, 0);
    // Sorted on a copy, since the finishing order is not what is tested. The list holds indices
    // from 0, one less than the crown's ID; equality with 0 to 3 rules out both gaps and repeats.
    std::vector<std::int32_t> order = d.HOTOVESTROMY;
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(d.PIXELSIZE, 0.4f);
    EXPECT_EQ(d.UCOJEMOC, 22.0);
    for (const TKORUNA& k : d.VSECHNYSTROMY) {
        EXPECT_GE(k.POCETPLOCHA, 5);
        // The crown was painted last in its finishing colour.
        const TIMBOD seed = k.PLOCHA[0];
        // The expected colour comes from the finished crown's own measures: red from its lowest
        // edge, green from its last energy change, blue from its eccentricity.
        EXPECT_EQ(f.app.fields.Image1.pixel(seed.X, seed.Y),
                  fromRgb8(colourByte(k.MINVYSKANAHRANE), colourByte(k.ZMENAENERGIE), colourByte(k.EXCENTRICITA)))
            << k.ID;
    }
    // Tops 1 and 4 lie two pixels apart: their crosses overlap, and the
    // earlier crown finishes at once with its five listed pixels.
    EXPECT_EQ(d.VSECHNYSTROMY[0].POCETPLOCHA, 5);
    // Cell (11, 10) is the east arm of top 1 and the west arm of top 4. The later crown's mark,
    // 670, stands there, although crown 1 still lists the pixel.
    EXPECT_EQ(d.OBSAZENO[static_cast<std::size_t>(10 * 44 + 11)], 4 + 666);
}

TEST(RegionGrowingRun, OneTopOnLowGroundKeepsItsCross)
{
    Fixture f;
    f.load(20, 20, [](std::int32_t, std::int32_t) { return 3.0f; }, {{8, 9}});
    f.app.Button7Click();
    std::int32_t marked = 0;
    // A mark is the crown's ID plus 666, so 667 belongs to crown 1. Occupancy and pixel list must
    // agree on five.
    for (std::int32_t m : f.app.data.OBSAZENO) marked += m == 667 ? 1 : 0;
    EXPECT_EQ(marked, 5);
    EXPECT_EQ(f.app.data.VSECHNYSTROMY[0].POCETPLOCHA, 5);
}

TEST(RegionGrowingRun, APictureSmallerThanTheRasterGrowsToShowTheCrowns)
{
    Fixture f;
    f.load(20, 20, [](std::int32_t, std::int32_t) { return 3.0f; }, {{8, 9}});
    // Narrower but taller than the raster, so that each dimension is tested by itself: the width
    // grows from 4 to 20 and the height stays 30.
    f.app.fields.Image1.setSize(4, 30);  // as in a batch: the raster was never displayed
    f.app.fields.Image1.setPixel(1, 25, PURE_RED);
    f.app.Button7Click();
    EXPECT_EQ(f.app.fields.Image1.width(), 20);
    EXPECT_EQ(f.app.fields.Image1.height(), 30);
    // The east arm of the cross, in a column the picture did not have before the run.
    EXPECT_NE(f.app.fields.Image1.pixel(9, 9), Rgb16{}) << "the crown is painted";
    EXPECT_EQ(f.app.fields.Image1.pixel(1, 25), PURE_RED) << "what lies outside the raster stays";

    f.app.fields.Image1.setSize(0, 0);
    // Cell (10, 9) touches the east arm of the cross around (8, 9), so the NaN enters the mean
    // height of one of its edges.
    f.app.data.OBR2[static_cast<std::size_t>(9 * 20 + 10)] = std::nanf("");
    EXPECT_THROW(f.app.Button7Click(), Failure);
    EXPECT_EQ(f.app.fields.Image1.width(), 0) << "a failing run leaves the picture as it was";
}

TEST(RegionGrowingRun, AnEmptyListGivesAnEmptyOccupancy)
{
    Fixture f;
    f.load(12, 9, [](std::int32_t, std::int32_t) { return 10.0f; }, {});
    f.app.Button7Click();
    // A run without tops is valid: the occupancy still gets its 12 * 9 = 108 cells, all free.
    EXPECT_EQ(f.app.data.OBSAZENO, std::vector<std::int32_t>(108, 0));
    EXPECT_EQ(f.app.data.POCETSTROMU, 0);
}

struct BadRun {
    const char* what;
    std::int32_t nx, ny;
    TIMBOD top;
    bool nanNearTop;
    bool staleFilter;
    const char* message;  // a part of the failure's text
};

class FailingRun : public ::testing::TestWithParam<BadRun> {};

TEST_P(FailingRun, FailsWithAClearMessageAndChangesNothing)
{
    const BadRun& c = GetParam();
    Fixture f;
    f.load(20, 20, [](std::int32_t x, std::int32_t y) { return 10.0f + static_cast<float>((x * 7 + y * 3) % 5); },
           {{9, 9}});
    // A good run first, so that there is an earlier result, picture and setting for the failing
    // run to spoil.
    f.app.Button7Click();
    const std::vector<std::int32_t> occupancy = f.app.data.OBSAZENO;
    const std::vector<Rgb16> picture = f.app.fields.Image1.pixels();
    const std::vector<TKORUNA>::size_type crowns = f.app.data.VSECHNYSTROMY.size();

    f.app.data.LMLIST[0].X = c.top.X;
    f.app.data.LMLIST[0].Y = c.top.Y;
    // Three cells east of the top, one beyond the neighbours of the cross, so none of the starting
    // edges touches the NaN.
    if (c.nanNearTop) f.app.data.OBR2[static_cast<std::size_t>(c.top.Y * 20 + c.top.X + 3)] = std::nanf("");
    // Ten values against the raster's 400 cells.
    if (c.staleFilter) f.app.data.OBR2.resize(10);
    // A changed setting makes an early copy visible: if the failing run stored its parameters
    // before failing, the 22 expected at the end would be 50.
    f.app.fields.FloatSpinEdit1.set(50.0);
    try {
        f.app.Button7Click();
        // Records the missing failure without leaving the test, so the state checks below still
        // run.
        ADD_FAILURE() << c.what << ": no failure";
    } catch (const Failure& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(f.app.data.OBSAZENO, occupancy) << c.what;
    EXPECT_EQ(f.app.fields.Image1.pixels(), picture) << c.what;
    EXPECT_EQ(f.app.data.VSECHNYSTROMY.size(), crowns);
    EXPECT_EQ(f.app.data.UCOJEMOC, 22.0);
}

// Tops may lie on columns and rows 2 to 17 of the 20, so column 1 and row 18 are the nearest ones
// refused. Messages number the tops from 1 but columns and rows from 0.
INSTANTIATE_TEST_SUITE_P(
    Inputs, FailingRun,
    ::testing::Values(BadRun{"top in column 1", 20, 20, {1, 9}, false, false, "tree top 1 at column 1, row 9 lies within 2 cells of the edge"},
                      BadRun{"top in the second row from the end", 20, 20, {9, 18}, false, false, "row 18"},
                      BadRun{"no filtered raster of this size", 20, 20, {9, 9}, false, true, "filter the raster"},
                      BadRun{"height that is not a number", 20, 20, {9, 9}, true, false, "not a number"}));

TEST(SaveResult, BeforeAnyRunOrAfterAnotherRasterNothingIsWritten)
{
    testutil::TempDir dir;
    Fixture f;
    f.load(12, 10, [](std::int32_t, std::int32_t) { return 10.0f; }, {{5, 5}});
    EXPECT_THROW(f.app.UKLADANIVYSLEDKU(dir.file("none")), Failure);
    // "Uložit výsledek" says so before its dialog asks for a name.
    f.host.saveAnswers.push_back(dir.file("none"));
    EXPECT_THROW(f.app.Button8Click(), Failure);
    // The answer is still queued, which shows that the dialog was never opened.
    EXPECT_EQ(f.host.saveAnswers.size(), 1u);
    f.app.Button7Click();
    // Swapping the sides keeps the number of cells at 120, so the size of the occupancy alone
    // cannot reveal that the raster has changed.
    f.app.data.NX = 10;
    f.app.data.NY = 12;
    EXPECT_THROW(f.app.UKLADANIVYSLEDKU(dir.file("none")), Failure);
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.dat")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.hdr")));
}

TEST(SaveResult, MarksCutToTheirLow16BitsWithTheRegionGrowingHeader)
{
    testutil::TempDir dir;
    Fixture f;
    f.load(4, 3, [](std::int32_t, std::int32_t) { return 10.0f; }, {});
    f.app.Button7Click();
    // Marks are set by hand after an empty run to reach values few runs would give: 70000 - 65536
    // = 4464 remains of this one, and -1 keeps both bytes full.
    f.app.data.OBSAZENO[1] = 70000;
    f.app.data.OBSAZENO[2] = 667;
    f.app.data.OBSAZENO[11] = -1;
    f.host.saveAnswers.push_back(dir.file("result"));
    f.app.Button8Click();
    const std::string dat = testutil::readBytes(dir.file("result.dat"));
    ASSERT_EQ(dat.size(), 24u);
    const auto value = [&](std::size_t i) {
        // Low byte first. Going through unsigned bytes stops a byte of 128 or more from being
        // sign-extended and flooding the upper half when the two are joined.
        return static_cast<std::int16_t>(static_cast<std::uint8_t>(dat[2 * i]) |
                                         (static_cast<std::uint8_t>(dat[2 * i + 1]) << 8));
    };
    EXPECT_EQ(value(0), 0);
    EXPECT_EQ(value(1), 4464);
    EXPECT_EQ(value(2), 667);
    EXPECT_EQ(value(11), -1);
    const std::string hdr = testutil::readBytes(dir.file("result.hdr"));
    // A search backwards from position 0 can match only at the start, so this tests the header's
    // first lines and their line ends.
    EXPECT_EQ(hdr.rfind("ENVI description = { srg segmentace }\r\nsamples = 4\r\nlines   = 3\r\n", 0), 0u);
    EXPECT_NE(hdr.find("map info = {UTM, 1.000, 1.000, 755910.811, 5489798.082, 0.4, 0.4, 33, North, WGS-84, "
                       "units=Meters}\r\n"),
              std::string::npos);
    EXPECT_TRUE(hdr.ends_with("band names = {srg segmentace}\r\n"));

    f.app.Button8Click();  // cancelled: nothing happens
}

TEST(WindowFields, DefaultsRangesAndDecimals)
{
    CrowngrowFields f;
    EXPECT_EQ(f.FloatSpinEdit2.decimals, 2);
    for (const DecimalField* d : {&f.FloatSpinEdit1, &f.FloatSpinEdit3, &f.FloatSpinEdit4, &f.FloatSpinEdit5,
                                  &f.FloatSpinEdit6, &f.FloatSpinEdit7, &f.FloatSpinEdit8, &f.FloatSpinEdit9,
                                  &f.FloatSpinEdit10, &f.FloatSpinEdit11, &f.psSpin})
        EXPECT_EQ(d->decimals, 1);
    // Values outside a field's range are pulled to the nearest limit, here 99 from above and 0.1
    // from below.
    f.FloatSpinEdit1.set(150.0);
    EXPECT_EQ(f.FloatSpinEdit1.get(), 99.0);
    f.psSpin.set(0.0);
    EXPECT_EQ(f.psSpin.get(), 0.1);
    // Needs the two decimals checked above; a field with one decimal could not show 0.15.
    f.FloatSpinEdit2.set(0.15);
    EXPECT_EQ(f.FloatSpinEdit2.get(), 0.15);
    EXPECT_EQ(f.psEdit.text, "0.4");
    EXPECT_EQ(f.ltxEdit.text, "755910.811");
    EXPECT_EQ(f.ltyEdit.text, "5489798.082");
}

}  // namespace
}  // namespace forest::crowngrow
