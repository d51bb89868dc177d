/*
 * Covers the list of tree tops: its sorting by filtered height, its text file and the reader's
 * failures. The writer stores positions and heights as TAB separated columns under a header line.
 * The reader takes only the position from a line, looks both heights up in the rasters and paints
 * the top red, so rasters of the right size must be present before a file is read. A reading that
 * fails must leave the list and the picture as they were.
 */
#include <gtest/gtest.h>

#include "core/failure.h"
#include "frame/maxima.h"
#include "test_support.h"

using namespace forest;

namespace {

// Only position and filtered height are set; the other members keep their defaults, which the file
// test below sees as zeros.
TMAXIMUM top(int x, int y, float flth)
{
    TMAXIMUM m;
    m.X = x;
    m.Y = y;
    m.FLTH = flth;
    return m;
}

// A 20 x 10 raster where the filtered height of (x, y) is x + 100 y / 10.
CoreData rasterData()
{
    CoreData d;
    d.NX = 20;
    d.NY = 10;
    d.OBR1.resize(200);
    d.OBR2.resize(200);
    for (int i = 0; i < 200; ++i) {
        // The unfiltered height is x + 20 y and the filtered one x + 10 y. At (3, 1) they are 23
        // and 13, so a height taken from the wrong raster is noticed.
        d.OBR1[static_cast<std::size_t>(i)] = static_cast<float>(i);
        d.OBR2[static_cast<std::size_t>(i)] = static_cast<float>(i % 20) + static_cast<float>(i / 20) * 10.0f;
    }
    return d;
}

}  // namespace

TEST(QuickMaxSort, OrdersByFilteredHeightWithItsOwnTieOrder)
{
    std::vector<TMAXIMUM> a = {top(0, 0, 5), top(1, 0, 9), top(2, 0, 7)};
    // Both bounds are inclusive: 0 and 2 cover three entries. The order is descending, here 9, 7,
    // 5.
    QUICKMAXSORT(a.data(), 0, 2);
    EXPECT_EQ(a[0].X, 1);
    EXPECT_EQ(a[1].X, 2);
    EXPECT_EQ(a[2].X, 0);

    // 7, 7, 9: the pivot is entry 1; entries 0 and 2 swap, then entry 1 swaps
    // with itself, so the former entry 1 leads the sevens.
    std::vector<TMAXIMUM> b = {top(0, 0, 7), top(1, 0, 7), top(2, 0, 9)};
    QUICKMAXSORT(b.data(), 0, 2);
    EXPECT_EQ(b[0].X, 2);
    EXPECT_EQ(b[1].X, 1);
    EXPECT_EQ(b[2].X, 0);

    std::vector<TMAXIMUM> one = {top(3, 0, 1)};
    // Equal bounds mean one entry, which stays where it is.
    QUICKMAXSORT(one.data(), 0, 0);
    EXPECT_EQ(one[0].X, 3);
}

TEST(MaximaFile, WrittenBytesAndReadBack)
{
    testutil::TempDir dir;
    CoreData data = rasterData();
    data.POCETLM = 2;
    data.LMLIST[0] = top(12, 4, 52.0f);
    data.LMLIST[0].REALX = 755915.611;
    data.LMLIST[0].REALY = 5489796.282;
    data.LMLIST[0].REALH = 92.0f;
    data.LMLIST[1] = top(3, 1, 13.0f);
    // This height disagrees with the raster on purpose, to show later where the reader gets its
    // heights.
    data.LMLIST[1].REALH = 12.3f;
    const std::string path = dir.file("maxima.txt");
    UKLADANIMAXIM(data, path);
    // Numbers carry up to 15 significant digits, so the float nearest to 12.3 appears as
    // 12.3000001907349. Lines end in CR LF, the last one too.
    EXPECT_EQ(testutil::readBytes(path),
              "img x\timg y\treal x\treal y\treal h\tflt h\r\n"
              "12\t4\t755915.611\t5489796.282\t92\t52\r\n"
              "3\t1\t0\t0\t12.3000001907349\t13\r\n");

    CoreData other = rasterData();
    FrameFields fields;
    fields.Image1.setSize(20, 10);
    OTVIRANIMAXIM(other, fields, path);
    ASSERT_EQ(other.POCETLM, 2);
    EXPECT_EQ(other.LMLIST[0].X, 12);
    EXPECT_EQ(other.LMLIST[0].FLTH, 52.0f);
    EXPECT_EQ(other.LMLIST[0].REALH, 92.0f);
    // The file says 12.3, but the unfiltered raster holds 3 + 20 * 1 = 23 at this cell, and the
    // raster wins.
    EXPECT_EQ(other.LMLIST[1].REALH, 23.0f);
    EXPECT_EQ(fields.Image1.pixel(3, 1), PURE_RED);
}

TEST(MaximaFile, ReaderLineRules)
{
    testutil::TempDir dir;
    const std::string path = dir.file("maxima.txt");
    // The first line is never looked at, even when it is a data line.
    testutil::writeText(path,
                       "1\t1\tdata line lost as header\r\n"
                       "12\t4\t1,5\tx\r\n"
                       "5\t2\t\r\n"
                       "12 4\r\n"
                       "\r\n"
                       "7\t9\r\n"  // one TAB: no second column
                       );
    CoreData data = rasterData();
    FrameFields fields;
    // Of these lines only the last can fail, and it comes after one without a TAB and an empty
    // one. Such lines are therefore skipped and do not end the reading.
    EXPECT_THROW(OTVIRANIMAXIM(data, fields, path), Failure) << "a line with one TAB has an empty second column";
    // The message says which column is wrong or missing.
    const std::pair<const char*, const char*> bad[] = {{"7\t9\r\n", "the second TAB is missing"},
                                                       {"x\t9\t\r\n", "the first column"},
                                                       {"7\ty\t\r\n", "the second column"}};
    for (const auto& [line, message] : bad) {
        testutil::writeText(path, std::string("img x\r\n") + line);
        try {
            OTVIRANIMAXIM(data, fields, path);
            // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the
            // test.
            ADD_FAILURE() << line;
        } catch (const Failure& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }

    testutil::writeText(path, "img x\r\n12\t4\t1,5\tx\r\n5\t2\t\r\n12 4\r\n\r\n");
    OTVIRANIMAXIM(data, fields, path);
    // Two tops come from four lines. The texts "1,5" and "x" after the second TAB do no harm.
    ASSERT_EQ(data.POCETLM, 2);
    EXPECT_EQ(data.LMLIST[0].X, 12);
    EXPECT_EQ(data.LMLIST[1].X, 5);
    EXPECT_EQ(data.LMLIST[1].Y, 2);

    testutil::writeText(path, "");
    // An empty file has not even a header, yet it is a valid list of no tops and replaces the two
    // read before.
    OTVIRANIMAXIM(data, fields, path);
    EXPECT_EQ(data.POCETLM, 0);
}

TEST(MaximaFile, ReaderFailuresKeepTheList)
{
    testutil::TempDir dir;
    const std::string path = dir.file("maxima.txt");
    CoreData data = rasterData();
    data.POCETLM = 1;
    data.LMLIST[0] = top(1, 1, 11.0f);
    FrameFields fields;
    fields.Image1.setSize(20, 10);

    std::string tooMany = "header\n";
    // The remainders keep the 10001 positions inside the 20 x 10 raster, so the count is the only
    // thing wrong with this file.
    for (int i = 0; i < MAXIMA_CAPACITY + 1; ++i) tooMany += std::to_string(i % 20) + "\t" + std::to_string(i % 10) + "\t\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"h\n2\t3\t\nx\t3\t\n", "line 3"},
        {"h\n2\t3\t\n20\t3\t\n", "outside"},
        {"h\n2\t-1\t\n", "outside"},
        {tooMany, "more tree tops than the 10000"},
    };
    for (const auto& [text, expected] : cases) {
        testutil::writeText(path, text);
        try {
            OTVIRANIMAXIM(data, fields, path);
            ADD_FAILURE() << "no failure for " << expected;
        } catch (const Failure& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
        EXPECT_EQ(data.POCETLM, 1);
        EXPECT_EQ(data.LMLIST[0].X, 1);
        EXPECT_EQ(fields.Image1.pixel(2, 3), Rgb16{}) << "nothing painted";
    }
    // Read before smoothing: the raster is at fault, not a line of the file.
    data.OBR2.clear();
    testutil::writeText(path, "h\n2\t3\t\n");
    try {
        OTVIRANIMAXIM(data, fields, path);
        ADD_FAILURE() << "no failure without a filtered raster";
    } catch (const Failure& e) {
        EXPECT_NE(std::string(e.what()).find("Filtrovat"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("line"), std::string::npos) << e.what();
    }
    EXPECT_EQ(data.POCETLM, 1);
}
