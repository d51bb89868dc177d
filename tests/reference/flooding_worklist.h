// The flooding written plainly with its ordered work list: linear insertion in
// front of the first point of lower or equal height, removal of the head by
// moving the rest down. Quadratic; kept only to check the fast flooding bit for
// bit on small rasters.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/failure.h"
#include "core/types.h"

// Written as the original indexes its tables, with signed counts and indices
// that the loops keep within their bounds; casting every index would bury the
// literal reading, so this file alone does not ask for sign conversions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"

namespace forest::reference {

inline std::vector<std::int16_t> floodWithWorkList(const std::vector<float>& OBR2, std::int32_t NX, std::int32_t NY,
                                                   const TMAXIMUM* LMLIST, std::int32_t POCETLM, float VYSKOVYLIMIT,
                                                   float MALO)
{
    std::vector<std::int16_t> SEGMPOLE(static_cast<std::size_t>(NX) * static_cast<std::size_t>(NY), 0);
    // Room for every pixel plus the tops, which may share pixels.
    std::vector<TVYSKOVYBOD> SEZNAM(static_cast<std::size_t>(NX) * static_cast<std::size_t>(NY) + static_cast<std::size_t>(POCETLM));
    std::int32_t POCET = 0;

    for (std::int32_t I = 0; I < POCETLM; ++I)
        SEZNAM[I] = TVYSKOVYBOD{I + 66, LMLIST[I].X, LMLIST[I].Y, LMLIST[I].FLTH};
    POCET = POCETLM;
    for (std::int32_t I = 0; I < POCET; ++I)
        SEGMPOLE[SEZNAM[I].Y * NX + SEZNAM[I].X] = static_cast<std::int16_t>(SEZNAM[I].ID);

    auto above = [](float a, float b) {
        if (std::isnan(a) || std::isnan(b)) throw Failure("reference: comparison with a value that is not a number");
        return a > b;
    };

    while (POCET > 0) {
        const TVYSKOVYBOD head = SEZNAM[0];
        const std::int32_t X = head.X;
        const std::int32_t Y = head.Y;
        const std::int32_t L = head.ID;
        const std::int32_t nbX[4] = {X + 1, X, X - 1, X};
        const std::int32_t nbY[4] = {Y, Y + 1, Y, Y - 1};
        const bool inside[4] = {X < NX - 1, Y < NY - 1, X > 0, Y > 0};
        for (int k = 0; k < 4; ++k) {
            if (!inside[k]) continue;
            const std::int32_t n = nbY[k] * NX + nbX[k];
            if (SEGMPOLE[n] != 0) continue;
            const float sum = OBR2[Y * NX + X] + MALO;
            if (!above(sum, OBR2[n])) continue;
            if (!above(OBR2[n], VYSKOVYLIMIT)) continue;
            SEGMPOLE[n] = static_cast<std::int16_t>(L);
            const TVYSKOVYBOD point{L, nbX[k], nbY[k], OBR2[n]};
            std::int32_t P = POCET;
            for (std::int32_t Q = 1; Q < POCET; ++Q) {
                if (!above(SEZNAM[Q].H, point.H)) {  // SEZNAM[Q].H <= point.H
                    P = Q;
                    break;
                }
            }
            for (std::int32_t Q = POCET; Q > P; --Q) SEZNAM[Q] = SEZNAM[Q - 1];
            SEZNAM[P] = point;
            ++POCET;
        }
        for (std::int32_t Q = 1; Q < POCET; ++Q) SEZNAM[Q - 1] = SEZNAM[Q];
        --POCET;
    }
    return SEGMPOLE;
}

}  // namespace forest::reference

#pragma GCC diagnostic pop
