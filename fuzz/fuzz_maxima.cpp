// The maxima text file reader on a small raster.
#include <cstdint>

#include "core/failure.h"
#include "frame/maxima.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = forest::fuzz::writeInput("maxima.txt", data, 0);
    forest::fuzz::writeInput("maxima.txt", data, size);
    forest::CoreData d;
    d.NX = 16;
    d.NY = 12;
    d.OBR1.resize(16 * 12);
    d.OBR2.resize(16 * 12);
    for (int i = 0; i < 16 * 12; ++i) {
        d.OBR1[static_cast<std::size_t>(i)] = static_cast<float>(i % 7);
        d.OBR2[static_cast<std::size_t>(i)] = static_cast<float>((i * 5) % 11);
    }
    d.POCETLM = 1;
    d.LMLIST[0].X = 3;
    forest::FrameFields fields;
    fields.Image1.setSize(8, 8);
    try {
        forest::OTVIRANIMAXIM(d, fields, path);
    } catch (const forest::Failure&) {
        if (d.POCETLM != 1 || d.LMLIST[0].X != 3) forest::fuzz::broken("a failed read changed the list");
        return 0;
    }
    if (d.POCETLM < 0 || d.POCETLM > forest::MAXIMA_CAPACITY) forest::fuzz::broken("list count out of range");
    for (int i = 1; i < d.POCETLM; ++i)
        if (d.LMLIST[static_cast<std::size_t>(i)].FLTH > d.LMLIST[static_cast<std::size_t>(i - 1)].FLTH) forest::fuzz::broken("list not sorted");
    return 0;
}
