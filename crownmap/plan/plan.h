// The plan of a crownmap run: the input, its grid, the parameters and the
// tiles with their cores and buffers. Everything a tile step needs, so that
// a tile is a function of (plan, index) alone.
//
// The buffer. A top of a core is exactly the top of one run over the whole
// raster when everything its detection and its cleanup read lies in the tile's
// window:
//   - the smoothing reads B cells around a cell (B = the kernel's half width),
//     so filtered heights are exact B cells inside the window's inner edges;
//   - the strict 3 x 3 test reads one cell more: B + 1;
//   - the clearing distance of a top reads 33 cells along its eight rays:
//     B + 33;
//   - a top is removed by a higher top nearer than that top's clearing
//     distance, at most C = WALO * RALO(highest cell) + WSLB * 39.8 + WSMV * 35.4
//     cells; whether that higher top is itself kept depends on tops up to C
//     from it, and so on.
// The tile step settles every candidate of its window in cleanup order and
// marks as unsure each one that a top outside the window, or an unsure one,
// could remove. Tops on plateaus: a plateau the window shows only in part
// (open, core/detection.h) may hold a top anywhere on it, so the candidates
// it could reach are unsure as well. Crowns need room: a core's pixel may
// belong to a crown whose top lies up to a crown's reach outside the core
// (region growing: at most 667 cells and the pressure window of 3; flooding:
// limited by the height limit, the tolerance and the neighbouring crowns),
// and the crowns of the core depend on which of the tops around them are
// kept. A core is redone with a doubled buffer while a top of it, or an
// unsure one, or an open plateau, lies within CROWN_MARGIN of it, so the
// tops and crowns are exact whatever the chain. The planned buffer,
// B + max(33 + 2C, CROWN_MARGIN + C) + 2, settles nearly every core in one
// pass: the unsure tops of the band lie C + 1 cells inside it.
//
// With the variable window (core/variable_window.h) instead of the cleanup, a
// top is kept or removed by the tops within its own radius alone, at most
// R = the radius of the highest cell (C holds R then): it is unsure when that
// radius reaches the band of undetected cells or an open plateau not lower
// than it. The buffer B + CROWN_MARGIN + R + 2 settles every top within
// CROWN_MARGIN of the core in one pass.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crownmap/plan/input.h"
#include "crownmap/plan/options.h"
#include "crownmap/plan/zones.h"

namespace forest::crownmap {

constexpr std::int32_t CROWN_MARGIN = 128;
constexpr std::int32_t RAY_REACH = 33;  // longest profile walk of the cleanup

struct Tile {
    Rect core;
    Rect window;
};

struct Plan {
    std::string input;      // absolute path
    std::string fingerprint;
    std::int32_t nx = 0, ny = 0;
    std::array<double, 6> geotransform{};
    std::string srsWkt;
    double maximumHeight = 0.0;  // metres
    Units units;
    // What the run should say, though it succeeds (crownmap/plan/input.h), and a
    // raster without a valid cell or without a cell above the height limit.
    std::vector<std::string> warnings;
    Options options;
    double clearingMax = 0.0;  // C above (R with the variable window), cells
    std::int32_t buffer = 0;
    std::int32_t tilesX = 0, tilesY = 0;
    InventoryPlan inventory;  // stands, grid and area of interest

    std::int32_t tileCount() const { return tilesX * tilesY; }
    // The side of a cell in metres.
    double pixelSize() const { return geotransform[1] * units.metresPerMapUnit; }
    Tile tile(std::int32_t index) const;
    // The window of a tile with another buffer, clipped to the raster.
    Rect windowAround(const Rect& core, std::int32_t buffer) const;
};

// Opens the input, reads its grid and its highest cell (with `readers` threads,
// telling `progress` the share of the cells read), and lays out the tiles.
Plan makePlan(const std::string& input, const Options& options, int readers = 1, const ReadProgress& progress = {});

// The tile side of a run on `jobs` threads where none is given: a multiple
// of TILE_SIZE_STEP up to `largest` that gives every job at least
// TILES_PER_JOB tiles, whose windows (core and buffers) at `bytesPerCell`
// (0: no limit) hold at most SHARED_TILE_BYTES + JOB_TILE_BYTES a job
// together, but no side below
// BUFFERS_PER_SIDE buffers (smaller tiles would spend most of their work on
// their buffers). Among the sides that qualify, down to half the largest of
// them, the one whose tiles, taken in index order by the first job free and
// weighed by their windows' cells, end soonest: the last wave balanced. The
// tile size changes no output.
constexpr std::int32_t TILE_SIZE_STEP = 256;  // the crown rasters' block side
constexpr std::int32_t TILES_PER_JOB = 4;
constexpr std::int32_t BUFFERS_PER_SIDE = 4;
constexpr std::int64_t SHARED_TILE_BYTES = std::int64_t{448} << 20, JOB_TILE_BYTES = std::int64_t{160} << 20;
std::int32_t automaticTileSize(std::int32_t nx, std::int32_t ny, int jobs, std::int32_t largest, std::int32_t buffer,
                               std::int64_t bytesPerCell = 0);
// What a tile holds per cell of its window while it runs, for its crown
// methods (measured: the tops' arrays, the flooding's, the region growing's
// state).
std::int64_t tileBytesPerCell(const Options& options);

// The buffer and the tiles (clearingMax, buffer, tilesX, tilesY) from the
// grid, the highest cell and the options; throws Failure when the raster
// makes more tiles than an int32 counts.
void layOutTiles(Plan& plan);

nlohmann::ordered_json toJson(const Units& units);
nlohmann::ordered_json toJson(const Plan& plan);
// The plan as toJson wrote it, checked: the parameters within the command
// line's ranges, a north-up grid, the buffer and tiles as layOutTiles lays
// them out; throws Failure saying what does not hold.
Plan planFromJson(const nlohmann::json& j);
// The 64-bit FNV-1a hash of the bytes.
std::uint64_t fnv1a(const std::string& text);
// A short hash of the plan's JSON: partial results carry it.
std::string planKey(const Plan& plan);

void writePlan(const Plan& plan, const std::string& workdir);
Plan readPlan(const std::string& workdir);

// Fails unless the input file is the one planned, in the units planned.
void checkInputUnchanged(const Plan& plan);

}  // namespace forest::crownmap
