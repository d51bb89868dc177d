// A second, separately written plain version of the whole detection chain
// (detection, sort, cleanup, coordinates, maxima file), compared byte for byte
// with the files of the batch run on rasters chosen for ties, plateaus, tiny
// sizes, long slopes and extreme field values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/raster_io.h"
#include "reference/filters_literal.h"
#include "test_support.h"
#include "treespot/app.h"

using namespace forest;

namespace {

struct Top {
    int x = 0, y = 0;
    float realH = 0.0f, fltH = 0.0f;
    double realX = 0.0, realY = 0.0;
};

void sortTops(std::vector<Top>& t, int lo, int hi)
{
    if (hi < lo + 1) return;
    int i = lo, j = hi;
    const float p = t[static_cast<std::size_t>((lo + hi) / 2)].fltH;
    while (true) {
        while (t[static_cast<std::size_t>(i)].fltH > p) ++i;
        while (t[static_cast<std::size_t>(j)].fltH < p) --j;
        if (i <= j) {
            const Top swap = t[static_cast<std::size_t>(i)];
            t[static_cast<std::size_t>(i)] = t[static_cast<std::size_t>(j)];
            t[static_cast<std::size_t>(j)] = swap;
            ++i;
            --j;
        }
        if (i > j) break;
    }
    if (j > lo) sortTops(t, lo, j);
    if (i < hi) sortTops(t, i, hi);
}

double round1(double v) { return std::nearbyint(v) / 10.0; }

struct Chain {
    const Raster& obr1;
    Raster obr2;
    int nx, ny;

    float at(int x, int y) const { return obr2[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x)]; }

    std::vector<Top> detect(double limitField) const
    {
        const float limit = static_cast<float>(limitField);
        std::vector<Top> tops;
        for (int x = 2; x <= nx - 3; ++x)
            for (int y = 2; y <= ny - 3; ++y) {
                const float c = at(x, y);
                if (!(c >= limit)) continue;
                bool strict = true;
                for (int dx = -1; dx <= 1; ++dx)
                    for (int dy = -1; dy <= 1; ++dy)
                        if ((dx != 0 || dy != 0) && !(at(x + dx, y + dy) < c)) strict = false;
                if (!strict) continue;
                if (tops.size() == 10000) throw std::runtime_error("capacity");
                Top t;
                t.x = x;
                t.y = y;
                t.realH = obr1[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x)];
                t.fltH = c;
                tops.push_back(t);
            }
        if (!tops.empty()) sortTops(tops, 0, static_cast<int>(tops.size()) - 1);
        return tops;
    }

    // The window value at offset (dx, dy) of (cx, cy), reflected at the edges.
    float window(int cx, int cy, int dx, int dy) const
    {
        int x = cx + dx, y = cy + dy;
        while (x < 0 || x >= nx) x = x < 0 ? -x - 1 : 2 * nx - 1 - x;
        while (y < 0 || y >= ny) y = y < 0 ? -y - 1 : 2 * ny - 1 - y;
        return at(x, y);
    }

    double clearing(int cx, int cy, double walo, double wslb, double wsmv, double px) const
    {
        const double hh = static_cast<double>(window(cx, cy, 0, 0));
        const double rcm = 18.621 * hh + 114.21;
        const double ralo = round1(((10.0 * rcm) / 100.0) / px);

        static const int dirs[8][2] = {{0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}};
        std::vector<double> len;
        for (const auto& d : dirs) {
            int n = 0;
            while (n < 33 && window(cx, cy, (n + 1) * d[0], (n + 1) * d[1]) < window(cx, cy, n * d[0], n * d[1])) ++n;
            len.push_back(d[0] != 0 && d[1] != 0 ? n * std::numbers::sqrt2 : static_cast<double>(n));
        }
        std::sort(len.begin(), len.end(), [](double a, double b) { return a > b; });
        const double rslb = round1((((len[2] + len[3]) + len[4] + len[5]) * 10.0) / 4.0);

        const float c = window(cx, cy, 0, 0);
        const auto sq = [&](int dx, int dy) {
            const float diff = window(cx, cy, dx, dy) - c;
            return static_cast<double>(diff * diff);
        };
        std::vector<std::pair<double, double>> lag;  // distance, sum
        for (int k = 1; k <= 25; ++k) {
            double a = 0.0;
            a = a + sq(k, 0);
            a = a + sq(-k, 0);
            a = a + sq(0, k);
            a = a + sq(0, -k);
            double g = 0.0;
            g = g + sq(k, k);
            g = g + sq(-k, -k);
            g = g + sq(-k, k);
            g = g + sq(k, -k);
            lag.emplace_back(static_cast<double>(k), a);
            lag.emplace_back(k * std::numbers::sqrt2, g);
        }
        std::sort(lag.begin(), lag.end());
        for (std::size_t i = 1; i < lag.size(); ++i) lag[i].second = lag[i - 1].second + lag[i].second;
        std::size_t i = 0;
        while (i < 49 && (lag[i + 1].second - lag[i].second) / lag[i].second > 0.1) ++i;
        const double rsmv = round1(10.0 * lag[i].first);

        return (walo * ralo + wslb * rslb) + wsmv * rsmv;
    }

    void cleanup(std::vector<Top>& tops, double walo, double wslb, double wsmv, double px) const
    {
        for (std::size_t i = 0; i + 1 < tops.size(); ++i) {
            const int mx = tops[i].x, my = tops[i].y;
            const double cistr = clearing(mx, my, walo, wslb, wsmv, px);
            std::size_t j = i + 1;
            while (j < tops.size()) {
                const double ddx = tops[j].x - mx, ddy = tops[j].y - my;
                if (std::sqrt(ddx * ddx + ddy * ddy) < cistr)
                    tops.erase(tops.begin() + static_cast<std::ptrdiff_t>(j));
                else
                    ++j;
            }
        }
    }
};

std::string general(double v)
{
    char b[64];
    std::snprintf(b, sizeof b, "%.15g", v);
    return b;
}

struct Analysis {
    int kernel;
    std::string limit, walo, wslb, wsmv;  // as written in the control file
};

double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

std::string expectedFile(const Raster& source, int nx, int ny, const Analysis& a, double px, double ltx, double lty)
{
    Chain chain{source, reference::filterLiteral(source, nx, ny, a.kernel), nx, ny};
    std::vector<Top> tops = chain.detect(clamp(std::stod(a.limit), 0.1, 50.0));
    chain.cleanup(tops, clamp(std::stod(a.walo), 0, 1), clamp(std::stod(a.wslb), 0, 1), clamp(std::stod(a.wsmv), 0, 1), px);
    std::string text = "img x\timg y\treal x\treal y\treal h\tflt h\r\n";
    for (Top& t : tops) {
        t.realX = ltx + static_cast<double>(static_cast<float>(t.x) + 0.5f) * px;
        t.realY = lty - static_cast<double>(static_cast<float>(t.y) + 0.5f) * px;
        text += std::to_string(t.x) + "\t" + std::to_string(t.y) + "\t" + general(t.realX) + "\t" + general(t.realY) +
                "\t" + general(t.realH) + "\t" + general(t.fltH) + "\r\n";
    }
    return text;
}

Raster integerHeights(int nx, int ny, std::uint32_t seed, int top)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> h(0, top);
    Raster r(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
    for (float& v : r) v = static_cast<float>(h(rng));
    return r;
}

// A broad cone with small bumps and three hills on its flanks: long slopes
// that reach the 33-step limit and lags that all add more than 10 %.
Raster cone(int n)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> bump(0.0f, 0.3f);
    Raster r(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const float d = std::hypot(static_cast<float>(x - n / 2), static_cast<float>(y - n / 3));
            float v = 40.0f - 0.25f * d;
            if ((x * 7 + y * 13) % 29 == 0) v += bump(rng);
            for (const auto& b : {std::pair{20, 120}, std::pair{140, 130}, std::pair{130, 15}}) {
                const float e = static_cast<float>((x - b.first) * (x - b.first) + (y - b.second) * (y - b.second));
                v += 4.0f * std::exp(-e / 6.0f);
            }
            r[static_cast<std::size_t>(y) * static_cast<std::size_t>(n) + static_cast<std::size_t>(x)] = v;
        }
    return r;
}

Raster noise(int nx, int ny, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> h(0.0f, 30.0f);
    Raster r(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
    for (float& v : r) v = h(rng);
    return r;
}

struct RasterCase {
    const char* name;
    Raster raster;
    int nx, ny;
    std::string px;
};

}  // namespace

TEST(Audit, BatchFilesMatchASecondPlainChain)
{
    testutil::TempDir dir;
    const std::vector<RasterCase> rasters = {
        {"integers", integerHeights(120, 100, 3, 30), 120, 100, "0.4"},
        {"few integers", integerHeights(90, 80, 4, 3), 90, 80, "1"},
        {"cone", cone(160), 160, 160, "0.5"},
        {"tiny", noise(5, 5, 6), 5, 5, "0.4"},
        {"narrow", noise(7, 40, 7), 7, 40, "0.1"},
        {"small", noise(23, 31, 8), 23, 31, "0.4"},
        {"just under one reflection", noise(47, 47, 9), 47, 47, "2"},
        {"canopy", testutil::generatedRaster(130, 110, 10, true), 130, 110, "150"},
    };
    const std::vector<Analysis> analyses = {
        {0, "6", "0.1", "0.2", "0.3"},    {1, "0", "1", "1", "1"},        {2, "15", "0.1", "0.2", "0.3"},
        {3, "2", "1.2", "0", "0"},        {4, "60", "0.5", "0.5", "0.5"}, {2, "0.1", "0", "1", "0"},
        {3, "1", "0", "0", "1"},          {0, "12.5", "0", "0", "0"},     {2, "3", "-1", "0.35", "0.05"},
    };
    const double ltx = 755910.811, lty = 5489798.082;

    std::string control = std::to_string(rasters.size()) + "\r\n";
    for (std::size_t r = 0; r < rasters.size(); ++r) {
        const RasterCase& rc = rasters[r];
        const std::string file = dir.file("r" + std::to_string(r) + ".bin");
        writeRasterFile(file, rc.raster);
        control += file + "\r\n" + std::to_string(rc.nx) + "\r\n" + std::to_string(rc.ny) + "\r\n" + rc.px +
                   "\r\n755910.811\r\n5489798.082\r\n" + std::to_string(analyses.size()) + "\r\n";
        for (std::size_t a = 0; a < analyses.size(); ++a) {
            const Analysis& an = analyses[a];
            control += std::to_string(an.kernel) + "\r\n" + an.limit + "\r\n" + an.walo + "\r\n" + an.wslb + "\r\n" +
                       an.wsmv + "\r\n" + dir.file("out" + std::to_string(r) + "_" + std::to_string(a)) + "\r\n";
        }
    }
    testutil::writeText(dir.file("control.txt"), control);

    HeadlessHost host;
    treespot::TreespotApp app(host);
    app.runBatch(dir.file("control.txt"));

    int lines = 0;
    for (std::size_t r = 0; r < rasters.size(); ++r) {
        const RasterCase& rc = rasters[r];
        const double px = clamp(std::stod(rc.px), 0.0, 99.0);
        for (std::size_t a = 0; a < analyses.size(); ++a) {
            SCOPED_TRACE(testing::Message() << rc.name << ", analysis " << a);
            const std::string expected = expectedFile(rc.raster, rc.nx, rc.ny, analyses[a], px, ltx, lty);
            EXPECT_EQ(testutil::readBytes(dir.file("out" + std::to_string(r) + "_" + std::to_string(a))), expected);
            lines += static_cast<int>(std::count(expected.begin(), expected.end(), '\n')) - 1;
        }
    }
    EXPECT_GT(lines, 2000);
}
