// The number-line parser under both decimal separators.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "core/textio.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto integer = forest::parseInteger(text);
    for (const char separator : {'.', ','}) {
        const auto decimal = forest::parseDecimal(text, separator);
        // Every integer line is also a decimal line of the same value.
        if (integer && (!decimal || *decimal != static_cast<double>(*integer))) forest::fuzz::broken("integer is no decimal");
        if (decimal && !std::isfinite(*decimal)) forest::fuzz::broken("decimal not finite");
        if (decimal) {
            const auto again = forest::parseDecimal(forest::formatGeneral(*decimal, separator), separator);
            if (!again) forest::fuzz::broken("formatted decimal does not read back");
        }
    }
    return 0;
}
