// The work folder of the command-line tests: a small raster of three cones,
// its maxima file, one good control file per program, earlier results under
// the output names, and a runner for the built programs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "core/raster_io.h"
#include "test_support.h"

namespace forest::clitest {

using testutil::readBytes;
using testutil::TempDir;
using testutil::writeText;

constexpr int NX = 60;
constexpr int NY = 50;
constexpr int TOPS[][2] = {{15, 15}, {42, 30}, {20, 38}};

// Cones of 25 m falling 0.5 m a cell from the tops, so that every step runs
// downhill from each top and a cell that is not a number next to the first top
// is reached by the detection, the flooding and the growing alike.
inline Raster cones()
{
    Raster r(static_cast<std::size_t>(NX * NY), 0.0f);
    for (int y = 0; y < NY; ++y)
        for (int x = 0; x < NX; ++x) {
            float h = 0.0f;
            for (const auto& t : TOPS) {
                const float d = std::hypot(static_cast<float>(x - t[0]), static_cast<float>(y - t[1]));
                h = std::max(h, 25.0f - 0.5f * d);
            }
            r[static_cast<std::size_t>(y * NX + x)] = h;
        }
    return r;
}

constexpr const char* MAXIMA_HEADER = "img x\timg y\treal x\treal y\treal h\tflt h\r\n";

// One good control file per program; the cases change or cut its lines.
const std::map<std::string, std::vector<std::string>> GOOD_CONTROL = {
    {"treespot",
     {"1", "plot.bin", "60", "50", "0.5", "755910.811", "5489798.082", "1",  //
      "0", "2", "0.1", "0.2", "0.3", "kept.txt"}},
    {"crownflood",
     {"1", "plot.bin", "60", "50", "0.5", "755910.811", "5489798.082", "tops.txt", "1",  //
      "0", "2", "0.3", "kept"}},
    {"crowngrow",
     {"1", "plot.bin", "60", "50", "0.5", "0.5", "755910.811", "5489798.082", "tops.txt", "1",  //
      "0", "22", "0.15", "4", "5.5", "3", "4", "1", "1", "1", "3", "9", "kept"}},
};

struct ProgramRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

using Snapshot = std::map<std::string, std::string>;

// Every file under the folder with its bytes.
inline Snapshot snapshot(const std::filesystem::path& folder)
{
    Snapshot files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        files[entry.path().lexically_relative(folder).string()] = entry.is_regular_file() ? readBytes(entry.path().string()) : "<folder>";
    return files;
}

// A work folder with the rasters and maxima files the cases name.
class Workspace : public ::testing::Test {
protected:
    void SetUp() override
    {
        const Raster plot = cones();
        writeRasterFile(work_.file("plot.bin"), plot);
        writeRasterFile(work_.file("short.bin"), Raster(plot.begin(), plot.begin() + 1000));
        Raster withNaN = plot;
        withNaN[static_cast<std::size_t>(15 * NX + 17)] = std::numeric_limits<float>::quiet_NaN();
        writeRasterFile(work_.file("nan.bin"), withNaN);
        const float inf = std::numeric_limits<float>::infinity();
        writeRasterFile(work_.file("inf.bin"), Raster(plot.size(), inf));
        Raster bothSigns(plot.size(), inf);
        for (std::size_t i = 0; i < bothSigns.size(); i += 2) bothSigns[i] = -inf;
        writeRasterFile(work_.file("bothinf.bin"), bothSigns);

        std::string tops = MAXIMA_HEADER;
        for (const auto& t : TOPS) tops += std::to_string(t[0]) + "\t" + std::to_string(t[1]) + "\t0\r\n";
        writeText(work_.file("tops.txt"), tops);
        writeText(work_.file("outside.txt"), std::string(MAXIMA_HEADER) + "15\t15\t0\r\n60\t30\t0\r\n");
        std::string many = MAXIMA_HEADER;
        for (int i = 0; i < 10001; ++i) many += "15\t15\t0\r\n";
        writeText(work_.file("many.txt"), many);

        std::filesystem::create_directory(work_.file("afolder"));
        ASSERT_EQ(::mkfifo(work_.file("fifo").c_str(), 0600), 0);
        writeText(work_.file("binary.txt"), std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\t\n", 18));
        writeText(work_.file("escape.txt"), std::string(MAXIMA_HEADER) + "\x1b[2J\x1b[31m12\t40\x07\r\n");
        writeText(work_.file("long.txt"), std::string(MAXIMA_HEADER) + std::string(3 * 64 * 1024, '1'));

        // Results of an earlier run under the output names.
        for (const char* name : {"kept.txt", "kept.dat", "kept.hdr"}) writeText(work_.file(name), "earlier result\r\n");
    }

    void writeControl(const std::vector<std::string>& lines)
    {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        writeText(work_.file("control.txt"), text);
    }

    // The program in the work folder with the given settings variables.
    ProgramRun run(const std::string& program, const std::string& environment, const std::string& more = "",
                   const std::string& control = "control.txt")
    {
        // A run that waits on a FIFO would hang the suite; timeout makes it a failure.
        const std::string command = "cd '" + work_.path().string() + "' && " + environment + " timeout 60 '" + FOREST_BIN_DIR + "/" +
                                    program + "' --batch '" + control + "' " + more + " >'" + logs_.file("out") + "' 2>'" +
                                    logs_.file("err") + "'";
        const int status = std::system(command.c_str());
        ProgramRun r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = readBytes(logs_.file("out"));
        r.err = readBytes(logs_.file("err"));
        return r;
    }

    TempDir work_;
    TempDir logs_;
};

}  // namespace forest::clitest
