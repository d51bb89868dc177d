// crownmap's plan.json reader: a plan it accepts lays its tiles out inside its
// raster and reads back as it is written.
#include <cstdint>

#include "core/failure.h"
#include "crownmap/support/gdal_support.h"
#include "crownmap/plan/plan.h"
#include "fuzz_support.h"

namespace {

// Core and window of a tile inside the raster, the window around the core.
bool laidOutInside(const forest::crownmap::Plan& plan, std::int32_t index)
{
    const forest::crownmap::Tile t = plan.tile(index);
    const forest::crownmap::Rect& c = t.core;
    const forest::crownmap::Rect& w = t.window;
    return c.x0 >= 0 && c.y0 >= 0 && c.x0 < c.x1 && c.y0 < c.y1 && c.x1 <= plan.nx && c.y1 <= plan.ny && w.x0 <= c.x0 &&
           w.y0 <= c.y0 && w.x1 >= c.x1 && w.y1 >= c.y1 && w.x0 >= 0 && w.y0 >= 0 && w.x1 <= plan.nx && w.y1 <= plan.ny;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string workdir = [] {
        forest::crownmap::initialiseGdal();
        std::filesystem::create_directories(forest::fuzz::scratch() / "work");
        return (forest::fuzz::scratch() / "work").string();
    }();
    forest::fuzz::writeInput("work/plan.json", data, size);
    forest::crownmap::Plan plan;
    try {
        plan = forest::crownmap::readPlan(workdir);
    } catch (const forest::Failure&) {
        return 0;
    }
    const std::int32_t count = plan.tileCount();
    if (count < 1) forest::fuzz::broken("a plan without tiles");
    for (const std::int32_t i : {0, count / 2, count - 1})
        if (!laidOutInside(plan, i)) forest::fuzz::broken("a tile outside the raster");
    if (plan.buffer < 0 || plan.clearingMax < 0.0 || plan.clearingMax > plan.buffer) forest::fuzz::broken("a buffer short of the clearing distance");
    // Plans of huge rasters list millions of tiles; the small ones are written again.
    if (count <= 4096) {
        const nlohmann::ordered_json j = forest::crownmap::toJson(plan);
        if (forest::crownmap::toJson(forest::crownmap::planFromJson(nlohmann::json::parse(j.dump()))) != j)
            forest::fuzz::broken("a plan does not read back as written");
    }
    return 0;
}
