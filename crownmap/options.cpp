#include "crownmap/options.h"

#include <vector>

#include "core/failure.h"
#include "core/filters.h"

namespace forest::crownmap {

namespace {

const std::vector<std::string> KERNELS = {"gauss3", "gauss7", "median3", "median5", "median7", "none"};

// The option of a growth field, one per field of the region-growing analysis
// block, in the order of the window's fields.
std::string growOption(const GrowthField& f) { return std::string("--grow-") + f.name; }

}  // namespace

int kernelIndex(const std::string& name)
{
    for (std::size_t i = 0; i < KERNELS.size(); ++i)
        if (KERNELS[i] == name) return i + 1 == KERNELS.size() ? -1 : static_cast<int>(i);
    throw Failure("unknown kernel \"" + name + "\"");
}

int kernelHalfWidthOf(const std::string& name)
{
    const int k = kernelIndex(name);
    return k < 0 ? 0 : kernelHalfWidth(k);
}

void addOptions(CLI::App& app, Options& o)
{
    app.add_option("--kernel", o.kernel, "smoothing kernel, for detection and crowns alike")
        ->check(CLI::IsMember(KERNELS))
        ->capture_default_str();
    app.add_option("--min-height", o.minHeight, "height limit of the tree tops, m")
        ->check(CLI::Range(0.1, 50.0))
        ->capture_default_str();
    app.add_option("--weights", o.weights, "cleanup weights: allometry, slope breaks, semivariance")
        ->delimiter(',')
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    app.add_option("--crowns", o.crowns, "crown methods")
        ->check(CLI::IsMember({"flood,grow", "flood", "grow", "none"}))
        ->capture_default_str();
    app.add_option("--flood-limit", o.floodLimit, "flooding: height limit, m")
        ->check(CLI::Range(0.1, 50.0))
        ->capture_default_str();
    app.add_option("--flood-tolerance", o.floodTolerance, "flooding: growth tolerance, m")
        ->check(CLI::Range(0.0, 9.0))
        ->capture_default_str();
    for (const GrowthField& f : GROWTH_FIELDS)
        app.add_option(growOption(f), o.grow.*(f.member), f.help)
            ->check(CLI::Range(f.minimum, f.maximum))
            ->capture_default_str();
    app.add_option("--tile-size", o.tileSize, "side of a tile's core, cells")
        ->check(CLI::Range(64, 1 << 20))
        ->capture_default_str();
    app.add_option("--band", o.band, "band of the input raster")->check(CLI::PositiveNumber)->capture_default_str();
}

nlohmann::ordered_json toJson(const Options& o)
{
    nlohmann::ordered_json j;
    j["kernel"] = o.kernel;
    j["min_height"] = o.minHeight;
    j["weights"] = o.weights;
    j["crowns"] = o.crowns;
    j["flood_limit"] = o.floodLimit;
    j["flood_tolerance"] = o.floodTolerance;
    nlohmann::ordered_json grow;
    for (const GrowthField& f : GROWTH_FIELDS) grow[f.name] = o.grow.*(f.member);
    j["grow"] = grow;
    j["tile_size"] = o.tileSize;
    j["band"] = o.band;
    return j;
}

Options optionsFromJson(const nlohmann::json& j)
{
    Options o;
    o.kernel = j.at("kernel").get<std::string>();
    o.minHeight = j.at("min_height").get<double>();
    o.weights = j.at("weights").get<std::array<double, 3>>();
    o.crowns = j.at("crowns").get<std::string>();
    o.floodLimit = j.at("flood_limit").get<double>();
    o.floodTolerance = j.at("flood_tolerance").get<double>();
    for (const GrowthField& f : GROWTH_FIELDS) o.grow.*(f.member) = j.at("grow").at(f.name).get<double>();
    o.tileSize = j.at("tile_size").get<std::int32_t>();
    o.band = j.at("band").get<int>();
    return o;
}

}  // namespace forest::crownmap
