// A tile core's crown layer made plainly: each core cell in turn, its crown
// part made at its first cell, then each part's heights gathered and put in
// order with std::sort. Kept to check the tile's own coreLayer bit for bit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "crownmap/pipeline/tile.h"

namespace forest::reference {

inline crownmap::CrownLayer coreLayerPlainly(const crownmap::HeightWindow& window,
                                             const std::vector<crownmap::Candidate>& kept, const crownmap::Rect& core,
                                             const std::vector<std::int32_t>& windowLabels,
                                             const std::vector<std::uint8_t>& inArea)
{
    crownmap::CrownLayer layer;
    const std::int32_t w = window.rect.width();
    const std::int32_t cw = core.width(), ch = core.height();
    const auto windowCell = [&](std::int32_t x, std::int32_t y) {
        return static_cast<std::size_t>(y + core.y0 - window.rect.y0) * static_cast<std::size_t>(w) +
               static_cast<std::size_t>(x + core.x0 - window.rect.x0);
    };
    layer.labels.assign(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch), 0);
    std::vector<std::int32_t> compact(kept.size() + 1, 0);
    for (std::int32_t y = 0; y < ch; ++y) {
        for (std::int32_t x = 0; x < cw; ++x) {
            const std::size_t at = windowCell(x, y);
            const std::int32_t local = windowLabels[at];
            if (local <= 0 || !window.valid[at] || !inArea[static_cast<std::size_t>(local - 1)]) continue;
            std::int32_t& label = compact[static_cast<std::size_t>(local)];
            if (label == 0) {
                const crownmap::Candidate& top = kept[static_cast<std::size_t>(local - 1)];
                const std::size_t topAt = static_cast<std::size_t>(top.y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(top.x);
                const float topHeight = window.valid[topAt] ? top.height : std::numeric_limits<float>::quiet_NaN();
                layer.parts.push_back(crownmap::CrownPart{top.x + window.rect.x0, top.y + window.rect.y0, 0, 0.0, 0.0f, topHeight});
                label = static_cast<std::int32_t>(layer.parts.size());
            }
            crownmap::CrownPart& part = layer.parts[static_cast<std::size_t>(label - 1)];
            const float height = window.heights[at];
            ++part.cells;
            part.heightSum += static_cast<double>(height);
            if (part.cells == 1 || height > part.heightMax) part.heightMax = height;
            layer.labels[static_cast<std::size_t>(y) * static_cast<std::size_t>(cw) + static_cast<std::size_t>(x)] = label;
        }
    }
    for (std::size_t k = 0; k < layer.parts.size(); ++k) {
        const auto label = static_cast<std::int32_t>(k + 1);
        const std::size_t from = layer.heights.size();
        for (std::int32_t y = 0; y < ch; ++y)
            for (std::int32_t x = 0; x < cw; ++x)
                if (layer.labels[static_cast<std::size_t>(y) * static_cast<std::size_t>(cw) + static_cast<std::size_t>(x)] == label)
                    layer.heights.push_back(window.heights[windowCell(x, y)]);
        std::sort(layer.heights.begin() + static_cast<std::ptrdiff_t>(from), layer.heights.end());
    }
    return layer;
}

}  // namespace forest::reference
