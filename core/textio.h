// Text files: the user's decimal separator, number lines, and a line reader
// whose failures name the file, the line number and the line's text.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace forest {

// The decimal separator of LC_NUMERIC ('.' under C or English settings, ','
// under Czech ones); '.' where the settings' separator is longer than one byte
// (the Arabic one of ps_AF). Programs call setlocale(LC_ALL, "") at start.
char decimalSeparator();

// Number lines: surrounding blanks (spaces, TABs) and a trailing CR are
// ignored. Integer: optional sign and digits, fitting in 32 bits. Decimal:
// optional sign, digits, optionally the separator and digits, optionally an
// exponent (e or E, optional sign, digits). Anything else gives nullopt.
std::optional<std::int32_t> parseInteger(std::string_view text);
std::optional<double> parseDecimal(std::string_view text, char separator);
inline std::optional<double> parseDecimal(std::string_view text) { return parseDecimal(text, decimalSeparator()); }

// General format with at most 15 significant digits, no trailing zeros, the
// given decimal separator (as printf's %.15g in the C locale).
std::string formatGeneral(double value, char separator);
inline std::string formatGeneral(double value) { return formatGeneral(value, decimalSeparator()); }
// Fixed format with the given number of decimals (as printf's %.*f in the C locale).
std::string formatFixed(double value, int decimals, char separator);

// Longest line a text file may hold (line end excluded); a longer one fails
// before it is read whole, so a file without line ends is never held in memory.
constexpr std::size_t LINE_LIMIT = 64 * 1024;

// Reads a text file line by line (LF or CR LF line ends). Past the end of the
// file a read yields an empty line, which no number conversion accepts. A
// path that is no regular file (a folder, a device, a FIFO) and a line longer
// than LINE_LIMIT fail with a Failure naming the file (and the line).
class LineReader {
public:
    explicit LineReader(const std::string& path);  // throws Failure when it cannot open

    bool atEnd();
    std::string readText();                    // the whole line, CR removed
    // what: the value's name in the user's language, for a failure.
    std::int32_t readInteger(const std::string& what);
    double readDecimal(const std::string& what);
    // Throws a Failure naming the file, the last line read and its text.
    [[noreturn]] void failAtLastLine(const std::string& what) const;

    const std::string& path() const { return path_; }
    long lineNumber() const { return line_; }

private:
    std::string path_;
    std::ifstream in_;
    long line_ = 0;
    std::string last_;
    bool lastWasPastEnd_ = false;
};

// All lines of a text file (CR removed), for the header memo.
std::vector<std::string> readAllLines(const std::string& path);

}  // namespace forest
