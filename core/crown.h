// The growing crown (TKORUNA) and its measures: area, free edges, eccentricity,
// heights, energy, membership and the neighbourhood pressure.
//
// These are the plain routines, used for the freshly planted crosses and as the
// definition that the incremental growth step (growth.h) reproduces bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "core/growth_parameters.h"
#include "core/picture.h"
#include "core/types.h"

namespace forest {

constexpr int CROWN_PIXEL_CAPACITY = 667;    // pixels a crown can hold
constexpr int CROWN_MARK_OFFSET = 666;       // occupancy mark of a crown: ID + 666
constexpr int CROWN_CAPACITY = 10000;        // crowns of one run (the maxima list's capacity)
constexpr float HEIGHT_MINIMUM_START = 9999.0f;  // start of the running minima

// One growing crown. A plain value: assigning copies every field. The vectors
// hold exactly their count of entries (POCETPLOCHA, POCETVOLNYCHHRAN).
struct TKORUNA {
    std::int32_t ID = 0;                 // 1-based: crown k of the table has ID k + 1
    TIMBOD SEED;                         // the tree top
    std::vector<TIMBOD> PLOCHA;          // pixels in the order they joined; [0] is the seed
    std::int32_t POCETPLOCHA = 0;
    float VELIKOSTPLOCHY = 0.0f;         // area in square metres
    float EXCENTRICITA = 0.0f;
    std::vector<float> VYSKYNAHRANE;     // height of each free edge, in edge order
    std::int32_t POCETVOLNYCHHRAN = 0;   // number of free edges (boundary length in pixel sides)
    float PRVYSKANAHRANE = 0.0f;         // mean free-edge height
    float MINVYSKANAHRANE = 0.0f;        // lowest free-edge height
    std::vector<float> VYSKY;            // filtered height of each pixel; [0] is the tree height
    float PRUMERNAVYSKA = 0.0f;          // mean pixel height
    float MINIMALNIVYSKA = 0.0f;         // lowest pixel height
    float TLAKOKOLI = 0.0f;              // neighbourhood pressure
    float ENERGIE = 0.0f;                // energy as last evaluated
    float ZMENAENERGIE = 0.0f;           // energy minus the energy before the last evaluation

    std::int32_t mark() const { return ID + CROWN_MARK_OFFSET; }
};

// What the measures read besides the crown: the filtered raster and the
// occupancy raster, both NX * NY cells, row-major.
struct GrowthGrid {
    std::int32_t NX = 0;
    std::int32_t NY = 0;
    const float* OBR2 = nullptr;
    const std::int32_t* OBSAZENO = nullptr;

    std::int64_t index(std::int32_t x, std::int32_t y) const
    {
        return static_cast<std::int64_t>(y) * NX + x;
    }
};

// Area: N x PIXELSIZE x PIXELSIZE in single, left to right; 0 for no pixels.
float VYPOCETPLOCHY(const TKORUNA& crown, float PIXELSIZE);
// Free edges in pixel order, then east, west, south, north. An outer pixel
// outside the raster takes the crown pixel's own height.
void URCENIVOLNYCHHRAN(TKORUNA& crown, const GrowthGrid& grid);
// |sum of column offsets| + |sum of row offsets| from the seed.
float VYPOCETEXCENTRICITY(const TKORUNA& crown);
// Means and running minima (from 9999) of the pixel and the edge heights.
void VYPOCETVYSEK(TKORUNA& crown);
// Energy from the measures; ZMENAENERGIE against the ENERGIE held on entry.
void VYPOCETENERGIE(TKORUNA& crown, const GrowthParameters& p);
// (X, Y) among the crown's pixels.
bool BODJEVKORUNE(std::int32_t X, std::int32_t Y, const TKORUNA& crown);
// Neighbourhood pressure from the occupancy raster.
void URCITLAKOKOLI(TKORUNA& crown, const GrowthGrid& grid, const GrowthParameters& p);

// Height of the edge between a crown pixel of height inner and its neighbour.
inline float edgeHeight(float inner, float outer) { return (inner + outer) / 2.0f; }

// A height about to be compared: fails when it is not a number or infinite.
float checkedHeight(float h, const char* where);

// The energy of a crown from its measures, each term added in double and the
// sum rounded to single before the next term, in this order: boundary length,
// roundness, eccentricity, edge height, minimum-height penalty, pressure.
float crownEnergy(std::int32_t edgeCount, float area, float eccentricity, float meanEdgeHeight,
                  float minEdgeHeight, float pressure, const GrowthParameters& p);

// The pressure terms one crown pixel adds: whether it is foreign itself and the
// distance (1..3, 0 for none) of the nearest foreign pixel south, north, east
// and west. Packed: bit 0 self, then two bits per direction in that order.
using PressureCode = std::uint16_t;
PressureCode pressureCode(const GrowthGrid& grid, std::int32_t x, std::int32_t y, std::int32_t ownMark);

// The same on a raster of marks (NX * NY, row-major), inline for the growth
// step's many calls.
inline PressureCode pressureCodeOf(const std::int32_t* marks, std::int32_t NX, std::int32_t NY, std::int32_t x,
                                   std::int32_t y, std::int32_t ownMark)
{
    // The window keeps every probe inside the raster.
    if (x < 3 || x > NX - 4 || y < 3 || y > NY - 4) return 0;
    const std::int32_t* o = marks + (static_cast<std::int64_t>(y) * NX + x);
    const auto foreign = [ownMark](std::int32_t m) { return m > 0 && m != ownMark; };
    const auto nearest = [&](std::int64_t step) -> PressureCode {
        for (int d = 1; d <= 3; ++d)
            if (foreign(o[step * d])) return static_cast<PressureCode>(d);
        return 0;
    };
    const std::int64_t row = NX;
    PressureCode code = foreign(o[0]) ? 1 : 0;
    code = static_cast<PressureCode>(code | (nearest(row) << 1));   // south
    code = static_cast<PressureCode>(code | (nearest(-row) << 3));  // north
    code = static_cast<PressureCode>(code | (nearest(1) << 5));     // east
    code = static_cast<PressureCode>(code | (nearest(-1) << 7));    // west
    return code;
}

// Adds the terms of one pixel to the running pressure, each addition in double
// rounded to single at once, in the order self, south, north, east, west.
float addPressureTerms(float total, PressureCode code, const GrowthParameters& p);

// The stopping conditions of a growth step, on its best trial: the energy
// limit (the coefficient times the seed height, in double; an energy exactly at
// the limit goes on) and the relative increase (the quotient in single against
// the new energy, compared in double; skipped for an energy of 0 or less).
bool stopsGrowth(float energy, float change, float seedHeight, const GrowthParameters& p);

// Paints every pixel of the crown in an 8-bit colour; a later paint covers an
// earlier one, pixels outside the picture are left out.
void ZOBRAZENISTROMU(const TKORUNA& crown, Picture& picture, std::uint8_t R, std::uint8_t G, std::uint8_t B);

// The colour byte of a finished crown: low 8 bits of round(200 x sin(value)).
std::uint8_t colourByte(float value);

}  // namespace forest
