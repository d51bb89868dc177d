// Floating-point conventions: half-to-even rounding and the checks that stand
// for the platform's traps (a NaN in an ordered comparison, division by zero,
// overflow). A failed check throws forest::Failure with a clear message.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "core/failure.h"

namespace forest {

[[noreturn]] void failNotANumber(const char* where);
[[noreturn]] void failDivisionByZero(const char* where);
[[noreturn]] void failOverflow(const char* where);

// Nearest integer, halves to the even one (std::nearbyint in the default
// rounding mode). Fails when the value is not a number or does not fit.
inline std::int64_t roundHalfEven(double v, const char* where = "rounding")
{
    if (std::isnan(v)) failNotANumber(where);
    const double r = std::nearbyint(v);
    if (!(r > -9.2e18 && r < 9.2e18)) failOverflow(where);
    return static_cast<std::int64_t>(r);
}

// A value that is about to take part in an ordered comparison.
inline float checked(float v, const char* where)
{
    if (std::isnan(v)) failNotANumber(where);
    return v;
}
inline double checked(double v, const char* where)
{
    if (std::isnan(v)) failNotANumber(where);
    return v;
}

// The result of an arithmetic step that must stay finite.
inline float finite(float v, const char* where)
{
    if (std::isinf(v)) failOverflow(where);
    return v;
}
inline double finite(double v, const char* where)
{
    if (std::isinf(v)) failOverflow(where);
    return v;
}

inline double checkedDivide(double a, double b, const char* where)
{
    if (b == 0.0) failDivisionByZero(where);
    return finite(a / b, where);
}
inline float checkedDivide(float a, float b, const char* where)
{
    if (b == 0.0f) failDivisionByZero(where);
    return finite(a / b, where);
}

}  // namespace forest
