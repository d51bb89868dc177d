// Text from files and paths, made safe to show in a failure message: on a
// terminal (stderr) and in the windows' error dialogs alike. Every message
// that quotes what a user's file holds goes through these, so that no file can
// flood the screen, break a message over lines or send escape sequences to the
// terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace forest {

// Characters of file text a message quotes at most; longer text is cut and
// ends in "...".
constexpr std::size_t QUOTED_TEXT_LIMIT = 200;
// Characters of a whole message shown at most.
constexpr std::size_t MESSAGE_LIMIT = 1000;

// True when the text holds a NUL byte: a line of a binary file (a picture, a
// raster, a device full of zeros), not of a text file.
bool looksBinary(std::string_view text);

// One line of file text for a message, in double quotes: control characters
// (TAB, CR, LF, ESC, DEL, the C1 range), and bytes that are not valid UTF-8
// are written as \t, \r, \n or \xNN; the text is cut after QUOTED_TEXT_LIMIT
// characters. A binary line reads as: not a text file.
std::string quoteForMessage(std::string_view text);

// A whole message for stderr or an error dialog: escaped as quoteForMessage
// escapes (so it is one line) and cut after MESSAGE_LIMIT characters. Its
// own quoting is left alone.
std::string safeMessage(std::string_view message);

}  // namespace forest
