#include "core/message_text.h"

#include "core/messages.h"

#include <cstdint>
#include <cstdio>

namespace forest {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// not one (overlong forms, surrogates and code points above U+10FFFF count
// as invalid). code receives the code point.
std::size_t utf8Sequence(std::string_view s, std::size_t i, std::uint32_t& code)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        code = b0;
        return 1;
    }
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        code = b0 & 0x1F;
        minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        code = b0 & 0x0F;
        minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        code = b0 & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// Code points that move the cursor, end a line or reorder text on a terminal
// or in a dialog: C0 and C1 controls, DEL, the line and paragraph separators
// and the bidirectional overrides and isolates.
bool isControl(std::uint32_t code)
{
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

void appendHexByte(std::string& out, unsigned char b)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02x", b);
    out += buffer;
}

// Escapes s into out, at most `limit` characters (an escape counts as one);
// "..." marks a cut.
void appendEscaped(std::string& out, std::string_view s, std::size_t limit)
{
    std::size_t characters = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        if (characters == limit) {
            out += "...";
            return;
        }
        std::uint32_t code = 0;
        const std::size_t length = utf8Sequence(s, i, code);
        if (length == 0) {
            appendHexByte(out, static_cast<unsigned char>(s[i]));
            i += 1;
        } else if (isControl(code)) {
            if (code == '\t') {
                out += "\\t";
            } else if (code == '\r') {
                out += "\\r";
            } else if (code == '\n') {
                out += "\\n";
            } else {
                for (std::size_t k = 0; k < length; ++k) appendHexByte(out, static_cast<unsigned char>(s[i + k]));
            }
            i += length;
        } else {
            out.append(s.substr(i, length));
            i += length;
        }
        ++characters;
    }
}

}  // namespace

bool looksBinary(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string quoteForMessage(std::string_view text)
{
    if (looksBinary(text)) return translate("forest", "(not a text file)");
    std::string out = "\"";
    appendEscaped(out, text, QUOTED_TEXT_LIMIT);
    out += '"';
    return out;
}

std::string safeMessage(std::string_view message)
{
    std::string out;
    appendEscaped(out, message, MESSAGE_LIMIT);
    return out;
}

}  // namespace forest
