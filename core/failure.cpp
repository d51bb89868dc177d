#include "failure.h"

namespace forest {

Failure Failure::inFile(const std::string& file, const std::string& what)
{
    return Failure("\"" + file + "\": " + what);
}

Failure Failure::atLine(const std::string& file, long line, const std::string& text, const std::string& what)
{
    return Failure("\"" + file + "\", line " + std::to_string(line) + " \"" + text + "\": " + what);
}

}  // namespace forest
