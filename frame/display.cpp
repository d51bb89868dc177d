#include "frame/display.h"

#include <algorithm>
#include <cmath>

#include "core/failure.h"
#include "core/messages.h"
#include "core/numeric.h"

namespace forest {

void drawGrey(const Raster& raster, std::int32_t nx, std::int32_t ny, Picture& picture)
{
    const std::size_t cells = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    if (raster.size() != cells) {
        throw Failure(format(translate("forest", "the chosen raster has %1 cells, not %2 x %3; load and filter the raster first"),
                             {std::to_string(raster.size()), std::to_string(nx), std::to_string(ny)}));
    }
    if (cells == 0) {
        picture.setSize(nx, ny);
        return;
    }

    float MINH = checked(raster[0], "the display");
    float MAXH = MINH;
    for (std::size_t i = 0; i < cells; ++i) {
        const float v = raster[i];
        checked(v, "the display");
        // The grey scale spans the heights: an infinite one leaves it no finite width.
        if (std::isinf(v)) {
            throw RasterValueFailure(format(
                translate("forest", "invalid floating-point operation in the display: the raster holds infinite "
                                    "heights (%1 at cell (%2, %3))"),
                {v > 0 ? "+inf" : "-inf", std::to_string(i % static_cast<std::size_t>(nx)),
                 std::to_string(i / static_cast<std::size_t>(nx))}));
        }
        if (v > MAXH) MAXH = v;
        if (v < MINH) MINH = v;
    }
    // The difference in single, the product and the sum in double, stored as single.
    const float range = finite(MAXH - MINH, "the display");
    float LPAS = static_cast<float>(static_cast<double>(MINH) + static_cast<double>(range) * 0.05);
    float HPAS = static_cast<float>(static_cast<double>(MINH) + static_cast<double>(range) * 0.95);
    if (HPAS - LPAS == 0.0f) {
        HPAS = 20.0f;
        LPAS = 0.0f;
    }
    const float YUNIT = checkedDivide(65535.0f, HPAS - LPAS, "the display");

    // Nothing below can fail, so the picture is drawn in place: a second
    // picture of the raster's size would be the largest block of a run.
    picture.setSize(nx, ny);
    std::vector<Rgb16>& pixels = picture.pixels();
    for (std::size_t i = 0; i < cells; ++i) {
        const float v = raster[i];
        std::uint16_t g;
        if (v < LPAS) {
            g = 0;
        } else if (v > HPAS) {
            g = 65535;
        } else {
            const float scaled = (v - LPAS) * YUNIT;  // single precision
            g = static_cast<std::uint16_t>(std::min<std::int64_t>(roundHalfEven(scaled, "the display"), 65535));
        }
        pixels[i] = Rgb16{g, g, g};
    }
}

}  // namespace forest
