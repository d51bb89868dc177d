// Record types shared by the three programs (unit uTypes).
#pragma once

#include <cstdint>

namespace forest {

// Integer image point: column X, row Y.
struct TIMBOD {
    std::int32_t X = 0;
    std::int32_t Y = 0;
    bool operator==(const TIMBOD&) const = default;
};

// Real-valued 2-D point in pixel coordinates.
struct T2DBOD {
    float X = 0.0f;
    float Y = 0.0f;
};

// One tree top of the maxima list.
struct TMAXIMUM {
    std::int32_t X = 0;   // column in the raster
    std::int32_t Y = 0;   // row in the raster
    double REALX = 0.0;   // map easting
    double REALY = 0.0;   // map northing
    float REALH = 0.0f;   // source height OBR1 at (X, Y)
    float FLTH = 0.0f;    // filtered height OBR2 at (X, Y); the sort key
};

// Labelled height point: the element of the flooding work list.
struct TVYSKOVYBOD {
    std::int32_t ID = 0;
    std::int32_t X = 0;
    std::int32_t Y = 0;
    float H = 0.0f;
};

}  // namespace forest
