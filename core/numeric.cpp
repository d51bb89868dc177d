#include "numeric.h"

namespace forest {

void failNotANumber(const char* where)
{
    throw Failure(std::string("invalid floating-point operation in ") + where + ": a value is not a number");
}

void failDivisionByZero(const char* where)
{
    throw Failure(std::string("division by zero in ") + where);
}

void failOverflow(const char* where)
{
    throw Failure(std::string("floating-point overflow in ") + where);
}

}  // namespace forest
