#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/failure.h"
#include "crownflood/app.h"
#include "crownflood/flooding.h"
#include "test_support.h"

namespace forest::crownflood {
namespace {

using testutil::readBytes;
using testutil::TempDir;

TEST(CrownfloodFields, StartWithTheWindowDefaults)
{
    const CrownfloodFields f;
    EXPECT_EQ(f.HminSpin.minimum, 0.1);
    EXPECT_EQ(f.HminSpin.maximum, 50.0);
    EXPECT_EQ(f.HminSpin.increment, 0.5);
    EXPECT_EQ(f.HminSpin.decimals, 1);
    EXPECT_EQ(f.HminSpin.get(), 3.0);
    EXPECT_EQ(f.maloSpin.minimum, 0.0);
    EXPECT_EQ(f.maloSpin.maximum, 9.0);
    EXPECT_EQ(f.maloSpin.increment, 0.1);
    EXPECT_EQ(f.maloSpin.decimals, 2);
    EXPECT_EQ(f.maloSpin.get(), 0.3);
    EXPECT_EQ(f.psEdit.text, "0.4");
    EXPECT_EQ(f.ltxEdit.text, "755910.811");
    EXPECT_EQ(f.ltyEdit.text, "5489798.082");
}

// A 4 x 2 raster with tops at (1, 0) and (3, 1), loaded and "filtered" without
// a kernel (the filtered raster is set directly).
CrownfloodApp& preparedApp(CrownfloodApp& app)
{
    app.data.NX = 4;
    app.data.NY = 2;
    app.data.OBR1 = {6, 9, 6, 5,
                     5, 6, 7, 8};
    app.data.OBR2 = app.data.OBR1;
    app.data.LMLIST[0].X = 1;
    app.data.LMLIST[0].Y = 0;
    app.data.LMLIST[0].FLTH = 9;
    app.data.LMLIST[1].X = 3;
    app.data.LMLIST[1].Y = 1;
    app.data.LMLIST[1].FLTH = 8;
    app.data.POCETLM = 2;
    return app;
}

TEST(Watershed, FloodsWithTheWindowValuesAndPaintsIntoAnEnlargedPicture)
{
    HeadlessHost host;
    CrownfloodApp app(host);
    preparedApp(app);
    app.fields.HminSpin.set(5.5);
    app.fields.Image1.setSize(2, 1);

    app.Button7Click();

    EXPECT_EQ(app.data.SEGMPOLE, (std::vector<std::int16_t>{66, 66, 66, 0,
                                                            0, 66, 67, 67}));
    ASSERT_EQ(app.fields.Image1.width(), 4);
    ASSERT_EQ(app.fields.Image1.height(), 2);
    EXPECT_EQ(app.fields.Image1.pixel(3, 1), labelColour(67));
    EXPECT_EQ(app.fields.Image1.pixel(3, 0), (Rgb16{0, 0, 0}));
}

TEST(Watershed, LeavesTheLabelsAsTheyWereWhenItCannotFlood)
{
    HeadlessHost host;
    CrownfloodApp app(host);
    preparedApp(app);
    app.data.SEGMPOLE = {1, 2, 3};

    app.data.OBR2.pop_back();  // filtered for another size
    EXPECT_THROW(app.Button7Click(), Failure);
    preparedApp(app);
    app.data.LMLIST[1].Y = 2;  // below the raster
    EXPECT_THROW(app.Button7Click(), Failure);
    preparedApp(app);
    app.data.OBR2[2] = std::numeric_limits<float>::quiet_NaN();  // beside the first top
    app.fields.Image1.setSize(4, 2);
    try {
        app.Button7Click();
        ADD_FAILURE() << "a height that is not a number was flooded";
    } catch (const Failure& f) {
        EXPECT_NE(std::string(f.what()).find("not a number"), std::string::npos) << f.what();
    }
    EXPECT_EQ(app.fields.Image1.pixel(1, 0), (Rgb16{0, 0, 0})) << "nothing painted";

    EXPECT_EQ(app.data.SEGMPOLE, (std::vector<std::int16_t>{1, 2, 3}));
}

TEST(SaveResult, WritesThePairUnderTheChosenNameWithTheFieldTexts)
{
    TempDir dir;
    HeadlessHost host;
    CrownfloodApp app(host);
    preparedApp(app);
    app.Button7Click();
    app.fields.psEdit.text = " 0.5";

    app.Button8Click();  // cancelled: nothing happens
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    host.saveAnswers.push_back(dir.file("crowns"));
    app.Button8Click();
    EXPECT_EQ(readBytes(dir.file("crowns.dat")).size(), 16u);
    EXPECT_NE(readBytes(dir.file("crowns.hdr"))
                  .find("map info = {UTM, 1.000, 1.000, 755910.811, 5489798.082, 0.5, 0.5, 33, North, WGS-84, units=Meters}\r\n"),
              std::string::npos);

    // A text that is no number would corrupt the map info: refused, the pair kept.
    const std::string before = readBytes(dir.file("crowns.hdr"));
    app.fields.psEdit.text = "0,5 m";
    host.saveAnswers.push_back(dir.file("crowns"));
    EXPECT_THROW(app.Button8Click(), Failure);
    EXPECT_EQ(readBytes(dir.file("crowns.hdr")), before);

    // The existing data file chosen in the dialog: the pair is written again
    // under its base name, not as "crowns.dat.dat".
    app.fields.psEdit.text = "0.4";
    host.saveAnswers.push_back(dir.file("crowns.dat"));
    app.Button8Click();
    EXPECT_FALSE(std::filesystem::exists(dir.file("crowns.dat.dat")));
    EXPECT_NE(readBytes(dir.file("crowns.hdr")).find(", 0.4, 0.4, 33,"), std::string::npos);
}

TEST(SaveResult, RefusesLabelsOfAnotherRasterSize)
{
    TempDir dir;
    HeadlessHost host;
    CrownfloodApp app(host);
    preparedApp(app);
    EXPECT_THROW(app.UKLADANIVYSLEDKU(dir.file("early")), Failure);  // before the first flooding
    host.saveAnswers.push_back(dir.file("early"));
    EXPECT_THROW(app.Button8Click(), Failure);  // says so before its dialog asks for a name
    EXPECT_EQ(host.saveAnswers.size(), 1u);
    app.Button7Click();
    app.data.NX = 3;  // a raster of another size was loaded since
    EXPECT_THROW(app.UKLADANIVYSLEDKU(dir.file("stale")), Failure);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace forest::crownflood
