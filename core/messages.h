// The user's language for the programs' own messages, without Qt in the core.
//
// Messages are written in English with %1, %2, ... for their variable parts and
// passed through translate("forest", "..."), which Qt's translation tools
// collect like Qt's own calls (frame/qt/translations/forest_cs.ts). The window
// and the command line install Qt's translation for the user's locale at
// start (frame/qt/translations.h); without it the English text stands.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace forest {

using Translation = std::string (*)(const char* context, const char* text);

// nullptr: English.
void setTranslation(Translation translation);
std::string translate(const char* context, const char* text);

// The text with %1 .. %9 replaced by the values in order, as QString::arg.
std::string format(std::string_view text, std::initializer_list<std::string_view> values);

}  // namespace forest
