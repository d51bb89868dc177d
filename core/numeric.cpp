#include "core/numeric.h"
#include "core/messages.h"

namespace forest {

void failNotANumber(const char* where)
{
    throw Failure(format(translate("forest", "invalid floating-point operation in %1: a value is not a number"), {where}));
}

void failDivisionByZero(const char* where)
{
    throw Failure(format(translate("forest", "division by zero in %1"), {where}));
}

void failOverflow(const char* where)
{
    throw Failure(format(translate("forest", "floating-point overflow in %1"), {where}));
}

}  // namespace forest
