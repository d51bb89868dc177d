// The region-growing run written out plainly: fixed-capacity crown records
// copied whole into every trial, every measure recomputed from scratch, linear
// membership scans and a scan of the active list for the next crown. Slow on
// purpose; the fast run must reproduce its results bit for bit.
//
// Settled choices it shares with the fast run: an edge whose outer pixel lies
// outside the raster takes the crown pixel's own height; no cap on edges and
// candidates (a crown of at most 667 pixels has at most 1336 of either); a
// step on a crown of 667 pixels finishes it; a height that is not a finite
// number fails when it is compared.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/numeric.h"
#include "core/types.h"

// Written as the original indexes its tables, with signed counts and indices
// that the loops keep within their bounds; casting every index would bury the
// literal reading, so this file alone does not ask for sign conversions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"

namespace forest::reference::grow {

constexpr int PIXELS = 667;
constexpr int EDGES = 2 * PIXELS + 2;
constexpr int CANDIDATES = EDGES;

struct Parameters {
    float PIXELSIZE = 0.4f;
    double UCOJEMOC = 22.0, UMAXZMENA = 0.15, UMINHEIGHT = 4.0, CVYSKA = 5.5, CDELKA = 3.0, CKULAT = 4.0,
           CEXCEN = 1.0, COKOLI = 1.0, UTLAK1 = 1.0, UTLAK2 = 3.0, UTLAK3 = 9.0;
};

struct Crown {
    std::int32_t ID = 0;
    TIMBOD SEED;
    std::array<TIMBOD, PIXELS> PLOCHA{};
    std::int32_t POCETPLOCHA = 0;
    float VELIKOSTPLOCHY = 0.0f;
    float EXCENTRICITA = 0.0f;
    std::array<float, EDGES> VYSKYNAHRANE{};
    std::int32_t POCETVOLNYCHHRAN = 0;
    float PRVYSKANAHRANE = 0.0f;
    float MINVYSKANAHRANE = 0.0f;
    std::array<float, PIXELS> VYSKY{};
    float PRUMERNAVYSKA = 0.0f;
    float MINIMALNIVYSKA = 0.0f;
    float TLAKOKOLI = 0.0f;
    float ENERGIE = 0.0f;
    float ZMENAENERGIE = 0.0f;
};

struct PaintEvent {
    std::int32_t crown;  // index in VSECHNYSTROMY
    std::int32_t pixels;
    std::uint8_t R, G, B;
};

struct Run {
    std::int32_t NX = 0;
    std::int32_t NY = 0;
    std::vector<float> OBR2;
    std::vector<std::int32_t> OBSAZENO;
    Parameters P;
    std::vector<Crown> VSECHNYSTROMY;
    std::int32_t POCETSTROMU = 0;
    std::vector<std::int32_t> AKTIVNISTROMY;
    std::int32_t POCETAKTIVNICHSTROMU = 0;
    std::vector<std::int32_t> HOTOVESTROMY;
    std::int32_t POCETHOTOVYCHSTROMU = 0;
    std::vector<PaintEvent> paints;

    float height(std::int32_t x, std::int32_t y) const
    {
        return OBR2[static_cast<std::size_t>(y) * static_cast<std::size_t>(NX) + static_cast<std::size_t>(x)];
    }
    std::int32_t& mark(std::int32_t x, std::int32_t y)
    {
        return OBSAZENO[static_cast<std::size_t>(y) * static_cast<std::size_t>(NX) + static_cast<std::size_t>(x)];
    }

    static float check(float h)
    {
        if (std::isnan(h)) failNotANumber("a height");
        if (std::isinf(h)) failOverflow("a height");
        return h;
    }

    float VYPOCETPLOCHY(const Crown& K) const
    {
        if (K.POCETPLOCHA <= 0) return 0.0f;
        return static_cast<float>(K.POCETPLOCHA) * P.PIXELSIZE * P.PIXELSIZE;
    }

    static bool BODJEVKORUNE(std::int32_t X, std::int32_t Y, const Crown& K)
    {
        for (std::int32_t i = 0; i < K.POCETPLOCHA; ++i)
            if (K.PLOCHA[i].X == X && K.PLOCHA[i].Y == Y) return true;
        return false;
    }

    void URCENIVOLNYCHHRAN(Crown& K) const
    {
        const int dx[4] = {1, -1, 0, 0};
        const int dy[4] = {0, 0, 1, -1};
        std::int32_t n = 0;
        for (std::int32_t i = 0; i < K.POCETPLOCHA; ++i) {
            const std::int32_t X = K.PLOCHA[i].X;
            const std::int32_t Y = K.PLOCHA[i].Y;
            for (int d = 0; d < 4; ++d) {
                const std::int32_t x = X + dx[d];
                const std::int32_t y = Y + dy[d];
                if (BODJEVKORUNE(x, y, K)) continue;
                const float inner = height(X, Y);
                const float outer = (x >= 0 && y >= 0 && x < NX && y < NY) ? height(x, y) : inner;
                K.VYSKYNAHRANE.at(static_cast<std::size_t>(n)) = (inner + outer) / 2.0f;
                ++n;
            }
        }
        K.POCETVOLNYCHHRAN = n;
    }

    static float VYPOCETEXCENTRICITY(const Crown& K)
    {
        if (K.POCETPLOCHA <= 0) return 0.0f;
        float EXCX = 0.0f;
        float EXCY = 0.0f;
        for (std::int32_t i = 0; i < K.POCETPLOCHA; ++i) {
            EXCX = EXCX + static_cast<float>(K.PLOCHA[i].X - K.SEED.X);
            EXCY = EXCY + static_cast<float>(K.PLOCHA[i].Y - K.SEED.Y);
        }
        return static_cast<float>(std::fabs(static_cast<double>(EXCX)) + std::fabs(static_cast<double>(EXCY)));
    }

    static void VYPOCETVYSEK(Crown& K)
    {
        if (K.POCETPLOCHA > 0) {
            float sum = 0.0f;
            float minimum = 9999.0f;
            for (std::int32_t i = 0; i < K.POCETPLOCHA; ++i) {
                sum = sum + K.VYSKY[i];
                if (check(K.VYSKY[i]) < minimum) minimum = K.VYSKY[i];
            }
            K.PRUMERNAVYSKA = finite(sum / static_cast<float>(K.POCETPLOCHA), "mean");
            K.MINIMALNIVYSKA = minimum;
        }
        if (K.POCETVOLNYCHHRAN > 0) {
            float sum = 0.0f;
            float minimum = 9999.0f;
            for (std::int32_t i = 0; i < K.POCETVOLNYCHHRAN; ++i) {
                sum = sum + K.VYSKYNAHRANE[i];
                if (check(K.VYSKYNAHRANE[i]) < minimum) minimum = K.VYSKYNAHRANE[i];
            }
            K.PRVYSKANAHRANE = finite(sum / static_cast<float>(K.POCETVOLNYCHHRAN), "mean");
            K.MINVYSKANAHRANE = minimum;
        }
    }

    static float add(float E, double term)
    {
        return finite(static_cast<float>(static_cast<double>(E) + term), "energy");
    }

    void VYPOCETENERGIE(Crown& K) const
    {
        float E = 0.0f;
        E = add(E, static_cast<double>(K.POCETVOLNYCHHRAN) * P.CDELKA);
        E = add(E, checkedDivide(static_cast<double>(K.POCETVOLNYCHHRAN) * P.CKULAT,
                                 static_cast<double>(K.VELIKOSTPLOCHY), "energy"));
        E = add(E, static_cast<double>(K.EXCENTRICITA) * P.CEXCEN);
        E = add(E, static_cast<double>(K.PRVYSKANAHRANE) * P.CVYSKA);
        if (static_cast<double>(K.MINVYSKANAHRANE) < P.UMINHEIGHT) E = add(E, 666.0 * P.UCOJEMOC);
        E = add(E, static_cast<double>(K.TLAKOKOLI) * P.COKOLI);
        K.ZMENAENERGIE = finite(E - K.ENERGIE, "energy change");
        K.ENERGIE = E;
    }

    void URCITLAKOKOLI(Crown& K)
    {
        const std::int32_t M = K.ID + 666;
        auto foreign = [&](std::int32_t x, std::int32_t y) { return mark(x, y) > 0 && mark(x, y) != M; };
        auto plus = [](float T, double w) { return static_cast<float>(static_cast<double>(T) + w); };
        float T = 0.0f;
        for (std::int32_t i = 0; i < K.POCETPLOCHA; ++i) {
            const std::int32_t X = K.PLOCHA[i].X;
            const std::int32_t Y = K.PLOCHA[i].Y;
            if (!(X >= 3 && X <= NX - 4 && Y >= 3 && Y <= NY - 4)) continue;
            if (foreign(X, Y)) T = plus(T, (P.UCOJEMOC * P.UCOJEMOC) * P.UCOJEMOC);
            // South.
            if (foreign(X, Y + 1)) T = plus(T, P.UTLAK3);
            else if (foreign(X, Y + 2)) T = plus(T, P.UTLAK2);
            else if (foreign(X, Y + 3)) T = plus(T, P.UTLAK1);
            // North.
            if (foreign(X, Y - 1)) T = plus(T, P.UTLAK3);
            else if (foreign(X, Y - 2)) T = plus(T, P.UTLAK2);
            else if (foreign(X, Y - 3)) T = plus(T, P.UTLAK1);
            // East.
            if (foreign(X + 1, Y)) T = plus(T, P.UTLAK3);
            else if (foreign(X + 2, Y)) T = plus(T, P.UTLAK2);
            else if (foreign(X + 3, Y)) T = plus(T, P.UTLAK1);
            // West.
            if (foreign(X - 1, Y)) T = plus(T, P.UTLAK3);
            else if (foreign(X - 2, Y)) T = plus(T, P.UTLAK2);
            else if (foreign(X - 3, Y)) T = plus(T, P.UTLAK1);
        }
        K.TLAKOKOLI = T;
    }

    static std::uint8_t colour(float v)
    {
        return static_cast<std::uint8_t>(
            static_cast<std::uint64_t>(roundHalfEven(200.0 * std::sin(static_cast<double>(v)))) & 0xFFu);
    }

    void ZOBRAZENISTROMU(std::int32_t index, const Crown& K, std::uint8_t R, std::uint8_t G, std::uint8_t B)
    {
        paints.push_back({index, K.POCETPLOCHA, R, G, B});
    }

    // The candidates of one step, in gathering order.
    std::vector<TIMBOD> SEZNAMSOUSEDU(const Crown& K) const
    {
        std::vector<TIMBOD> list;
        auto UZJEVSEZNAMU = [&](std::int32_t X, std::int32_t Y) {
            for (const TIMBOD& s : list)
                if (s.X == X && s.Y == Y) return true;
            return false;
        };
        auto offer = [&](std::int32_t X, std::int32_t Y) {
            if (!UZJEVSEZNAMU(X, Y) && !BODJEVKORUNE(X, Y, K)) list.push_back({X, Y});
        };
        for (std::int32_t i = 0; i < K.POCETPLOCHA; ++i) {
            const std::int32_t X = K.PLOCHA[i].X;
            const std::int32_t Y = K.PLOCHA[i].Y;
            if (Y + 1 < NY) offer(X, Y + 1);
            if (Y - 1 > 0) offer(X, Y - 1);
            if (X + 1 < NX) offer(X + 1, Y);
            if (X - 1 > 0) offer(X - 1, Y);
        }
        return list;
    }

    void trial(Crown& S, const Crown& K, TIMBOD c)
    {
        S = K;
        const std::int32_t N = K.POCETPLOCHA;
        S.POCETPLOCHA = N + 1;
        S.PLOCHA[N] = c;
        S.VELIKOSTPLOCHY = VYPOCETPLOCHY(S);
        S.EXCENTRICITA = VYPOCETEXCENTRICITY(S);
        URCENIVOLNYCHHRAN(S);
        S.VYSKY[N] = height(c.X, c.Y);
        VYPOCETVYSEK(S);
        URCITLAKOKOLI(S);
        VYPOCETENERGIE(S);
    }

    bool KROKRUSTU(std::int32_t index)
    {
        Crown& K = VSECHNYSTROMY[static_cast<std::size_t>(index)];
        auto finish = [&]() {
            ZOBRAZENISTROMU(index, K, colour(K.MINVYSKANAHRANE), colour(K.ZMENAENERGIE), colour(K.EXCENTRICITA));
            return false;
        };
        if (K.POCETPLOCHA >= PIXELS) return finish();
        const std::vector<TIMBOD> SEZNAM = SEZNAMSOUSEDU(K);
        if (SEZNAM.empty()) return finish();
        auto STROM0 = std::make_unique<Crown>();
        auto STROM1 = std::make_unique<Crown>();
        trial(*STROM0, K, SEZNAM[0]);
        for (std::size_t k = 1; k < SEZNAM.size(); ++k) {
            trial(*STROM1, K, SEZNAM[k]);
            if (STROM1->ENERGIE < STROM0->ENERGIE) *STROM0 = *STROM1;
        }
        if (static_cast<double>(STROM0->ENERGIE) > P.UCOJEMOC * static_cast<double>(STROM0->VYSKY[0])) return finish();
        if (STROM0->ENERGIE > 0.0f &&
            static_cast<double>(checkedDivide(STROM0->ZMENAENERGIE, STROM0->ENERGIE, "ratio")) > P.UMAXZMENA)
            return finish();
        K = *STROM0;
        const TIMBOD c = K.PLOCHA[static_cast<std::size_t>(K.POCETPLOCHA - 1)];
        mark(c.X, c.Y) = K.ID + 666;
        return true;
    }

    // Steps 2 to 6 of the run.
    void plant(const std::vector<TIMBOD>& seeds)
    {
        OBSAZENO.assign(static_cast<std::size_t>(NX) * static_cast<std::size_t>(NY), 0);
        POCETSTROMU = static_cast<std::int32_t>(seeds.size());
        VSECHNYSTROMY.assign(seeds.size(), Crown{});
        for (std::int32_t I = 0; I < POCETSTROMU; ++I) {
            Crown& K = VSECHNYSTROMY[static_cast<std::size_t>(I)];
            const TIMBOD s = seeds[static_cast<std::size_t>(I)];
            K.ID = I + 1;
            K.SEED = s;
            K.POCETPLOCHA = 5;
            K.PLOCHA[0] = s;
            K.PLOCHA[1] = {s.X + 1, s.Y};
            K.PLOCHA[2] = {s.X - 1, s.Y};
            K.PLOCHA[3] = {s.X, s.Y + 1};
            K.PLOCHA[4] = {s.X, s.Y - 1};
            K.VELIKOSTPLOCHY = VYPOCETPLOCHY(K);
            K.EXCENTRICITA = VYPOCETEXCENTRICITY(K);
            for (int i = 0; i < 5; ++i) mark(K.PLOCHA[i].X, K.PLOCHA[i].Y) = K.ID + 666;
            URCENIVOLNYCHHRAN(K);
            for (int i = 0; i < 5; ++i) K.VYSKY[i] = height(K.PLOCHA[i].X, K.PLOCHA[i].Y);
            VYPOCETVYSEK(K);
            ZOBRAZENISTROMU(I, K, 0, 200, 0);
        }
        for (std::int32_t I = 0; I < POCETSTROMU; ++I) URCITLAKOKOLI(VSECHNYSTROMY[static_cast<std::size_t>(I)]);
        for (std::int32_t I = 0; I < POCETSTROMU; ++I) {
            VYPOCETENERGIE(VSECHNYSTROMY[static_cast<std::size_t>(I)]);
            VSECHNYSTROMY[static_cast<std::size_t>(I)].ZMENAENERGIE = 0.0f;
        }
        POCETAKTIVNICHSTROMU = POCETSTROMU;
        POCETHOTOVYCHSTROMU = 0;
        AKTIVNISTROMY.assign(seeds.size(), 0);
        HOTOVESTROMY.assign(seeds.size(), 0);
        for (std::int32_t i = 0; i < POCETSTROMU; ++i) AKTIVNISTROMY[static_cast<std::size_t>(i)] = i;
    }

    // Step 7 of the run.
    void grow()
    {
        while (POCETAKTIVNICHSTROMU >= 1 && POCETHOTOVYCHSTROMU != POCETSTROMU) {
            std::int32_t position = 0;
            auto priority = [&](std::int32_t pos) {
                const Crown& K = VSECHNYSTROMY[static_cast<std::size_t>(AKTIVNISTROMY[static_cast<std::size_t>(pos)])];
                // A single division; a quotient beyond the largest single is an overflow.
                return checkedDivide(K.VYSKY[0], K.VELIKOSTPLOCHY, "priority");
            };
            float POMER = priority(0);
            for (std::int32_t pos = 1; pos < POCETAKTIVNICHSTROMU; ++pos) {
                const Crown& K = VSECHNYSTROMY[static_cast<std::size_t>(AKTIVNISTROMY[static_cast<std::size_t>(pos)])];
                if (K.VELIKOSTPLOCHY > 0.0f && priority(pos) > POMER) {
                    position = pos;
                    POMER = priority(pos);
                }
            }
            const std::int32_t index = AKTIVNISTROMY[static_cast<std::size_t>(position)];
            const bool NAROSTLONAM = KROKRUSTU(index);
            if (!NAROSTLONAM) {
                HOTOVESTROMY[static_cast<std::size_t>(POCETHOTOVYCHSTROMU)] = index;
                ++POCETHOTOVYCHSTROMU;
                for (std::int32_t pos = position; pos < POCETAKTIVNICHSTROMU - 1; ++pos)
                    AKTIVNISTROMY[static_cast<std::size_t>(pos)] = AKTIVNISTROMY[static_cast<std::size_t>(pos) + 1];
                --POCETAKTIVNICHSTROMU;
            }
        }
    }
};

}  // namespace forest::reference::grow

#pragma GCC diagnostic pop
