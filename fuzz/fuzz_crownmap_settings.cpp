// crownmap's --settings reader (a tune.json or a run.json): a file it accepts
// gives options in the command line's ranges that read back as written; any
// other file is a Failure naming it, in a message of readable length.
#include <cstdint>
#include <string>

#include "core/failure.h"
#include "crownmap/tune/tune.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = forest::fuzz::writeInput("settings.json", data, size);
    forest::crownmap::Options options;
    try {
        options = forest::crownmap::detectionSettingsFromFile(path);
    } catch (const forest::Failure& e) {
        if (std::string(e.what()).size() > 1000) forest::fuzz::broken("a message beyond a readable length");
        return 0;
    }
    try {
        if (forest::crownmap::toJson(forest::crownmap::optionsFromJson(forest::crownmap::toJson(options))) !=
            forest::crownmap::toJson(options))
            forest::fuzz::broken("settings that do not read back as written");
    } catch (const forest::Failure&) {
        forest::fuzz::broken("settings accepted out of the options' ranges");
    }
    return 0;
}
