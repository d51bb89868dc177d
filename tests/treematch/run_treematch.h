// The command line of treematch, called in the test process.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "treematch/command_line.h"

namespace forest::match::testing {

inline int run(const std::vector<std::string>& arguments, std::string& out, std::string& err)
{
    std::ostringstream o, e;
    const int status = runTreematch(arguments, o, e);
    out = o.str();
    err = e.str();
    return status;
}

}  // namespace forest::match::testing
