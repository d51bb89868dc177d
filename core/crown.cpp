#include "core/crown.h"

#include <cmath>

#include "core/numeric.h"

namespace forest {

namespace {

// The sum rounded back to single; a value too large for single is an overflow.
float narrowed(double v, const char* where)
{
    return finite(static_cast<float>(v), where);
}

}  // namespace

float checkedHeight(float h, const char* where)
{
    if (std::isnan(h)) failNotANumber(where);
    if (std::isinf(h)) failOverflow(where);
    return h;
}

float VYPOCETPLOCHY(const TKORUNA& crown, float PIXELSIZE)
{
    if (crown.POCETPLOCHA <= 0) return 0.0f;
    return static_cast<float>(crown.POCETPLOCHA) * PIXELSIZE * PIXELSIZE;
}

bool BODJEVKORUNE(std::int32_t X, std::int32_t Y, const TKORUNA& crown)
{
    for (std::int32_t i = 0; i < crown.POCETPLOCHA; ++i) {
        const TIMBOD& p = crown.PLOCHA[static_cast<std::size_t>(i)];
        if (p.X == X && p.Y == Y) return true;
    }
    return false;
}

void URCENIVOLNYCHHRAN(TKORUNA& crown, const GrowthGrid& grid)
{
    // East, west, south, north: this order fixes the order of the edge-height sum.
    static constexpr int DX[4] = {1, -1, 0, 0};
    static constexpr int DY[4] = {0, 0, 1, -1};
    crown.VYSKYNAHRANE.clear();
    for (std::int32_t i = 0; i < crown.POCETPLOCHA; ++i) {
        const TIMBOD p = crown.PLOCHA[static_cast<std::size_t>(i)];
        const float inner = grid.OBR2[grid.index(p.X, p.Y)];
        for (int d = 0; d < 4; ++d) {
            const std::int32_t nx = p.X + DX[d];
            const std::int32_t ny = p.Y + DY[d];
            if (BODJEVKORUNE(nx, ny, crown)) continue;
            const bool inside = nx >= 0 && ny >= 0 && nx < grid.NX && ny < grid.NY;
            const float outer = inside ? grid.OBR2[grid.index(nx, ny)] : inner;
            crown.VYSKYNAHRANE.push_back(edgeHeight(inner, outer));
        }
    }
    crown.POCETVOLNYCHHRAN = static_cast<std::int32_t>(crown.VYSKYNAHRANE.size());
}

float VYPOCETEXCENTRICITY(const TKORUNA& crown)
{
    if (crown.POCETPLOCHA <= 0) return 0.0f;
    float excX = 0.0f;
    float excY = 0.0f;
    for (std::int32_t i = 0; i < crown.POCETPLOCHA; ++i) {
        const TIMBOD& p = crown.PLOCHA[static_cast<std::size_t>(i)];
        excX += static_cast<float>(p.X - crown.SEED.X);
        excY += static_cast<float>(p.Y - crown.SEED.Y);
    }
    return static_cast<float>(std::fabs(static_cast<double>(excX)) + std::fabs(static_cast<double>(excY)));
}

namespace {

// The sum of the first `count` heights in single precision in index order, as
// a mean, and their running minimum from 9999 (only a strictly smaller value
// replaces it).
template <typename Heights>
void meanAndMinimum(const Heights& heights, std::int32_t count, const char* what, const char* meanWhat, float& mean,
                    float& minimum)
{
    float sum = 0.0f;
    float lowest = HEIGHT_MINIMUM_START;
    for (std::int32_t i = 0; i < count; ++i) {
        const float h = checkedHeight(heights[static_cast<std::size_t>(i)], what);
        sum += h;
        if (h < lowest) lowest = h;
    }
    mean = finite(sum / static_cast<float>(count), meanWhat);
    minimum = lowest;
}

}  // namespace

void VYPOCETVYSEK(TKORUNA& crown)
{
    if (crown.POCETPLOCHA > 0)
        meanAndMinimum(crown.VYSKY, crown.POCETPLOCHA, "the height of a crown pixel", "the mean crown height",
                       crown.PRUMERNAVYSKA, crown.MINIMALNIVYSKA);
    if (crown.POCETVOLNYCHHRAN > 0)
        meanAndMinimum(crown.VYSKYNAHRANE, crown.POCETVOLNYCHHRAN, "the height of a crown edge", "the mean edge height",
                       crown.PRVYSKANAHRANE, crown.MINVYSKANAHRANE);
}

float crownEnergy(std::int32_t edgeCount, float area, float eccentricity, float meanEdgeHeight, float minEdgeHeight,
                  float pressure, const GrowthParameters& p)
{
    const char* const where = "the crown energy";
    const double edges = static_cast<double>(edgeCount);
    float e = 0.0f;
    e = narrowed(static_cast<double>(e) + edges * p.CDELKA, where);
    // Roundness: the product first, then the division by the area.
    e = narrowed(static_cast<double>(e) + checkedDivide(edges * p.CKULAT, static_cast<double>(area), where), where);
    e = narrowed(static_cast<double>(e) + static_cast<double>(eccentricity) * p.CEXCEN, where);
    e = narrowed(static_cast<double>(e) + static_cast<double>(meanEdgeHeight) * p.CVYSKA, where);
    // Equal to the minimum height means no penalty.
    if (static_cast<double>(checked(minEdgeHeight, where)) < p.UMINHEIGHT)
        e = narrowed(static_cast<double>(e) + 666.0 * p.UCOJEMOC, where);
    e = narrowed(static_cast<double>(e) + static_cast<double>(pressure) * p.COKOLI, where);
    return e;
}

void VYPOCETENERGIE(TKORUNA& crown, const GrowthParameters& p)
{
    const float e = crownEnergy(crown.POCETVOLNYCHHRAN, crown.VELIKOSTPLOCHY, crown.EXCENTRICITA, crown.PRVYSKANAHRANE,
                                crown.MINVYSKANAHRANE, crown.TLAKOKOLI, p);
    crown.ZMENAENERGIE = finite(e - crown.ENERGIE, "the change of the crown energy");
    crown.ENERGIE = e;
}

PressureCode pressureCode(const GrowthGrid& grid, std::int32_t x, std::int32_t y, std::int32_t ownMark)
{
    return pressureCodeOf(grid.OBSAZENO, grid.NX, grid.NY, x, y, ownMark);
}

float addPressureTerms(float total, PressureCode code, const GrowthParameters& p)
{
    if (code == 0) return total;
    if (code & 1) total = static_cast<float>(static_cast<double>(total) + (p.UCOJEMOC * p.UCOJEMOC) * p.UCOJEMOC);
    // Distance 1 weighs UTLAK3, distance 2 UTLAK2, distance 3 UTLAK1.
    const double byDistance[4] = {0.0, p.UTLAK3, p.UTLAK2, p.UTLAK1};
    for (int shift = 1; shift <= 7; shift += 2) {
        const int d = (code >> shift) & 3;
        if (d != 0) total = static_cast<float>(static_cast<double>(total) + byDistance[d]);
    }
    return total;
}

void URCITLAKOKOLI(TKORUNA& crown, const GrowthGrid& grid, const GrowthParameters& p)
{
    float total = 0.0f;
    const std::int32_t mark = crown.mark();
    for (std::int32_t i = 0; i < crown.POCETPLOCHA; ++i) {
        const TIMBOD& px = crown.PLOCHA[static_cast<std::size_t>(i)];
        total = addPressureTerms(total, pressureCode(grid, px.X, px.Y, mark), p);
    }
    crown.TLAKOKOLI = total;
}

bool stopsGrowth(float energy, float change, float seedHeight, const GrowthParameters& p)
{
    if (static_cast<double>(checked(energy, "the crown energy")) > p.UCOJEMOC * static_cast<double>(seedHeight))
        return true;
    if (energy > 0.0f) {
        const float ratio = checkedDivide(change, energy, "the relative energy increase");
        if (static_cast<double>(ratio) > p.UMAXZMENA) return true;
    }
    return false;
}

void ZOBRAZENISTROMU(const TKORUNA& crown, Picture& picture, std::uint8_t R, std::uint8_t G, std::uint8_t B)
{
    const Rgb16 colour = fromRgb8(R, G, B);
    for (std::int32_t i = 0; i < crown.POCETPLOCHA; ++i) {
        const TIMBOD& p = crown.PLOCHA[static_cast<std::size_t>(i)];
        picture.setPixel(p.X, p.Y, colour);
    }
}

std::uint8_t colourByte(float value)
{
    const std::int64_t v = roundHalfEven(200.0 * std::sin(static_cast<double>(value)), "the crown colour");
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) & 0xFFu);
}

}  // namespace forest
