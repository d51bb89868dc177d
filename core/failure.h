// The one exception type of the system. Its message names the file and, for
// text files, the line number and the line's text. File names and line texts
// are quoted through quoteForMessage (core/message_text.h): one line, cut,
// escaped.
#pragma once

#include <stdexcept>
#include <string>

namespace forest {

class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message) : std::runtime_error(message) {}

    // "<file>: <what>"
    static Failure inFile(const std::string& file, const std::string& what);
    // "<file>, line <n> "<text>": <what>"
    static Failure atLine(const std::string& file, long line, const std::string& text, const std::string& what);
};

// A failure that the raster's own values cause, whatever the parameters (infinite
// heights, say): a batch names the line of the raster's file for it.
class RasterValueFailure : public Failure {
public:
    using Failure::Failure;
};

}  // namespace forest
