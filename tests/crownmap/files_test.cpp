// The split run's own files, plan.json and the tiles' files, refused with the
// file named when they are damaged or do not fit the plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/failure.h"
#include "crownmap/pipeline/merge.h"
#include "crownmap/plan/plan.h"
#include "crownmap/pipeline/tile.h"
#include "crownmap/output/crown_shape.h"
#include "crownmap/plan/tile_files.h"
#include "crownmap_support.h"
#include "test_support.h"

namespace forest::crownmap::testing {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// The message of the Failure `step` throws, empty when it throws none.
std::string failureOf(const std::function<void()>& step)
{
    // Only a Failure is turned into text. Another exception passes through and fails the test, and
    // a step that throws nothing gives "", in which the callers' searches for a fragment find
    // nothing.
    try {
        step();
    } catch (const Failure& e) {
        return e.what();
    }
    return "";
}

// The plan of a sample forest of side x side cells (written once) in tiles of
// 128 cells, flooding only, with options changed by `edit`.
Plan forestPlan(const TempDir& dir, std::int32_t side, std::uint32_t seed, void (*edit)(Options&) = nullptr)
{
    // A second call with the same folder reuses the raster already there, whatever side and seed
    // it is given, so two plans made in one test differ in their options alone.
    if (!fs::exists(dir.file("chm.tif"))) writeGeoTiff(sampleForest(side, seed), dir.file("chm.tif"));
    Options o;
    o.tileSize = 128;
    o.crowns = "flood";
    // Runs after the two settings above, so it can replace them as well. It is a plain function
    // pointer, so a lambda passed here cannot capture anything.
    if (edit) edit(o);
    return makePlan(dir.file("chm.tif"), o);
}

TEST(CrownmapFiles, APlanIsReadBackAsWrittenAndRefusedWhenItsValuesDoNotHold)
{
    TempDir dir;
    // Replaces the helper's flooding only, so that the plan is made with region growing too, whose
    // parameters one of the cases edits.
    const Plan plan = forestPlan(dir, 200, 3, [](Options& o) { o.crowns = "flood,grow"; });
    writePlan(plan, dir.file("work"));
    const std::string path = dir.file("work/plan.json");
    const std::string good = testutil::readBytes(path);
    // Both plans are compared as their JSON text, which covers whatever toJson writes without
    // naming the fields here.
    EXPECT_EQ(toJson(readPlan(dir.file("work"))), toJson(plan));

    // One edit of the parsed plan and a fragment that the refusal must contain. The sample has 200
    // cells a side in tiles of 128, so the untouched file gives 2 x 2 tiles, the 4 that one of the
    // mentions counts.
    struct Case {
        const char* name;
        std::function<void(nlohmann::ordered_json&)> edit;
        std::string mention;
    };
    const std::vector<Case> cases = {
        {"height limit beyond the command line's", [](auto& j) { j["parameters"]["min_height"] = 99.0; },
         "min_height is 99, not between 0.1 and 50"},
        {"a weight below 0", [](auto& j) { j["parameters"]["weights"][1] = -0.5; }, "weights is -0.5"},
        {"unknown kernel", [](auto& j) { j["parameters"]["kernel"] = "gauss5"; }, "kernel is \"gauss5\""},
        {"region growing field", [](auto& j) { j["parameters"]["grow"]["pressure"] = 12.0; }, "grow pressure is 12"},
        {"tile size not whole", [](auto& j) { j["parameters"]["tile_size"] = 100.5; }, "tile_size is 100.5"},
        {"tile size too small", [](auto& j) { j["parameters"]["tile_size"] = 8; }, "tile_size is 8"},
        {"no cells", [](auto& j) { j["size"][0] = 0; }, "size is 0"},
        {"rotated grid", [](auto& j) { j["geotransform"][2] = 0.1; }, "north-up grid of square cells"},
        {"highest cell beyond single precision", [](auto& j) { j["maximum_height"] = 1e300; }, "maximum_height"},
        {"buffer edited", [](auto& j) { j["buffer"] = j["buffer"].template get<int>() - 1; }, "do not follow"},
        {"tile count edited", [](auto& j) { j["tiles_x"] = 3; }, "do not follow"},
        {"tile count beyond the int32 range", [](auto& j) { j["tiles_x"] = 2147483648LL; }, "tiles_x is 2147483648, not a whole number"},
        {"tile count of the int32 limit", [](auto& j) { j["tiles_x"] = 2147483647; }, "do not follow"},
        {"no tiles", [](auto& j) { j["tiles_x"] = j["tiles_y"] = 0; }, "tiles_x is 0, not a whole number between 1"},
        {"buffer 0", [](auto& j) { j["buffer"] = 0; }, "do not follow"},
        // 40000 x 40000 tiles that follow from a size edited with them, but
        // are not listed: refused before anything counts them.
        {"a count of tiles the file does not list",
         [](auto& j) {
             // The size is built from the file's own tile size so that size and tile counts agree:
             // 40000 x 128 gives 5120000 cells a side. The check that the counts follow from the
             // size then has nothing to refuse, and the list's length must be what stops the plan.
             const std::int64_t side = j["parameters"]["tile_size"].template get<std::int64_t>();
             j["size"] = {40000 * side, 40000 * side};
             j["tiles_x"] = j["tiles_y"] = 40000;
         },
         "it lists 4 tiles, not the 1600000000 of tiles_x and tiles_y"},
        {"a unit of no length", [](auto& j) { j["units"]["metres_per_map_unit"] = 0.0; }, "units: the factors to metres"},
        {"a file for a coordinate system", [&](auto& j) { j["srs_wkt"] = path; }, "srs_wkt is not a coordinate system"},
        {"a field missing", [](auto& j) { j.erase("fingerprint"); }, "is not a crownmap plan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed afresh from the good text for each case, so that one edit does not carry over
        // into the next.
        nlohmann::ordered_json j = nlohmann::ordered_json::parse(good);
        c.edit(j);
        testutil::writeText(path, j.dump(1));
        const std::string message = failureOf([&] { readPlan(dir.file("work")); });
        // The first search wants the general refusal with the file's name, the second the reason
        // for this case. An empty message, from a plan wrongly accepted, fails both.
        EXPECT_NE(message.find("plan.json\": is not a crownmap plan"), std::string::npos) << message;
        EXPECT_NE(message.find(c.mention), std::string::npos) << message;
    }
    // Half the text ends inside the JSON, so this is a failure of parsing rather than of a value,
    // and it must still come out as the same refusal naming the file.
    testutil::writeText(path, good.substr(0, good.size() / 2));
    EXPECT_NE(failureOf([&] { readPlan(dir.file("work")); }).find("plan.json\": is not a crownmap plan"), std::string::npos);

    // Units that hold but are not the input's are refused by the tiles.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(good);
    j["units"]["scale"] = 0.01;
    testutil::writeText(path, j.dump(1));
    // Read outside failureOf on purpose: the edited units must pass here, and a Failure at this
    // point would end the test. The refusal is expected from runTile, which has the input to
    // compare them with.
    const Plan edited = readPlan(dir.file("work"));
    EXPECT_NE(failureOf([&] { runTile(edited, 0, dir.file("work")); }).find("its units are not those of the plan"),
              std::string::npos);
}

// Every kind of damage to a tile's files stops the merge with the file named,
// before any output is written: never a merge into wrong crowns.
TEST(CrownmapFiles, TheMergeRefusesDamagedTileFilesNamingThem)
{
    TempDir dir;
    const std::string work = dir.file("work");
    const Plan plan = forestPlan(dir, 300, 6);
    writePlan(plan, work);
    // All tiles are complete before any damage is done, so the damaged file is the one thing the
    // merge can object to.
    for (std::int32_t i = 0; i < plan.tileCount(); ++i) runTile(plan, i, work);
    // 300 cells in tiles of 128 make 3 tiles a side and 9 in all, so index 4 has neighbours on
    // every side.
    const std::int32_t index = 4;  // the middle tile
    const std::string folder = tileFolder(work, index);
    const Rect core = plan.tile(index).core;
    // The undamaged copy lies outside the work folder, where the merge does not look, and every
    // case starts from it.
    fs::copy(folder, dir.file("kept"));

    // This helper and the similar ones below read with the pipeline's own reader, change the
    // records and write them with its own writer. The file stays well formed and just the edited
    // value is wrong. The readers check what they read, so the folder must be undamaged when a
    // helper starts.
    const auto editTops = [&](const std::function<void(std::vector<TileTop>&)>& edit) {
        std::vector<TileTop> tops = readTileTops(plan, work, index);
        edit(tops);
        writeTileTops(folder + "/tops.bin", tops);
    };
    const auto editParts = [&](const std::function<void(std::vector<CrownPart>&)>& edit) {
        std::vector<CrownPart> parts = readCrownParts(plan, work, index, "flood");
        edit(parts);
        writeCrownParts(folder + "/flood.bin", parts);
    };
    const auto editPieces = [&](const std::function<void(std::vector<CrownPiece>&)>& edit) {
        std::vector<CrownPiece> pieces;
        {
            // The inner block ends the reader's life before the same file is written below. The
            // reader is given the number of crowns, which the pieces' labels refer to.
            CrownPieceReader reader(plan, work, index, "flood", readCrownParts(plan, work, index, "flood").size());
            for (CrownPiece p; reader.next(p);) pieces.push_back(p);
        }
        edit(pieces);
        writeCrownPieces(folder + "/flood.pieces", pieces);
    };
    // The tile is written back under the plan's own key, so it still counts as a tile of this plan
    // and the merge gets as far as the edited figures.
    const auto editMeta = [&](const std::function<void(TileMeta&)>& edit) {
        TileMeta meta = readTileMeta(plan, work, index);
        edit(meta);
        writeTileMeta(folder + "/meta.json", planKey(plan), index, meta);
    };
    // The stream is a temporary, closed at the end of the statement, so the extra byte is in the
    // file before the merge opens it.
    const auto append = [&](const char* file) { std::ofstream(folder + "/" + file, std::ios::app) << 'x'; };
    // The heights of all crowns lie one after another in a single list, and the parts are needed
    // to read them.
    const auto editHeights = [&](const std::function<void(std::vector<float>&)>& edit) {
        std::vector<float> heights = readCrownHeights(plan, work, index, "flood", readCrownParts(plan, work, index, "flood"));
        edit(heights);
        writeCrownHeights(folder + "/flood.heights", heights);
    };

    // The mention starts with the damaged file's name, because the check below puts the tile's
    // folder in front of it and looks for the whole path.
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string mention;
    };
    const std::vector<Case> cases = {
        {"tops cut short", [&] { fs::resize_file(folder + "/tops.bin", fs::file_size(folder + "/tops.bin") - 4); },
         "tops.bin\": does not hold the"},
        {"a top outside the core", [&] { editTops([&](auto& t) { t[0].column = core.x1; }); },
         "tops.bin\": holds a top at column " + std::to_string(core.x1)},
        {"a top's height not a number", [&] { editTops([](auto& t) { t[0].height = std::nanf(""); }); },
         "tops.bin\": holds a top without finite heights"},
        {"a count beyond the file",
         [&] {
             // Overwrites the count in the file's first 8 bytes. Opening for both reading and
             // writing keeps the records behind it, so the count is all that changes.
             const std::uint64_t count = 1000000;
             std::fstream(folder + "/flood.bin", std::ios::in | std::ios::out | std::ios::binary)
                 .write(reinterpret_cast<const char*>(&count), sizeof count);
         },
         "flood.bin\": does not hold the 1000000 records its count gives"},
        {"a crown's top outside the raster", [&] { editParts([&](auto& p) { p[0].row = plan.ny; }); },
         "flood.bin\": holds a crown whose top lies outside the raster"},
        {"a crown of no cells", [&] { editParts([](auto& p) { p[0].cells = 0; }); }, "flood.bin\": holds a crown of 0 cells"},
        {"a label of no crown",
         [&] {
             // Labels number the crowns from 1, so one more than the number of parts is the lowest
             // label that belongs to no crown.
             CrownLayer layer = readCrownLayer(plan, work, index, "flood");
             layer.labels[0] = static_cast<std::int32_t>(layer.parts.size()) + 1;
             writeCrownLabels(folder + "/flood.labels", layer.labels, core.width(), core.height());
         },
         "flood.labels\": holds the label"},
        {"labels of another size",
         [&] { writeCrownLabels(folder + "/flood.labels", std::vector<std::int32_t>(16, 0), 4, 4); },
         "flood.labels\": holds labels of 4 x 4 cells, not of the core's"},
        {"labels cut short", [&] { fs::resize_file(folder + "/flood.labels", fs::file_size(folder + "/flood.labels") - 1); },
         "flood.labels\": is cut short"},
        {"bytes after the labels", [&] { append("flood.labels"); }, "flood.labels\": holds more than its labels"},
        {"a run of labels past its row's end",
         [&] {
             // The first run one cell longer (its length below 127: one byte).
             std::fstream f(folder + "/flood.labels", std::ios::in | std::ios::out | std::ios::binary);
             // The length is a LEB128 byte, in which 127 is the largest value without the
             // continuation bit; one more would be read as the start of a longer number. After
             // get() the position has moved on, and a stream needs a seek between reading and
             // writing, hence the second seek.
             f.seekg(8);
             const char length = static_cast<char>(f.get() + 1);
             f.seekp(8);
             f.put(length);
         },
         "flood.labels\": holds a run of labels beyond its row"},
        {"a piece of no crown", [&] { editPieces([](auto& p) { p[0].label = 0; }); },
         "flood.pieces\": holds a crown piece of no crown"},
        {"a piece outside the core",
         [&] {
             // In a WKB polygon the byte order takes 1 byte, the type 4, the number of rings 4 and
             // the first ring's number of points 4, so the first x starts at byte 13 and its y at
             // byte 21. The new x is 3 cells beyond the core's right edge.
             editPieces([&](auto& p) {
                 const double x = core.x1 + 3.0;
                 std::memcpy(p[0].wkb.data() + 13, &x, sizeof x);  // the first point's x
             });
         },
         "flood.pieces\": holds a crown piece that is no polygon in the tile's core"},
        {"a piece's polygon cut short", [&] { editPieces([](auto& p) { p[1].wkb.resize(p[1].wkb.size() - 8); }); },
         "flood.pieces\": holds a crown piece that is no polygon"},
        // The merge reads a tile's pieces in the order of their crowns.
        {"pieces out of order", [&] { editPieces([](auto& p) { std::reverse(p.begin(), p.end()); }); },
         "flood.pieces\": holds its crown pieces out of order"},
        {"bytes after the pieces", [&] { append("flood.pieces"); }, "flood.pieces\": holds more than its pieces"},
        // A well-formed piece of fewer cells than its crown: a single cell at
        // its first corner, of a crown of one piece inside the core.
        {"a piece short of its crown's cells",
         [&] {
             editPieces([&](auto& p) {
                 // Looks for a crown whose shortage cannot be explained by anything but a wrong
                 // piece, and puts a single cell in its place. Label and order of the pieces stay
                 // as they were, so the earlier checks pass and just the sum of cells fails.
                 const std::vector<CrownPart> parts = readCrownParts(plan, work, index, "flood");
                 for (CrownPiece& piece : p) {
                     // Labels start at 1 and the parts at index 0.
                     const CrownPart& part = parts[static_cast<std::size_t>(piece.label - 1)];
                     const auto count = std::count_if(p.begin(), p.end(), [&](const CrownPiece& q) { return q.label == piece.label; });
                     // The exterior's corners, clear of the core's edges.
                     std::uint32_t corners = 0;
                     std::memcpy(&corners, piece.wkb.data() + 9, sizeof corners);
                     // The box starts inside out, with its minimum at the core's far edge and its
                     // maximum at the near one, so that the corners read below set all four sides.
                     double x0 = core.x1, y0 = core.y1, x1 = core.x0, y1 = core.y0;
                     for (std::uint32_t k = 0; k < corners; ++k) {
                         double x = 0.0, y = 0.0;
                         // A point is two doubles, 16 bytes, so corner k has its x at 13 + 16k and
                         // its y 8 bytes later.
                         std::memcpy(&x, piece.wkb.data() + 13 + 16 * k, sizeof x);
                         std::memcpy(&y, piece.wkb.data() + 21 + 16 * k, sizeof y);
                         x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
                     }
                     // A crown in several pieces could have its cells made up by another piece,
                     // one of a single cell would not be short, and one that touches the core's
                     // edge may go on in the next tile. The strict comparisons leave out the edge
                     // itself.
                     if (count != 1 || part.cells < 2 || x0 <= core.x0 || y0 <= core.y0 || x1 >= core.x1 || y1 >= core.y1) continue;
                     double x = 0.0, y = 0.0;
                     std::memcpy(&x, piece.wkb.data() + 13, sizeof x);  // the first corner
                     std::memcpy(&y, piece.wkb.data() + 21, sizeof y);
                     const std::int32_t one = 1;
                     // Polygonizing a 1 x 1 raster of label 1 gives one well-formed square. Its
                     // corner lies strictly inside the core, so the cell that starts there does
                     // too.
                     piece.wkb = polygonizeLabels(&one, 1, 1, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)).front().wkb;
                     return;
                 }
                 // Reached when no piece fits, for example after a change to the sample forest.
                 // Without it the file would be written back unchanged and the case would fail
                 // with a less clear message.
                 ADD_FAILURE() << "no crown of one piece inside the core";
             });
         },
         "flood.pieces\": holds pieces of the crown whose top is at column "},
        {"a crown cell's height missing", [&] { editHeights([](auto& h) { h.pop_back(); }); },
         "flood.heights\": holds"},
        {"a crown's heights not ascending", [&] { editHeights([](auto& h) { std::swap(h[0], h[1]); h[0] += 1.0f; }); },
         "flood.heights\": holds a crown's heights not finite and ascending"},
        {"a crown's height not a number", [&] { editHeights([](auto& h) { h[0] = std::nanf(""); }); },
         "flood.heights\": holds a crown's heights not finite and ascending"},
        {"a top with the merge's figures", [&] { editTops([](auto& t) { t[0].dbhCm = 30.0; }); },
         "tops.bin\": holds a top with the merge's figures"},
        {"a buffer below the plan's", [&] { editMeta([&](TileMeta& m) { m.buffer = plan.buffer - 1; }); },
         "meta.json\": gives a buffer of"},
        {"more tops than cells", [&] { editMeta([](TileMeta& m) { m.tops = 1 << 20; }); }, "meta.json\": gives 1048576 tops"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder goes first because fs::copy, called without options, reports an error for
        // files that already exist. It also removes whatever the case before damaged.
        fs::remove_all(folder);
        fs::copy(dir.file("kept"), folder);
        c.damage();
        const std::string message = failureOf([&] { mergeTiles(work, dir.file("out"), {}, nullptr, nullptr); });
        // The full path must be in the message, which shows that the right tile is named and not
        // just the right kind of file.
        EXPECT_NE(message.find(folder + "/" + c.mention), std::string::npos) << message;
        EXPECT_NE(message.find("run the tile again"), std::string::npos) << message;
        // The output folder is shared by all cases, so this also shows that no earlier case has
        // left a file there.
        EXPECT_FALSE(fs::exists(dir.file("out/crowns.gpkg")));
    }
}

// A tile left by a plan of other parameters is replaced; one complete for
// this plan is kept.
TEST(CrownmapFiles, ATileOfAnotherPlanIsReplaced)
{
    TempDir dir;
    const Plan first = forestPlan(dir, 200, 3);
    // Finds the raster of the first plan and reuses it, so the minimum height is what sets the two
    // plans apart.
    const Plan second = forestPlan(dir, 200, 3, [](Options& o) { o.minHeight = 8.0; });
    // runTile returns true when it has computed the tile and false when it keeps a complete one,
    // which is what the second run of the second plan must do.
    EXPECT_TRUE(runTile(first, 0, dir.file("work")));
    EXPECT_TRUE(runTile(second, 0, dir.file("work")));
    EXPECT_TRUE(tileComplete(dir.file("work"), 0, planKey(second)));
    EXPECT_FALSE(runTile(second, 0, dir.file("work")));
    // No plan is written to this folder, as runTile gets it as an object, so the tile's folder is
    // the one entry expected.
    for (const auto& entry : fs::directory_iterator(dir.file("work")))
        EXPECT_EQ(entry.path().filename(), "tile_000000");  // no staging folder left behind
}

// A tile's labels read back as written, in any slices of rows, in turn or
// from an earlier row again.
TEST(CrownmapFiles, LabelsAreReadBackInAnySlicesOfRows)
{
    TempDir dir;
    const Plan plan = forestPlan(dir, 300, 6);
    writePlan(plan, dir.file("work"));
    const std::int32_t index = 4;
    const Rect core = plan.tile(index).core;
    const std::int32_t w = core.width(), h = core.height();
    std::vector<std::int32_t> labels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    // Runs of every length, labels of one to five LEB128 bytes.
    const std::int32_t values[] = {0, 1, 127, 128, 16384, 2097152, 268435456, 2147483647};
    // The divisor changes from cell to cell, which mixes short and longer runs: cell 7 gives 7 / 1
    // = 7 and the label 2147483647, cell 8 gives 8 / 2 = 4 and 16384, while cells 10, 11 and 12
    // all give 2 and form a run of 127.
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = values[(i / (1 + i % 7)) % 8];
    // The tile is not run in this test, so its folder has to be made before the labels can be
    // written into it.
    fs::create_directories(tileFolder(dir.file("work"), index));
    writeCrownLabels(tileFolder(dir.file("work"), index) + "/flood.labels", labels, w, h);
    // The last argument is as high as the largest label written above, since labels beyond the
    // number of crowns are refused.
    CrownLabelReader reader(plan, dir.file("work"), index, "flood", 2147483647);
    // The first three slices follow on from each other and cover the core. The slice of row 3 then
    // goes back behind the reader's position, and the last one reads all rows again from the top.
    for (const auto& [from, to] : {std::pair{0, 1}, {1, 50}, {50, h}, {3, 4}, {0, h}}) {
        SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
        std::vector<std::int32_t> rows(static_cast<std::size_t>(w) * static_cast<std::size_t>(to - from));
        reader.read(from, to, rows.data());
        // Row `from` starts at from x w in the flat list, so the slice is compared with its own
        // place in the labels written.
        EXPECT_TRUE(std::equal(rows.begin(), rows.end(), labels.begin() + static_cast<std::ptrdiff_t>(from) * w));
    }
}

}  // namespace
}  // namespace forest::crownmap::testing
