#include "failure.h"

#include "message_text.h"

namespace forest {

Failure Failure::inFile(const std::string& file, const std::string& what)
{
    return Failure(quoteForMessage(file) + ": " + what);
}

Failure Failure::atLine(const std::string& file, long line, const std::string& text, const std::string& what)
{
    return Failure(quoteForMessage(file) + ", line " + std::to_string(line) + " " + quoteForMessage(text) + ": " + what);
}

}  // namespace forest
