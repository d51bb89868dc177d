#include "frame/fields.h"

#include "core/textio.h"

namespace forest {

std::string DecimalField::shown() const
{
    return formatFixed(value, decimals, decimalSeparator());
}

}  // namespace forest
