#include "crownmap/plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/cleanup.h"
#include "core/failure.h"

namespace forest::crownmap {

namespace {

constexpr double SLOPE_BREAK_MAX = 39.8;   // all eight profiles walk 33 steps
constexpr double SEMIVARIANCE_MAX = 35.4;  // the last lag, 25 * sqrt(2) cells

// Generous estimates for a scheduler: per cell of a window, the heights,
// filtered heights, labels and the work lists of both crown methods.
constexpr double BYTES_PER_CELL = 64.0;
constexpr double SECONDS_PER_CELL = 2e-6;

std::uint64_t fnv1a(const std::string& text)
{
    std::uint64_t h = 1469598103934665603ULL;
    for (const unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace

Rect Plan::windowAround(const Rect& core, std::int32_t b) const
{
    return Rect{std::max(0, core.x0 - b), std::max(0, core.y0 - b), std::min(nx, core.x1 + b), std::min(ny, core.y1 + b)};
}

Tile Plan::tile(std::int32_t index) const
{
    const std::int32_t side = options.tileSize;
    const std::int32_t tx = index % tilesX;
    const std::int32_t ty = index / tilesX;
    Tile t;
    t.core = Rect{tx * side, ty * side, std::min(nx, (tx + 1) * side), std::min(ny, (ty + 1) * side)};
    t.window = windowAround(t.core, buffer);
    return t;
}

Plan makePlan(const std::string& input, const Options& options, int readers)
{
    kernelIndex(options.kernel);
    Plan p;
    p.input = std::filesystem::absolute(input).lexically_normal().string();
    const InputRaster raster(p.input, options.band);
    p.fingerprint = raster.fingerprint();
    p.nx = raster.nx();
    p.ny = raster.ny();
    p.geotransform = raster.geotransform();
    p.srsWkt = raster.srsWkt();
    p.options = options;
    p.maximumHeight = raster.maximumHeight(readers);

    // Smoothing never raises the highest cell (weights positive and summing to
    // one, or a median); 0.2 cells more covers the rounding of RALO.
    const double ralo = allometricEstimate(static_cast<float>(p.maximumHeight), p.pixelSize()) + 0.2;
    const auto& w = options.weights;
    p.clearingMax = (w[0] * ralo + w[1] * SLOPE_BREAK_MAX) + w[2] * SEMIVARIANCE_MAX;
    const std::int32_t B = kernelHalfWidthOf(options.kernel);
    const auto C = static_cast<std::int32_t>(std::ceil(p.clearingMax));
    p.buffer = std::max(B + RAY_REACH + 2 * C + 2, B + CROWN_MARGIN);
    p.tilesX = (p.nx + options.tileSize - 1) / options.tileSize;
    p.tilesY = (p.ny + options.tileSize - 1) / options.tileSize;
    return p;
}

nlohmann::ordered_json toJson(const Plan& p)
{
    nlohmann::ordered_json j;
    const double side = static_cast<double>(p.options.tileSize) + 2.0 * p.buffer;
    j["tile_count"] = p.tileCount();
    j["tile_memory_mb"] = static_cast<std::int64_t>(std::ceil(side * side * BYTES_PER_CELL / 1048576.0)) + 256;
    j["tile_minutes"] = static_cast<std::int64_t>(std::ceil(side * side * SECONDS_PER_CELL / 60.0)) * 4 + 5;
    j["input"] = p.input;
    j["fingerprint"] = p.fingerprint;
    j["size"] = {p.nx, p.ny};
    j["geotransform"] = p.geotransform;
    j["srs_wkt"] = p.srsWkt;
    j["maximum_height"] = p.maximumHeight;
    j["parameters"] = toJson(p.options);
    j["clearing_max_cells"] = p.clearingMax;
    j["buffer"] = p.buffer;
    j["tiles_x"] = p.tilesX;
    j["tiles_y"] = p.tilesY;
    nlohmann::ordered_json tiles = nlohmann::ordered_json::array();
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
    Plan p;
    p.input = j.at("input").get<std::string>();
    p.fingerprint = j.at("fingerprint").get<std::string>();
    p.nx = j.at("size").at(0).get<std::int32_t>();
    p.ny = j.at("size").at(1).get<std::int32_t>();
    p.geotransform = j.at("geotransform").get<std::array<double, 6>>();
    p.srsWkt = j.at("srs_wkt").get<std::string>();
    p.maximumHeight = j.at("maximum_height").get<double>();
    p.options = optionsFromJson(j.at("parameters"));
    p.clearingMax = j.at("clearing_max_cells").get<double>();
    p.buffer = j.at("buffer").get<std::int32_t>();
    p.tilesX = j.at("tiles_x").get<std::int32_t>();
    p.tilesY = j.at("tiles_y").get<std::int32_t>();
    return p;
}

std::string planKey(const Plan& plan)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(fnv1a(toJson(plan).dump())));
    return text;
}

void writePlan(const Plan& plan, const std::string& workdir)
{
    std::error_code ec;
    std::filesystem::create_directories(workdir, ec);
    if (ec) throw Failure::inFile(workdir, "cannot create the work folder: " + ec.message());
    const std::string path = workdir + "/plan.json";
    const std::string part = path + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << toJson(plan).dump(1) << '\n';
        out.flush();
        if (!out) throw Failure::inFile(part, "cannot be written");
    }
    std::filesystem::rename(part, path, ec);
    if (ec) throw Failure::inFile(path, "cannot be written: " + ec.message());
}

Plan readPlan(const std::string& workdir)
{
    const std::string path = workdir + "/plan.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure::inFile(path, "cannot be read: run crownmap plan first");
    try {
        return planFromJson(nlohmann::json::parse(in));
    } catch (const nlohmann::json::exception& e) {
        throw Failure::inFile(path, std::string("is not a crownmap plan: ") + e.what());
    }
}

void checkInputUnchanged(const Plan& plan)
{
    std::error_code ec;
    if (!std::filesystem::exists(plan.input, ec)) throw Failure::inFile(plan.input, "the planned input file is gone");
    if (InputRaster(plan.input, plan.options.band).fingerprint() != plan.fingerprint)
        throw Failure::inFile(plan.input, "the input file has changed since the plan was made; plan again");
}

}  // namespace forest::crownmap
