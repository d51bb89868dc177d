// A share of a GDAL progress callback: a step of a longer run reports its own
// fraction, the callback sees the run's; a callback that says stop cancels.
#pragma once

#include <gdal.h>

#include "core/failure.h"

namespace forest::crownmap {

class Stage {
public:
    Stage(GDALProgressFunc f, void* data, double from, double to) : f_(f), data_(data), from_(from), to_(to) {}
    void operator()(double fraction, const char* what) const
    {
        if (f_ && !f_(from_ + (to_ - from_) * fraction, what, data_)) throw Failure("cancelled");
    }

private:
    GDALProgressFunc f_;
    void* data_;
    double from_, to_;
};

}  // namespace forest::crownmap
