/*
 * Makes the plan of a run, writes it as plan.json and reads it back. makePlan opens the raster,
 * reads its cells for the highest value, and from that layOutTiles derives the buffer and the tile
 * grid; the rectangles of a tile are computed from its index on demand. planFromJson runs
 * layOutTiles again and refuses a file whose derived figures differ, so a change to that
 * arithmetic can make existing plans unreadable. checkInputUnchanged compares the raster as it is
 * now with the fingerprint and units recorded in the plan.
 */
#include "crownmap/plan/plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include <ogr_spatialref.h>

#include "core/cleanup.h"
#include "core/variable_window.h"
#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/input_file.h"
#include "core/textio.h"
#include "crownmap/support/work_file.h"

namespace forest::crownmap {

namespace {

constexpr double SLOPE_BREAK_MAX = 39.8;   // all eight profiles walk 33 steps
// 25 * sqrt(2) is 35.355, rounded up so that the clearing computed from it stays an upper bound.
constexpr double SEMIVARIANCE_MAX = 35.4;  // the last lag, 25 * sqrt(2) cells

// A generous estimate for a scheduler: seconds per cell of a window.
constexpr double SECONDS_PER_CELL = 2e-6;

}  // namespace

std::uint64_t fnv1a(const std::string& text)
{
    std::uint64_t h = 1469598103934665603ULL;
    for (const char c : text) {
        // The cast keeps bytes above 127 from being sign-extended where char is signed, so the
        // hash is the same on every platform. The multiplication wraps modulo 2^64, as unsigned
        // arithmetic does.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

Rect Plan::windowAround(const Rect& core, std::int32_t b) const
{
    // In 64 bits: a buffer may be as wide as the raster.
    const std::int64_t wide = b;
    // Clipped to the raster: in one 5000 cells wide, a core of columns 0 to 2048 with a buffer of
    // 100 gets the window 0 to 2148. After the clipping the values fit 32 bits again.
    return Rect{static_cast<std::int32_t>(std::max<std::int64_t>(0, core.x0 - wide)),
                static_cast<std::int32_t>(std::max<std::int64_t>(0, core.y0 - wide)),
                static_cast<std::int32_t>(std::min<std::int64_t>(nx, core.x1 + wide)),
                static_cast<std::int32_t>(std::min<std::int64_t>(ny, core.y1 + wide))};
}

Tile Plan::tile(std::int32_t index) const
{
    const std::int32_t side = options.tileSize;
    // Tiles are numbered row by row: with 4 tiles across, index 5 is column 1 of row 1. The index
    // must lie in 0 to tileCount() - 1; it is not checked here.
    const std::int32_t tx = index % tilesX;
    const std::int32_t ty = index / tilesX;
    Tile t;
    const auto end = [side](std::int32_t along, std::int32_t size) {
        // The last column and row end at the raster's edge: with 5000 cells and a side of 2048 the
        // third tile runs from 4096 to 5000. The product is taken in 64 bits because it may pass
        // the raster's end and the 32-bit range.
        return static_cast<std::int32_t>(std::min<std::int64_t>(size, (std::int64_t{along} + 1) * side));
    };
    t.core = Rect{tx * side, ty * side, end(tx, nx), end(ty, ny)};
    t.window = windowAround(t.core, buffer);
    return t;
}

Plan makePlan(const std::string& input, const Options& options, int readers, const ReadProgress& progress)
{
    // Called for its exception alone, so that an unknown kernel fails before the long read of the
    // raster.
    kernelIndex(options.kernel);
    Plan p;
    // An absolute path lets the plan be used from another current folder. Symbolic links are not
    // resolved here.
    p.input = std::filesystem::absolute(input).lexically_normal().string();
    const InputRaster raster(p.input, options.band);
    // Taken before the cells are read: a file modified during the read then no longer matches the
    // plan in checkInputUnchanged. Taken afterwards, it would tie the new file to an outdated
    // maximum.
    p.fingerprint = raster.fingerprint();
    p.nx = raster.nx();
    p.ny = raster.ny();
    p.geotransform = raster.geotransform();
    p.srsWkt = raster.srsWkt();
    p.options = options;
    p.units = raster.units();
    p.warnings = raster.warnings();
    const HeightSummary summary = raster.summarise(readers, progress);
    p.maximumHeight = summary.maximum;
    // A raster without trees is no error: the plan is made all the same and says so in its
    // warnings. With no valid cell the maximum is 0, so this case is told apart first.
    if (summary.validCells == 0) {
        p.warnings.push_back(
            Failure::inFile(p.input, "has no valid cell (every cell is no-data, masked or not a number): no tree tops").what());
    } else if (summary.maximum < options.minHeight) {
        char text[160];
        std::snprintf(text, sizeof text, "no cell reaches the height limit (highest %.2f m, --min-height %.2f m): no tree tops",
                      summary.maximum, options.minHeight);
        p.warnings.push_back(Failure::inFile(p.input, text).what());
    }
    // Reads the size, cell size, maximum height and options from `p`, so these must be set by now.
    layOutTiles(p);
    planInventory(p, options);
    return p;
}

std::int64_t tileBytesPerCell(const Options& options)
{
    // With both crown methods a cell takes 20 + 16 + 72 = 108 bytes, with flooding alone 36. The
    // tile_memory_mb of the plan rests on this sum.
    return 20 + (options.flood() ? 16 : 0) + (options.growing() ? 72 : 0);
}

std::int32_t automaticTileSize(std::int32_t nx, std::int32_t ny, int jobs, std::int32_t largest, std::int32_t buffer,
                               std::int64_t bytesPerCell)
{
    // Division rounded up: 5000 cells in sides of 2048 make 3 tiles.
    const auto along = [](std::int64_t n, std::int64_t side) { return (n + side - 1) / side; };
    const auto tiles = [&](std::int64_t side) { return along(nx, side) * along(ny, side); };
    const std::int64_t wanted = std::int64_t{TILES_PER_JOB} * std::max(1, jobs);
    const std::int64_t fewest = std::int64_t{BUFFERS_PER_SIDE} * std::max(0, buffer);
    // Enough buffers must fit along a side, or the windows would consist mostly of cells shared
    // with their neighbours; the result is rounded up to a whole step.
    const std::int64_t smallest = std::max<std::int64_t>(TILE_SIZE_STEP, (fewest + TILE_SIZE_STEP - 1) / TILE_SIZE_STEP * TILE_SIZE_STEP);
    const std::int64_t b = std::max(0, buffer);
    // The cells of a window of this side and buffer, unclipped.
    const auto windowBytes = [&](std::int64_t side) { return (side + 2 * b) * (side + 2 * b) * bytesPerCell; };
    // Each job's share of the common memory plus its own allowance; more jobs leave less for each
    // window.
    const std::int64_t budget = (SHARED_TILE_BYTES + JOB_TILE_BYTES * std::max(1, jobs)) / std::max(1, jobs);
    const auto fits = [&](std::int64_t side) { return bytesPerCell <= 0 || windowBytes(side) <= budget; };
    // No choice is left, so the largest side is returned even where it gives too few tiles or
    // passes the budget.
    if (smallest >= largest) return largest;
    // Goes down until there are enough tiles and a window fits the budget. (side - 1) makes each
    // division land on the next multiple below: were the step 256, 1000 would go to 768 and then
    // 512. The smallest side ends the search even if neither wish is met.
    std::int64_t side = largest;
    while (side > smallest && (tiles(side) < wanted || !fits(side))) side = (side - 1) / TILE_SIZE_STEP * TILE_SIZE_STEP;
    side = std::max(side, smallest);
    // When the tiles, weighed by their windows' cells (clipped to the raster),
    // taken in index order by the first of `jobs` free, would all be done.
    const auto finish = [&](std::int64_t s) {
        // One entry per job: the time at which it is next free, counted in cells worked through.
        std::vector<double> free(static_cast<std::size_t>(std::max(1, jobs)), 0.0);
        const auto span = [&](std::int64_t i, std::int64_t n) {
            // With 5000 cells, a side of 2048 and a buffer of 100, the three windows span 2148,
            // 2248 and 1004 cells: the outer ones are clipped, the middle one has its buffer on
            // both sides.
            return static_cast<double>(std::min(n, (i + 1) * s + b) - std::max<std::int64_t>(0, i * s - b));
        };
        for (std::int64_t ty = 0; ty < along(ny, s); ++ty)
            for (std::int64_t tx = 0; tx < along(nx, s); ++tx) {
                // The job free earliest takes the next tile; the largest entry at the end is when
                // the last job finishes.
                const auto first = std::min_element(free.begin(), free.end());
                *first += span(tx, nx) * span(ty, ny);
            }
        return *std::max_element(free.begin(), free.end());
    };
    std::int64_t best = side;
    double soonest = finish(side);
    // Smaller tiles balance the last wave better but spend more on buffers;
    // a side is taken only where it ends a twentieth sooner.
    for (std::int64_t s = side - TILE_SIZE_STEP; s >= std::max(smallest, side / 2) && tiles(s) <= 64 * wanted; s -= TILE_SIZE_STEP) {
        const double t = finish(s);
        // The measure moves with each side taken: from 100, a finish at 96 is passed over and one
        // at 94 taken, after which the next must be below 89.3. The loop's limits, half the first
        // side and 64 times the wanted tiles, bound the cost of these trials.
        if (t < 0.95 * soonest) {
            soonest = t;
            best = s;
        }
    }
    return static_cast<std::int32_t>(best);
}

void layOutTiles(Plan& p)
{
    const Options& options = p.options;
    // Smoothing never raises the highest cell (weights positive and summing to
    // one, or a median); 0.2 cells more covers the rounding of RALO.
    double ralo = 0.0;
    // Runs for the variable window too, although only the cleanup uses the result, so a highest
    // cell without an estimate is refused in both cases. The Failure is thrown anew to name the
    // input file.
    try {
        ralo = allometricEstimate(static_cast<float>(p.maximumHeight), p.pixelSize()) + 0.2;
    } catch (const Failure& e) {
        throw Failure::inFile(p.input, "its highest cell, " + formatGeneral(p.maximumHeight, '.') + " m, is no tree height: " + e.what());
    }
    const auto& w = options.weights;
    const std::int32_t B = kernelHalfWidthOf(options.kernel);
    if (options.window) {
        // The widest window is that of the highest cell (A >= 0); a top of the
        // band keeps or loses its place by the tops within its own radius.
        try {
            p.clearingMax = windowRadius(*options.window, static_cast<float>(p.maximumHeight), p.pixelSize());
        } catch (const Failure& e) {
            throw Failure::inFile(p.input, e.what());
        }
        // The negated comparison also catches NaN and infinity, and the limit keeps the conversion
        // to 32 bits below within range.
        if (!(p.clearingMax < 1e8))
            throw Failure::inFile(p.input, "its highest cell, " + formatGeneral(p.maximumHeight, '.') +
                                               " m, gives a variable window wider than any raster");
        p.buffer = B + CROWN_MARGIN + static_cast<std::int32_t>(std::ceil(p.clearingMax)) + 2;
    } else {
        // The largest clearing the three weighted estimates can give, in cells. With weights 0.1,
        // 0.2, 0.3 and a ralo of 20 it is 2 + 7.96 + 10.62 = 20.58, so C is 21.
        p.clearingMax = (w[0] * ralo + w[1] * SLOPE_BREAK_MAX) + w[2] * SEMIVARIANCE_MAX;
        const auto C = static_cast<std::int32_t>(std::ceil(p.clearingMax));
        // The larger of two reaches counts. With C = 21 they are B + RAY_REACH + 44 and B +
        // CROWN_MARGIN + 23. A smaller buffer would let a tile's result depend on cells its window
        // does not hold.
        p.buffer = std::max(B + RAY_REACH + 2 * C + 2, B + CROWN_MARGIN + C + 2);
    }
    const std::int64_t tilesX = (std::int64_t{p.nx} + options.tileSize - 1) / options.tileSize;
    const std::int64_t tilesY = (std::int64_t{p.ny} + options.tileSize - 1) / options.tileSize;
    // Tiles are indexed with 32 bits, and tile() and tileCount() rely on this limit.
    if (tilesX * tilesY > std::numeric_limits<std::int32_t>::max())
        throw Failure::inFile(p.input, "has " + std::to_string(p.nx) + " x " + std::to_string(p.ny) +
                                           " cells, more tiles than a plan holds; choose a larger --tile-size");
    p.tilesX = static_cast<std::int32_t>(tilesX);
    p.tilesY = static_cast<std::int32_t>(tilesY);
}

nlohmann::ordered_json toJson(const Units& u)
{
    return {{"map_unit", u.mapUnit},
            {"metres_per_map_unit", u.metresPerMapUnit},
            {"height_unit", u.heightUnit},
            {"height_unit_from", u.heightUnitFrom},
            {"metres_per_height_unit", u.metresPerHeightUnit},
            {"scale", u.scale},
            {"offset", u.offset}};
}

nlohmann::ordered_json toJson(const Plan& p)
{
    nlohmann::ordered_json j;
    // The side of a window not clipped by the raster's edge, so the memory and time below are
    // those of the largest tile.
    const double side = static_cast<double>(p.options.tileSize) + 2.0 * p.buffer;
    // This count and the two estimates after it are not read back by planFromJson, yet they are
    // part of the text planKey hashes. For a side of 2048, a buffer of 100 and 108 bytes a cell,
    // the memory comes to 521 + 256 = 777.
    j["tile_count"] = p.tileCount();
    // A tile's arrays (tileBytesPerCell) and room for the process around them.
    j["tile_memory_mb"] =
        static_cast<std::int64_t>(std::ceil(side * side * static_cast<double>(tileBytesPerCell(p.options)) / 1048576.0)) + 256;
    // A window of 2248 cells a side takes about 10 seconds by the estimate, rounded up to 1
    // minute, which gives 1 * 4 + 5 = 9, the least this can be.
    j["tile_minutes"] = static_cast<std::int64_t>(std::ceil(side * side * SECONDS_PER_CELL / 60.0)) * 4 + 5;
    j["input"] = p.input;
    j["fingerprint"] = p.fingerprint;
    j["size"] = {p.nx, p.ny};
    j["geotransform"] = p.geotransform;
    j["srs_wkt"] = p.srsWkt;
    j["maximum_height"] = p.maximumHeight;
    j["units"] = toJson(p.units);
    j["warnings"] = p.warnings;
    j["parameters"] = toJson(p.options);
    j["clearing_max_cells"] = p.clearingMax;
    j["buffer"] = p.buffer;
    j["tiles_x"] = p.tilesX;
    j["tiles_y"] = p.tilesY;
    j["inventory"] = toJson(p.inventory);
    nlohmann::ordered_json tiles = nlohmann::ordered_json::array();
    // The rectangles are written for readers of the file; planFromJson checks only how many there
    // are and has tile() compute them again.
    for (std::int32_t i = 0; i < p.tileCount(); ++i) {
        const Tile t = p.tile(i);
        tiles.push_back({{"core", {t.core.x0, t.core.y0, t.core.x1, t.core.y1}},
                         {"window", {t.window.x0, t.window.y0, t.window.x1, t.window.y1}}});
    }
    j["tiles"] = tiles;
    return j;
}

Plan planFromJson(const nlohmann::json& j)
{
    constexpr std::int64_t INT32_LIMIT = std::numeric_limits<std::int32_t>::max();
    Plan p;
    p.input = j.at("input").get<std::string>();
    p.fingerprint = j.at("fingerprint").get<std::string>();
    p.nx = static_cast<std::int32_t>(integerFromJson(j.at("size").at(0), "size", 1, INT32_LIMIT));
    p.ny = static_cast<std::int32_t>(integerFromJson(j.at("size").at(1), "size", 1, INT32_LIMIT));
    p.geotransform = j.at("geotransform").get<std::array<double, 6>>();
    p.srsWkt = j.at("srs_wkt").get<std::string>();
    p.maximumHeight = j.at("maximum_height").get<double>();
    const nlohmann::json& units = j.at("units");
    p.units.mapUnit = units.at("map_unit").get<std::string>();
    p.units.metresPerMapUnit = units.at("metres_per_map_unit").get<double>();
    p.units.heightUnit = units.at("height_unit").get<std::string>();
    p.units.heightUnitFrom = units.at("height_unit_from").get<std::string>();
    p.units.metresPerHeightUnit = units.at("metres_per_height_unit").get<double>();
    p.units.scale = units.at("scale").get<double>();
    p.units.offset = units.at("offset").get<double>();
    p.warnings = j.at("warnings").get<std::vector<std::string>>();
    // The options are checked against their ranges here, before layOutTiles divides by the tile
    // size and looks up the kernel.
    p.options = optionsFromJson(j.at("parameters"));
    p.clearingMax = j.at("clearing_max_cells").get<double>();
    p.buffer = static_cast<std::int32_t>(integerFromJson(j.at("buffer"), "buffer", 0, INT32_LIMIT));
    p.tilesX = static_cast<std::int32_t>(integerFromJson(j.at("tiles_x"), "tiles_x", 1, INT32_LIMIT));
    p.tilesY = static_cast<std::int32_t>(integerFromJson(j.at("tiles_y"), "tiles_y", 1, INT32_LIMIT));
    p.inventory = inventoryFromJson(j.at("inventory"));

    // The grid as crownmap reads rasters: north-up, square cells.
    const auto& g = p.geotransform;
    // Checked before layOutTiles, which uses the cell size. The entries g[2] and g[4] are the
    // rotation terms, and g[5] is negative because rows run southwards.
    if (!std::all_of(g.begin(), g.end(), [](double v) { return std::isfinite(v); }) || !(g[1] > 0.0) ||
        g[5] != -g[1] || g[2] != 0.0 || g[4] != 0.0)
        throw Failure("the geotransform is not one of a north-up grid of square cells");
    // Heights are single precision.
    if (!(p.maximumHeight >= 0.0 && p.maximumHeight <= std::numeric_limits<float>::max()))
        throw Failure("maximum_height is not a height");
    const Units& u = p.units;
    const auto factor = [](double f) { return std::isfinite(f) && f > 0.0; };
    // The scale may be negative but not 0, which would give every cell the same height.
    if (!factor(u.metresPerMapUnit) || !factor(u.metresPerHeightUnit) || !std::isfinite(u.scale) || u.scale == 0.0 ||
        !std::isfinite(u.offset))
        throw Failure("units: the factors to metres, the scale and the offset are not finite, or a factor is not above 0");
    // Empty text stands for a raster without a coordinate system and is accepted. The limitations
    // keep GDAL from taking the text for a file to open or an address to fetch.
    if (!p.srsWkt.empty()) {
        OGRSpatialReference srs;
        if (srs.SetFromUserInput(p.srsWkt.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS) != OGRERR_NONE)
            throw Failure("srs_wkt is not a coordinate system");
    }
    // The buffer and the tiles follow from the rest.
    Plan laidOut = p;
    layOutTiles(laidOut);
    // The doubles can be compared exactly because the JSON writer puts down enough digits to read
    // the same value back. Whoever edits a parameter in the file must also bring these four
    // figures in line.
    if (laidOut.clearingMax != p.clearingMax || laidOut.buffer != p.buffer || laidOut.tilesX != p.tilesX ||
        laidOut.tilesY != p.tilesY)
        throw Failure("clearing_max_cells, buffer, tiles_x and tiles_y do not follow from the size, the maximum height "
                      "and the parameters");
    // The tiles are listed, so that a count is never believed beyond what the file holds.
    const nlohmann::json& tiles = j.at("tiles");
    // Comes after the comparison above, by which tiles_x times tiles_y is known to fit 32 bits.
    if (!tiles.is_array() || tiles.size() != static_cast<std::size_t>(p.tileCount()))
        throw Failure("it lists " + std::to_string(tiles.is_array() ? tiles.size() : 0) + " tiles, not the " +
                      std::to_string(p.tileCount()) + " of tiles_x and tiles_y");
    return p;
}

std::string planKey(const Plan& plan)
{
    // Sixteen hexadecimal digits, padded with zeros, and the terminating zero. The hash covers the
    // whole plan, warnings and fingerprint included, so a difference in any of them gives another
    // key.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(fnv1a(toJson(plan).dump())));
    return text;
}

void writePlan(const Plan& plan, const std::string& workdir)
{
    namespace fs = std::filesystem;
    // Shared by the path calls below, whose errors are not looked at: a failed comparison counts
    // as no match. create_directories sets it afresh before it is tested.
    std::error_code ec;
    // The plan and the tiles of another plan are replaced: the input must be neither.
    const fs::path input = fs::weakly_canonical(plan.input, ec);
    const fs::path planFile = fs::path(workdir) / "plan.json";
    // An input inside the folder gives a path such as "tile_3/x.tif", one outside usually starts
    // with "..". Only the first part is tested, so an input elsewhere in the work folder is
    // accepted.
    const fs::path inWork = input.lexically_relative(fs::weakly_canonical(workdir, ec));
    const std::string first = inWork.empty() ? std::string() : inWork.begin()->string();
    // equivalent also finds a hard link to an existing plan.json; the comparison of paths covers
    // the case where equivalent cannot tell. The test comes before the folder is created, so a
    // refusal leaves nothing behind.
    if (fs::equivalent(plan.input, planFile, ec) || input == fs::weakly_canonical(planFile, ec) || first.starts_with("tile_"))
        throw Failure::inFile(plan.input, "lies in the work folder " + workdir +
                                              ", where the plan and its tiles replace what was there: give another work folder");
    std::filesystem::create_directories(workdir, ec);
    if (ec) throw Failure::inFile(workdir, "cannot create the work folder: " + ec.message());
    // Indented for reading, while planKey hashes the compact form, so the layout of the file has
    // no bearing on the key.
    writeFileAtomically(workdir + "/plan.json", toJson(plan).dump(1) + '\n');
}

Plan readPlan(const std::string& workdir)
{
    const std::string path = workdir + "/plan.json";
    std::error_code ec;
    // symlink_status does not follow links, so a link to a missing file counts as present and is
    // left to readWorkFile instead of being reported as a plan never made.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
        throw Failure::inFile(path, "does not exist: run crownmap plan first");
    // Some hundred bytes a tile: a gigabyte is a plan of millions of tiles.
    const std::string text = readWorkFile(path, std::uint64_t{1} << 30);
    // The file is read before the try, so a failed read keeps its own message. Inside, a JSON
    // exception means broken syntax, a missing key or a wrong type, a Failure a value out of range
    // or figures that do not agree.
    try {
        return planFromJson(nlohmann::json::parse(text));
    } catch (const nlohmann::json::exception& e) {
        throw Failure::inFile(path, std::string("is not a crownmap plan: ") + e.what());
    } catch (const Failure& e) {
        throw Failure::inFile(path, std::string("is not a crownmap plan of this version: ") + e.what());
    }
}

void checkInputUnchanged(const Plan& plan)
{
    std::error_code ec;
    // Tested first to give a missing input its own message; the constructor below would fail on it
    // in more general terms.
    if (!std::filesystem::exists(plan.input, ec)) throw Failure::inFile(plan.input, "the planned input file is gone");
    const InputRaster raster(plan.input, plan.options.band);
    // Compares sizes and modification times, not cells: rewriting the file with the same content
    // counts as a change too.
    if (raster.fingerprint() != plan.fingerprint)
        throw Failure::inFile(plan.input, "the input file has changed since the plan was made; plan again");
    if (!(raster.units() == plan.units))
        throw Failure::inFile(plan.input, "its units are not those of the plan (plan.json edited?); plan again");
}

}  // namespace forest::crownmap
