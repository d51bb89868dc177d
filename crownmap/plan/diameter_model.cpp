#include "crownmap/plan/diameter_model.h"

#include <cmath>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "core/failure.h"

namespace forest::crownmap {

namespace {

std::string textOf(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace

void checkDbhModel(const DbhModel& m)
{
    if (!std::isfinite(m.a) || !(m.a > 0.0))
        throw Failure("the diameter model's A is " + textOf(m.a) + ", not a finite number above 0");
    if (!std::isfinite(m.b) || !(m.b >= 0.0))
        throw Failure("the diameter model's B is " + textOf(m.b) + ", not a finite number from 0 up");
}

DbhModel parseDbhModel(const std::string& text)
{
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos)
        throw Failure("takes two numbers A,B with decimal points (0.5,0.7), not " + text);
    DbhModel m;
    const std::string a = text.substr(0, comma), b = text.substr(comma + 1);
    if (!CLI::detail::lexical_cast(a, m.a) || !CLI::detail::lexical_cast(b, m.b))
        throw Failure("takes two numbers A,B with decimal points (0.5,0.7), not " + text);
    checkDbhModel(m);
    return m;
}

}  // namespace forest::crownmap
