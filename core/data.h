// Process-wide data shared by every handler of one program (unit uData).
//
// Each program derives its own data record from CoreData and keeps exactly one
// instance of it for the life of the process (see the program's app header).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/types.h"

namespace forest {

constexpr int MAXIMA_CAPACITY = 10000;   // slots of LMLIST
constexpr int RASTER_SIZE_LIMIT = 10000; // largest NX or NY the size fields allow

using Raster = std::vector<float>;       // row-major, cell (x, y) at y * NX + x

struct CoreData {
    std::int32_t NX = 0;
    std::int32_t NY = 0;
    Raster OBR1;  // source height raster
    Raster OBR2;  // filtered height raster
    std::array<TMAXIMUM, MAXIMA_CAPACITY> LMLIST{};
    std::int32_t POCETLM = 0;

    std::size_t cellCount() const { return static_cast<std::size_t>(NX) * static_cast<std::size_t>(NY); }
    bool sourceMatches() const { return OBR1.size() == cellCount(); }
    bool filteredMatches() const { return OBR2.size() == cellCount(); }
};

// The larger and the smaller of two integers (A when they are equal).
inline std::int32_t VETSI(std::int32_t A, std::int32_t B) { return B > A ? B : A; }
inline std::int32_t MENSI(std::int32_t A, std::int32_t B) { return B < A ? B : A; }

}  // namespace forest
