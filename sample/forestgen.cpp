// forestgen: writes the sample forest (raster, header text, true trees).
//   forestgen BASE [--seed N] [--size NX NY] [--pixel METRES]
//             [--growth M] [--cut SHARE] [--ingrowth N] [--shift EAST NORTH]
// The last four make a later date of the same forest (the same seed), its
// georeference moved by the shift.
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/standard_output.h"
#include "core/textio.h"
#include "sample/sample_forest.h"

namespace {

int runForestgen(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    forest::sample::ForestOptions options;
    std::string base;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&](const char* what) {
            if (i + 1 >= argc) throw std::runtime_error(std::string(what) + " needs a value");
            return std::string(argv[++i]);
        };
        try {
            if (arg == "--seed") {
                options.seed = static_cast<std::uint32_t>(std::stoul(number("--seed")));
            } else if (arg == "--size") {
                options.nx = std::stoi(number("--size"));
                options.ny = std::stoi(number("--size"));
            } else if (arg == "--pixel") {
                options.pixelSize = std::stod(number("--pixel"));
            } else if (arg == "--growth") {
                options.growth = std::stod(number("--growth"));
            } else if (arg == "--cut") {
                options.cutShare = std::stod(number("--cut"));
            } else if (arg == "--ingrowth") {
                options.ingrowth = std::stoi(number("--ingrowth"));
            } else if (arg == "--shift") {
                options.cornerEasting += std::stod(number("--shift"));
                options.cornerNorthing += std::stod(number("--shift"));
            } else if (arg == "--help" || arg == "-h" || !base.empty()) {
                std::cout << "Usage: forestgen BASE [--seed N] [--size NX NY] [--pixel METRES]\n"
                             "                 [--growth M] [--cut SHARE] [--ingrowth N] [--shift EAST NORTH]\n"
                             "Writes BASE.bin, BASE.hdr and BASE_trees.txt; with the last four a later date of the\n"
                             "same forest, and BASE_cut.txt and BASE_added.txt.\n";
                return arg == "--help" || arg == "-h" ? 0 : 1;
            } else {
                base = arg;
            }
        } catch (const std::exception& e) {
            std::cerr << "forestgen: " << e.what() << "\n";
            return 1;
        }
    }
    if (base.empty() || options.nx <= 0 || options.ny <= 0 || options.nx > 10000 || options.ny > 10000 ||
        !(options.pixelSize > 0) || !(options.cutShare >= 0.0 && options.cutShare <= 1.0) || options.ingrowth < 0 ||
        !std::isfinite(options.growth) || !std::isfinite(options.cornerEasting) || !std::isfinite(options.cornerNorthing)) {
        std::cerr << "Usage: forestgen BASE [--seed N] [--size NX NY] [--pixel METRES] [--growth M] [--cut SHARE] "
                     "[--ingrowth N] [--shift EAST NORTH]\n";
        return 1;
    }
    try {
        const auto forest = forest::sample::generateForest(options);
        forest::sample::writeForest(forest, base);
        std::cout << forest.trees.size() << " trees, " << options.nx << " x " << options.ny << " cells of "
                  << options.pixelSize << " m -> " << base << ".bin\n";
    } catch (const std::exception& e) {
        std::cerr << "forestgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return forest::finishStandardOutput("forestgen", runForestgen(argc, argv));
}
