// The crowngrow batch driven through its real code by a fuzzed control file, on
// tiny rasters in the working folder.
#include <cstdint>
#include <memory>

#include "core/failure.h"
#include "frame/host.h"
#include "crowngrow/app.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = forest::fuzz::writeTinyInputs();
    (void)ready;
    const std::string control = forest::fuzz::writeInput("control.txt", data, size);
    forest::HeadlessHost host;
    auto app = std::make_unique<forest::crowngrow::CrowngrowApp>(host);
    try {
        app->runBatch(control);
    } catch (const forest::Failure&) {
        // A clear failure is the expected answer to a malformed control file.
    }
    return 0;
}
