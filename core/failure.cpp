/*
 * Both factories translate the message pattern first and fill in the values afterwards, so the
 * lookup key stays constant.
 */
#include "core/failure.h"

#include "core/message_text.h"
#include "core/messages.h"

namespace forest {

Failure Failure::inFile(const std::string& file, const std::string& what)
{
    return Failure(format(translate("forest", "%1: %2"), {quoteForMessage(file), what}));
}

Failure Failure::atLine(const std::string& file, long line, const std::string& text, const std::string& what)
{
    // `what` goes in unquoted, unlike the file name and line text.
    return Failure(format(translate("forest", "%1, line %2 %3: %4"),
                          {quoteForMessage(file), std::to_string(line), quoteForMessage(text), what}));
}

}  // namespace forest
