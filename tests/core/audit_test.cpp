// A second, independently written plain version of the kernels, the grey
// stretch and the list sort, compared bit for bit with the core on generated
// rasters chosen to make the order of sums, ties and borders matter.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "frame/display.h"
#include "core/failure.h"
#include "core/filters.h"
#include "frame/maxima.h"
#include "core/numeric.h"
#include "test_support.h"

using namespace forest;

namespace {

// Mirror with the edge repeated, applied as often as needed: period 2n.
int mirrored(int i, int n)
{
    const int m = ((i % (2 * n)) + 2 * n) % (2 * n);
    return m < n ? m : 2 * n - 1 - m;
}

Raster gaussianPlain(const Raster& src, int nx, int ny, int b, float sigma)
{
    const int n = 2 * b + 1;
    float w[7][7];
    float s = 0.0f;
    for (int dx = -b; dx <= b; ++dx)
        for (int dy = -b; dy <= b; ++dy) {
            const float ax = static_cast<float>(dx) / sigma;
            const float ay = static_cast<float>(dy) / sigma;
            const float e = -(ax * ax) - ay * ay;
            w[dx + b][dy + b] = static_cast<float>(std::exp(static_cast<double>(e)));
            s = s + w[dx + b][dy + b];
        }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) w[i][j] = w[i][j] / s;
    Raster out(src.size());
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            float h = 0.0f;
            for (int dx = -b; dx <= b; ++dx)
                for (int dy = -b; dy <= b; ++dy) {
                    const float p = src[static_cast<std::size_t>(mirrored(y + dy, ny) * nx + mirrored(x + dx, nx))];
                    h = w[dx + b][dy + b] * p + h;
                }
            out[static_cast<std::size_t>(y * nx + x)] = h;
        }
    return out;
}

Raster medianPlain(const Raster& src, int nx, int ny, int b)
{
    Raster out(src);
    for (int y = b; y <= ny - 1 - b; ++y)
        for (int x = b; x <= nx - 1 - b; ++x) {
            std::vector<float> v;
            for (int dy = -b; dy <= b; ++dy)
                for (int dx = -b; dx <= b; ++dx) v.push_back(src[static_cast<std::size_t>((y + dy) * nx + x + dx)]);
            for (std::size_t i = 1; i < v.size(); ++i)  // insertion sort, ascending
                for (std::size_t j = i; j > 0 && v[j - 1] > v[j]; --j) std::swap(v[j - 1], v[j]);
            out[static_cast<std::size_t>(y * nx + x)] = v[v.size() / 2];
        }
    return out;
}

// Values over many orders of magnitude, with repeats, so that every change
// in the order of the sums or the choice of the middle value shows.
Raster wildRaster(int nx, int ny, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
    std::uniform_int_distribution<int> expo(-6, 7);
    std::uniform_int_distribution<int> pick(0, 9);
    Raster r(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
    for (auto& v : r) {
        const int k = pick(rng);
        if (k == 0) v = 7.0f;
        else if (k == 1) v = -0.0f;
        else v = mant(rng) * std::pow(10.0f, static_cast<float>(expo(rng)));
    }
    return r;
}

bool sameBits(const Raster& a, const Raster& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

TEST(Audit, KernelsAgreeWithASecondPlainVersion)
{
    std::uint32_t seed = 100;
    // 513 and 1100: rows the Gaussians sum in more than one stretch.
    for (int nx : {1, 2, 3, 4, 5, 6, 7, 8, 11, 40, 513, 1100})
        for (int ny : {1, 2, 3, 4, 6, 7, 9, 23}) {
            const Raster src = wildRaster(nx, ny, seed++);
            for (int kernel = 0; kernel < KERNEL_COUNT; ++kernel) {
                const Raster expected = kernel == 0   ? gaussianPlain(src, nx, ny, 1, 1.0f)
                                        : kernel == 1 ? gaussianPlain(src, nx, ny, 3, 2.0f)
                                                      : medianPlain(src, nx, ny, kernel - 1);
                EXPECT_TRUE(sameBits(filterRaster(src, nx, ny, kernel), expected))
                    << "kernel " << kernel << " on " << nx << " x " << ny;
            }
        }
}

TEST(Audit, GreyStretchAgreesWithASecondPlainVersion)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        const int nx = 1 + round % 9, ny = 1 + round % 5;
        std::uniform_real_distribution<float> d(-50.0f, 50.0f);
        const float offset = round % 3 == 0 ? 1000.0f : (round % 3 == 1 ? 0.0f : 123456.7f);
        Raster r(static_cast<std::size_t>(nx * ny));
        for (auto& v : r) v = offset + (round % 4 == 0 ? std::floor(d(rng)) : d(rng) * (round % 5 == 0 ? 1e-4f : 1.0f));
        struct Levels {
            float LPAS, HPAS, YUNIT;
        };
        const auto levels = [](const Raster& cells) {
            float MINH = cells[0], MAXH = cells[0];
            for (float v : cells) {
                if (v > MAXH) MAXH = v;
                if (v < MINH) MINH = v;
            }
            const float diff = MAXH - MINH;
            float LPAS = static_cast<float>(static_cast<double>(MINH) + static_cast<double>(diff) * 0.05);
            float HPAS = static_cast<float>(static_cast<double>(MINH) + static_cast<double>(diff) * 0.95);
            if (HPAS - LPAS == 0.0f) {
                HPAS = 20.0f;
                LPAS = 0.0f;
            }
            return Levels{LPAS, HPAS, 65535.0f / (HPAS - LPAS)};
        };
        // Two cells exactly on the levels, put where neither the lowest nor the
        // highest cell stands.
        const auto [lowest, highest] = std::minmax_element(r.begin(), r.end());
        const Levels first = levels(r);
        if (r.size() >= 4 && *lowest != *highest) {
            const float low = *lowest, high = *highest;
            std::size_t placed = 0;
            for (auto& v : r)
                if (v != low && v != high && placed < 2) v = placed++ == 0 ? first.LPAS : first.HPAS;
        }
        const auto [LPAS, HPAS, YUNIT] = levels(r);
        Picture pic;
        drawGrey(r, nx, ny, pic);
        for (int i = 0; i < nx * ny; ++i) {
            const float v = r[static_cast<std::size_t>(i)];
            const std::uint16_t g = v < LPAS ? 0 : v > HPAS ? 65535 : static_cast<std::uint16_t>(std::nearbyint((v - LPAS) * YUNIT));
            ASSERT_EQ(pic.pixel(i % nx, i / nx).r, g) << "round " << round << " cell " << i;
        }
    }
}

namespace {

void pascalSort(std::vector<TMAXIMUM>& a, int lo, int hi)
{
    if (hi < lo + 1) return;
    int i = lo, j = hi;
    const float p = a[static_cast<std::size_t>((lo + hi) / 2)].FLTH;
    do {
        while (a[static_cast<std::size_t>(i)].FLTH > p) i = i + 1;
        while (a[static_cast<std::size_t>(j)].FLTH < p) j = j - 1;
        if (i <= j) {
            const TMAXIMUM t = a[static_cast<std::size_t>(i)];
            a[static_cast<std::size_t>(i)] = a[static_cast<std::size_t>(j)];
            a[static_cast<std::size_t>(j)] = t;
            i = i + 1;
            j = j - 1;
        }
    } while (!(i > j));
    if (j > lo) pascalSort(a, lo, j);
    if (i < hi) pascalSort(a, i, hi);
}

}  // namespace

TEST(Audit, SortKeepsTheTieOrderOfTheWrittenProcedure)
{
    std::mt19937 rng(3);
    for (int n = 0; n < 120; ++n) {
        std::uniform_int_distribution<int> key(0, 1 + n % 6);
        std::vector<TMAXIMUM> a(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            a[static_cast<std::size_t>(i)].X = i;
            a[static_cast<std::size_t>(i)].FLTH = static_cast<float>(key(rng));
        }
        std::vector<TMAXIMUM> b = a;
        pascalSort(a, 0, n - 1);
        if (n > 0) QUICKMAXSORT(b.data(), 0, n - 1);
        for (int i = 0; i < n; ++i) ASSERT_EQ(a[static_cast<std::size_t>(i)].X, b[static_cast<std::size_t>(i)].X) << n;
    }
}

// A lone infinity spreads through the Gaussians like any height; infinities
// of both signs in one window, or sums beyond the single range, fail.
TEST(Audit, GaussianFailsOnlyOnAFailedOperation)
{
    const float inf = std::numeric_limits<float>::infinity();
    Raster lone(8 * 8, 2.0f);
    lone[3 * 8 + 3] = inf;
    for (int kernel : {0, 1}) {
        const Raster out = filterRaster(lone, 8, 8, kernel);
        EXPECT_EQ(out[3 * 8 + 3], inf);
        EXPECT_EQ(out[7 * 8 + 7], gaussianPlain(lone, 8, 8, kernel == 0 ? 1 : 3, kernel == 0 ? 1.0f : 2.0f)[7 * 8 + 7]);
    }
    Raster both = lone;
    both[3 * 8 + 4] = -inf;
    for (int kernel : {0, 1}) EXPECT_THROW(filterRaster(both, 8, 8, kernel), Failure) << kernel;
    EXPECT_NO_THROW(filterRaster(both, 8, 8, 2)) << "the medians only compare";

    const Raster huge(5 * 5, std::numeric_limits<float>::max());
    const Raster plain = gaussianPlain(huge, 5, 5, 1, 1.0f);
    const bool overflows = std::any_of(plain.begin(), plain.end(), [](float v) { return std::isinf(v); });
    if (overflows) EXPECT_THROW(filterRaster(huge, 5, 5, 0), Failure);
    else EXPECT_TRUE(sameBits(filterRaster(huge, 5, 5, 0), plain));
}

// A single tree top is never compared by the sort, so a filtered height that is
// not a number passes; with two tops the sort compares it and the read fails.
TEST(Audit, ReaderFailsOnANotANumberTopOnlyWhenItIsSorted)
{
    testutil::TempDir dir;
    const std::string path = dir.file("maxima.txt");
    CoreData data;
    data.NX = 3;
    data.NY = 1;
    data.OBR1 = {1.0f, 2.0f, 3.0f};
    data.OBR2 = {1.0f, std::numeric_limits<float>::quiet_NaN(), 3.0f};
    FrameFields fields;
    testutil::writeText(path, "h\r\n1\t0\t\r\n");
    OTVIRANIMAXIM(data, fields, path);
    ASSERT_EQ(data.POCETLM, 1);
    EXPECT_TRUE(std::isnan(data.LMLIST[0].FLTH));

    data.POCETLM = 0;
    testutil::writeText(path, "h\r\n2\t0\t\r\n1\t0\t\r\n");
    try {
        OTVIRANIMAXIM(data, fields, path);
        ADD_FAILURE() << "two tops with a NaN height were sorted";
    } catch (const Failure& e) {
        EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
    }
    EXPECT_EQ(data.POCETLM, 0);
}
