#include "core/textio.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/failure.h"
#include "core/input_file.h"
#include "core/message_text.h"
#include "core/messages.h"

namespace forest {

char decimalSeparator()
{
    const lconv* conv = std::localeconv();
    if (conv && conv->decimal_point && conv->decimal_point[0] != '\0' && conv->decimal_point[1] == '\0')
        return conv->decimal_point[0];
    return '.';
}

namespace {

std::string_view trimmed(std::string_view s)
{
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes one or more digits from s at pos; false when there is none.
bool digits(std::string_view s, std::size_t& pos)
{
    const std::size_t start = pos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
    return pos > start;
}

}  // namespace

std::optional<std::int32_t> parseInteger(std::string_view text)
{
    const std::string_view s = trimmed(text);
    std::size_t pos = 0;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    if (!digits(s, pos) || pos != s.size()) return std::nullopt;
    const bool negative = s[0] == '-';
    std::int64_t value = 0;
    for (std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0; i < s.size(); ++i) {
        value = value * 10 + (s[i] - '0');
        if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<double> parseDecimal(std::string_view text, char separator)
{
    const std::string_view s = trimmed(text);
    std::size_t pos = 0;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    if (!digits(s, pos)) return std::nullopt;
    std::string plain(s.substr(0, pos));
    if (pos < s.size() && s[pos] == separator) {
        ++pos;
        const std::size_t start = pos;
        if (!digits(s, pos)) return std::nullopt;
        plain += '.';
        plain += s.substr(start, pos - start);
    }
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        const std::size_t start = pos++;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
        if (!digits(s, pos)) return std::nullopt;
        plain += s.substr(start, pos - start);
    }
    if (pos != s.size()) return std::nullopt;
    // from_chars reads the point whatever the settings (strtod would want their separator, which
    // may be more than one byte long).
    const std::size_t start = plain[0] == '+' ? 1 : 0;  // from_chars takes no plus sign
    double value = 0.0;
    const auto [end, error] = std::from_chars(plain.data() + start, plain.data() + plain.size(), value);
    if (error != std::errc() || end != plain.data() + plain.size()) return std::nullopt;
    return value;
}

namespace {

// to_chars writes the point whatever the settings; the given separator replaces it.
std::string withSeparator(double value, std::chars_format form, int precision, char separator)
{
    char buffer[400];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, form, precision);
    std::string text(buffer, error == std::errc() ? end : buffer);
    for (char& c : text)
        if (c == '.') c = separator;
    return text;
}

}  // namespace

std::string formatGeneral(double value, char separator)
{
    return withSeparator(value, std::chars_format::general, 15, separator);
}

std::string formatFixed(double value, int decimals, char separator)
{
    return withSeparator(value, std::chars_format::fixed, decimals, separator);
}

LineReader::LineReader(const std::string& path) : path_(path)
{
    requireRegularFile(path);
    in_.open(path, std::ios::binary);
    if (!in_) throw Failure::inFile(path, format(translate("forest", "cannot open the file (%1)"), {std::strerror(errno)}));
}

bool LineReader::atEnd()
{
    return in_.peek() == std::char_traits<char>::eof();
}

std::string LineReader::readText()
{
    ++line_;
    last_.clear();
    lastWasPastEnd_ = false;
    // std::getline would grow the line without limit.
    std::streambuf* buffer = in_.rdbuf();
    bool ended = false;
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) break;
        if (c == '\n') {
            ended = true;
            break;
        }
        if (last_.size() >= LINE_LIMIT && (c != '\r' || last_.size() > LINE_LIMIT)) {  // room for a CR
            last_.resize(4 * QUOTED_TEXT_LIMIT + 4);  // enough for the quote, which is cut
            throw Failure::atLine(path_, line_, last_,
                                  format(translate("forest", "the line is longer than %1 KiB; this does not look "
                                                             "like a text file of this kind"),
                                         {std::to_string(LINE_LIMIT / 1024)}));
        }
        last_.push_back(static_cast<char>(c));
    }
    if (!ended) {
        in_.setstate(std::ios::eofbit);
        lastWasPastEnd_ = last_.empty();
    }
    if (looksBinary(last_)) {
        throw Failure::atLine(path_, line_, last_,
                              translate("forest", "the line holds NUL bytes: a binary file was named where a "
                                                  "text file is expected"));
    }
    if (!last_.empty() && last_.back() == '\r') last_.pop_back();
    // Editors on Windows start a UTF-8 file with a byte order mark, which is no part of the text.
    if (line_ == 1 && last_.compare(0, 3, "\xEF\xBB\xBF") == 0) last_.erase(0, 3);
    return last_;
}

std::int32_t LineReader::readInteger(const std::string& what)
{
    const std::string text = readText();
    const auto value = parseInteger(text);
    if (!value) failAtLastLine(format(translate("forest", "expected an integer (%1)"), {what}));
    return *value;
}

double LineReader::readDecimal(const std::string& what)
{
    const std::string text = readText();
    const auto value = parseDecimal(text);
    if (!value) {
        failAtLastLine(format(translate("forest", "expected a decimal number with the separator '%1' (%2)"),
                              {std::string(1, decimalSeparator()), what}));
    }
    return *value;
}

void LineReader::failAtLastLine(const std::string& what) const
{
    if (lastWasPastEnd_) throw Failure::atLine(path_, line_, last_, format(translate("forest", "the file ends here; %1"), {what}));
    throw Failure::atLine(path_, line_, last_, what);
}

std::vector<std::string> readAllLines(const std::string& path)
{
    LineReader reader(path);
    std::vector<std::string> lines;
    while (!reader.atEnd()) lines.push_back(reader.readText());
    return lines;
}

}  // namespace forest
