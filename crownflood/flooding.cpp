#include "crownflood/flooding.h"

#include <cstddef>
#include <span>
#include <string>

#include "core/failure.h"
#include "core/messages.h"

namespace forest::crownflood {

std::vector<std::int16_t> floodFromTops(const Raster& heights, std::int32_t nx, std::int32_t ny,
                                        const TMAXIMUM* tops, std::int32_t count, float limit, float malo,
                                        const FloodProgress& progress)
{
    if (count < 0 || count > MAXIMA_CAPACITY)
        throw Failure(format(translate("forest", "Watershed: %1 tree tops are more than the list holds"), {std::to_string(count)}));
    return forest::floodFromTops16(heights, nx, ny, std::span<const TMAXIMUM>(tops, static_cast<std::size_t>(count)),
                                   limit, malo, FIRST_LABEL, progress);
}

Rgb16 labelColour(std::int16_t label)
{
    if (label == 0) return Rgb16{};
    const std::int32_t l = label;
    const auto rr = static_cast<std::uint16_t>(30000 + 20 * (l % 1000));
    return Rgb16{static_cast<std::uint16_t>(l % 3 == 1 ? rr : 0), rr, static_cast<std::uint16_t>(l % 3 == 2 ? rr : 0)};
}

void paintLabels(const std::vector<std::int16_t>& labels, std::int32_t nx, std::int32_t ny, Picture& picture)
{
    picture.ensureSize(nx, ny);
    for (std::int32_t y = 0; y < ny; ++y)
        for (std::int32_t x = 0; x < nx; ++x)
            picture.setPixel(x, y, labelColour(labels[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x)]));
}

}  // namespace forest::crownflood
