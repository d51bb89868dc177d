// A second, independently written plain version of the chain the batch runs per
// analysis (maxima file read and sorted, work-list flooding, result pair), kept
// as simple as possible, compared with the program on generated rasters and
// maxima files full of ties: plateaus, many tops of one height, tops sharing a
// pixel, stale top heights, infinite and tiny heights, one-row rasters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/failure.h"
#include "frame/maxima.h"
#include "crownflood/app.h"
#include "crownflood/flooding.h"
#include "test_support.h"

namespace forest::crownflood {
namespace {

using testutil::readBytes;
using testutil::TempDir;
using testutil::writeText;

struct Seed {
    int x, y;
    float h;
};

// The tree tops as the reader leaves them: the file's order, then the
// partition sort on the filtered height, highest first.
void partitionSort(std::vector<Seed>& a, int lo, int hi)
{
    if (hi < lo + 1) return;
    int i = lo;
    int j = hi;
    const float p = a[static_cast<std::size_t>((lo + hi) / 2)].h;
    while (i <= j) {
        while (a[static_cast<std::size_t>(i)].h > p) i++;
        while (a[static_cast<std::size_t>(j)].h < p) j--;
        if (i <= j) {
            std::swap(a[static_cast<std::size_t>(i)], a[static_cast<std::size_t>(j)]);
            i++;
            j--;
        }
    }
    if (j > lo) partitionSort(a, lo, j);
    if (i < hi) partitionSort(a, i, hi);
}

struct Point {
    int label, x, y;
    float h;
};

// The work list exactly as described: head at the front, insertion in front of
// the first later point that is not higher, the head removed after its four
// neighbours.
std::vector<std::int16_t> plainFlood(const std::vector<float>& f, int nx, int ny, const std::vector<Seed>& seeds,
                                     float limit, float malo)
{
    std::vector<std::int16_t> lab(static_cast<std::size_t>(nx * ny), 0);
    std::vector<Point> list;
    for (std::size_t i = 0; i < seeds.size(); ++i)
        list.push_back({static_cast<int>(i) + 66, seeds[i].x, seeds[i].y, seeds[i].h});
    for (const Point& p : list) lab[static_cast<std::size_t>(p.y * nx + p.x)] = static_cast<std::int16_t>(p.label);
    while (!list.empty()) {
        const Point head = list.front();
        const int dx[4] = {1, 0, -1, 0};
        const int dy[4] = {0, 1, 0, -1};
        for (int k = 0; k < 4; ++k) {
            const int x = head.x + dx[k];
            const int y = head.y + dy[k];
            if (x < 0 || y < 0 || x >= nx || y >= ny) continue;
            const std::size_t n = static_cast<std::size_t>(y * nx + x);
            const float reach = f[static_cast<std::size_t>(head.y * nx + head.x)] + malo;
            if (lab[n] == 0 && reach > f[n] && f[n] > limit) {
                lab[n] = static_cast<std::int16_t>(head.label);
                std::size_t at = 1;
                while (at < list.size() && list[at].h > f[n]) ++at;
                list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), Point{head.label, x, y, f[n]});
            }
        }
        list.erase(list.begin());
    }
    return lab;
}

std::vector<float> auditHeights(std::mt19937& rng, int nx, int ny)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::numeric_limits<float>::denorm_min();
    // 16777216 + 0.3 rounds back to 16777216 in single: a plateau there is not
    // taken even with a tolerance.
    const float specials[] = {inf, -inf, tiny, -tiny, 0.0f, -0.0f, 3.3f, 16777216.0f, 16777218.0f, 50.0f};
    std::vector<float> h(static_cast<std::size_t>(nx * ny));
    const int style = static_cast<int>(rng() % 4);
    const int cx = static_cast<int>(rng() % static_cast<unsigned>(nx));
    const int cy = static_cast<int>(rng() % static_cast<unsigned>(ny));
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            float v;
            if (style == 0)  // terraces around one centre: rings of equal height
                v = 12.0f - 0.5f * static_cast<float>(std::max(std::abs(x - cx), std::abs(y - cy)) / 2);
            else if (style == 1)  // a few levels 0.1 apart: tolerance 0.1 on single sums
                v = 3.0f + 0.1f * static_cast<float>(rng() % 5);
            else if (style == 2)
                v = specials[rng() % 10];
            else
                v = 4.0f + static_cast<float>(rng() % 3);
            if (rng() % 25 == 0) v = specials[rng() % 10];
            h[static_cast<std::size_t>(y * nx + x)] = v;
        }
    return h;
}

TEST(Audit, PlainChainGivesTheSameResultPairs)
{
    std::mt19937 rng(777);
    const float limits[] = {0.1f, 3.0f, 3.2f, 50.0f};
    const float tolerances[] = {0.0f, 0.1f, 0.3f, 9.0f};
    TempDir dir;
    for (int round = 0; round < 400; ++round) {
        const int nx = 1 + static_cast<int>(rng() % (round % 5 == 0 ? 2 : 30));
        const int ny = 1 + static_cast<int>(rng() % (round % 5 == 1 ? 2 : 30));
        const std::vector<float> heights = auditHeights(rng, nx, ny);

        // The maxima file: tops anywhere, often on one pixel, in file order.
        std::string maxima = "img x\timg y\n";
        std::vector<Seed> seeds;
        for (int i = 0, n = static_cast<int>(rng() % 25); i < n; ++i) {
            Seed s{static_cast<int>(rng() % static_cast<unsigned>(nx)), static_cast<int>(rng() % static_cast<unsigned>(ny)), 0};
            if (!seeds.empty() && rng() % 4 == 0) s = seeds[rng() % seeds.size()];
            s.h = heights[static_cast<std::size_t>(s.y * nx + s.x)];
            seeds.push_back(s);
            maxima += std::to_string(s.x) + "\t" + std::to_string(s.y) + (rng() % 2 ? "\t1\t2\r\n" : "\t\r\n");
            if (rng() % 6 == 0) maxima += "no tab here\r\n";
        }
        writeText(dir.file("tops.txt"), maxima);
        if (!seeds.empty()) partitionSort(seeds, 0, static_cast<int>(seeds.size()) - 1);

        HeadlessHost host;
        CrownfloodApp app(host);
        app.data.NX = nx;
        app.data.NY = ny;
        app.data.OBR1 = heights;
        app.data.OBR2 = heights;
        app.OTVIRANIMAXIM(dir.file("tops.txt"));
        ASSERT_EQ(app.data.POCETLM, static_cast<int>(seeds.size()));
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            ASSERT_EQ(app.data.LMLIST[i].X, seeds[i].x) << "round " << round << ", entry " << i;
            ASSERT_EQ(app.data.LMLIST[i].Y, seeds[i].y) << "round " << round << ", entry " << i;
        }

        // Stale tops: the raster filtered anew after the tops were read.
        if (round % 3 == 0)
            for (float& v : app.data.OBR2) v = std::isinf(v) ? v : v * 0.5f;

        const double limit = limits[rng() % 4];
        const double malo = tolerances[rng() % 4];
        app.fields.HminSpin.set(limit);
        app.fields.maloSpin.set(malo);
        if (!seeds.empty() && std::all_of(app.data.OBR2.begin(), app.data.OBR2.end(), [](float v) { return std::isinf(v); })) {
            EXPECT_THROW(app.Button7Click(), forest::Failure) << "round " << round;  // infinite heights alone give no crowns
            continue;
        }
        app.Button7Click();
        const std::vector<std::int16_t> expected =
            plainFlood(app.data.OBR2, nx, ny, seeds, static_cast<float>(limit), static_cast<float>(malo));
        ASSERT_EQ(app.data.SEGMPOLE, expected) << "round " << round << " (" << nx << " x " << ny << ", "
                                               << seeds.size() << " tops, limit " << limit << ", malo " << malo << ")";

        app.UKLADANIVYSLEDKU(dir.file("r"));
        std::string data;
        for (std::int16_t l : expected) {
            data.push_back(static_cast<char>(l & 0xFF));
            data.push_back(static_cast<char>((l >> 8) & 0xFF));
        }
        ASSERT_EQ(readBytes(dir.file("r.dat")), data);
        const std::string lines = "ENVI description = { watershed segmentace }\r\nsamples = " + std::to_string(nx) +
                                  "\r\nlines   = " + std::to_string(ny) + "\r\nbands   = 1\r\n";
        ASSERT_EQ(readBytes(dir.file("r.hdr")).substr(0, lines.size()), lines);
    }
}

}  // namespace
}  // namespace forest::crownflood
