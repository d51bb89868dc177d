// treematch's tree files: the text lists, and GIS files read through OGR (CSV,
// GeoJSON), as reference trees or detected tops; the first byte chooses the
// kind. A list it accepts holds only values within its limit.
#include <cmath>
#include <cstdint>

#include "core/failure.h"
#include "fuzz_support.h"
#include "core/tree_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    static const char* const NAMES[] = {"trees.txt", "trees.csv", "trees.geojson"};
    const std::string path = forest::fuzz::writeInput(NAMES[data[0] % 3], data + 1, size - 1);
    const auto role = (data[0] / 3) % 2 == 0 ? forest::match::TreeRole::Reference : forest::match::TreeRole::Detected;
    try {
        for (const forest::match::Tree& t : forest::match::readTreeFile(path, role).trees)
            for (const double v : {t.x, t.y, t.height})
                if (!(std::fabs(v) <= forest::match::VALUE_LIMIT)) forest::fuzz::broken("a value beyond the limit accepted");
    } catch (const forest::Failure&) {
        // A clear refusal is the answer to a malformed file.
    }
    return 0;
}
