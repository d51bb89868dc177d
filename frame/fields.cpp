#include "frame/fields.h"

#include <cstdio>

#include "core/textio.h"

namespace forest {

std::string DecimalField::shown() const
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string text(buffer);
    const char point = decimalSeparator();
    for (char& c : text)
        if (c == '.' || c == ',') c = point;
    return text;
}

}  // namespace forest
