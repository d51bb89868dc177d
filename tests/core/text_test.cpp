/*
 * Pins how numbers travel between text, fields and files: parsing and formatting under different
 * decimal separators, reading numbers line by line, and form fields that hold values within a
 * range. Calls without an explicit separator use the one of the current locale, which some tests
 * replace for their own duration. Text that is not wholly a number gives an empty optional from
 * the parsers, while LineReader turns it into a Failure that says where it was found.
 */
#include <gtest/gtest.h>

#include "core/failure.h"
#include "frame/fields.h"
#include "core/messages.h"
#include "core/textio.h"
#include "test_support.h"

using namespace forest;

// One text with the result expected from both parsers; std::nullopt means the text is refused. The
// separator matters to the decimal parser only.
struct NumberCase {
    const char* text;
    char separator;
    std::optional<double> decimal;
    std::optional<std::int32_t> integer;
};

TEST(NumberLines, ParseBothSeparators)
{
    // Blanks and a CR around the number are ignored, but a point or comma needs digits on both
    // sides. An exponent rules out an integer even when the value is whole, as in 1.5e3.
    // 2147483648 is one above the 32-bit range and 1e999 is beyond a double; both are refused, not
    // clamped.
    const std::vector<NumberCase> cases = {
        {"42", '.', 42.0, 42},
        {"  -7 \r", '.', -7.0, -7},
        {"+3", '.', 3.0, 3},
        {"0.4", '.', 0.4, std::nullopt},
        {"0,4", ',', 0.4, std::nullopt},
        {"0.4", ',', std::nullopt, std::nullopt},   // a point under a comma locale
        {"0,4", '.', std::nullopt, std::nullopt},
        {"1.5e3", '.', 1500.0, std::nullopt},
        {"-2,5E-1", ',', -0.25, std::nullopt},
        {"", '.', std::nullopt, std::nullopt},
        {"   ", '.', std::nullopt, std::nullopt},
        {"1 000", ',', std::nullopt, std::nullopt},  // thousands separator
        {"12a", '.', std::nullopt, std::nullopt},
        {".5", '.', std::nullopt, std::nullopt},
        {"5.", '.', std::nullopt, std::nullopt},
        {"2147483647", '.', 2147483647.0, 2147483647},
        {"-2147483648", '.', -2147483648.0, -2147483647 - 1},
        {"2147483648", '.', 2147483648.0, std::nullopt},
        {"1e999", '.', std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" with '" + c.separator + "'");
        EXPECT_EQ(parseDecimal(c.text, c.separator), c.decimal);
        EXPECT_EQ(parseInteger(c.text), c.integer);
    }
}

TEST(NumberLines, CzechSettingsUseTheComma)
{
    testutil::CzechLocale czech;
    // A machine without the means to build the locale skips the test instead of failing it.
    if (!czech.available()) GTEST_SKIP() << "the Czech locale cannot be built here";
    EXPECT_EQ(decimalSeparator(), ',');
    EXPECT_EQ(parseDecimal("0,4"), 0.4);
    EXPECT_EQ(parseDecimal("0.4"), std::nullopt);
    EXPECT_EQ(formatGeneral(755910.811), "755910,811");
    // The members are minimum, maximum, step, decimals and value.
    DecimalField f{0.0, 50.0, 0.5, 1, 2.75};
    EXPECT_EQ(f.shown(), "2,8");
}

TEST(NumberLines, SeparatorOfMoreThanOneByteGivesThePoint)
{
    // Pashto settings write decimals with the Arabic decimal separator, two bytes in UTF-8.
    testutil::TestLocale pashto("ps_AF");
    if (!pashto.available()) GTEST_SKIP() << "the Pashto locale cannot be built here";
    // A separator is held in a single char, which cannot take a two-byte character, so the point
    // is used for both parsing and formatting.
    EXPECT_EQ(decimalSeparator(), '.');
    EXPECT_EQ(parseDecimal("0.4"), 0.4);
    EXPECT_EQ(parseDecimal("-2.5E-1"), -0.25);
    EXPECT_EQ(formatGeneral(755910.811), "755910.811");
    // -0.125 is exact in binary and lies midway between -0.12 and -0.13; the tie goes to the even
    // digit. The 2.75 below is a tie too, and becomes 2.8 by the same rule.
    EXPECT_EQ(formatFixed(-0.125, 2, '.'), "-0.12");
    DecimalField f{0.0, 50.0, 0.5, 1, 2.75};
    EXPECT_EQ(f.shown(), "2.8");
}

TEST(NumberLines, GeneralFormat)
{
    EXPECT_EQ(formatGeneral(755910.811, '.'), "755910.811");
    EXPECT_EQ(formatGeneral(0.0, '.'), "0");
    // The float nearest to 12.3 is widened first, and 15 significant digits are enough to show its
    // error.
    EXPECT_EQ(formatGeneral(static_cast<double>(12.3f), '.'), "12.3000001907349");
    // The same 15 digits hide the rounding error that the subtraction leaves in the last bits.
    EXPECT_EQ(formatGeneral(5489798.082 - 8.2, '.'), "5489789.882");
}

TEST(LineReader, FailuresNameFileLineAndText)
{
    testutil::TempDir dir;
    const std::string path = dir.file("control.txt");
    testutil::writeText(path, "3\r\nabc\r\n");
    LineReader reader(path);
    EXPECT_EQ(reader.readInteger("count"), 3);
    try {
        reader.readInteger("count");
        FAIL() << "no failure";
    } catch (const Failure& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find(path), std::string::npos) << m;
        EXPECT_NE(m.find("line 2"), std::string::npos) << m;
        EXPECT_NE(m.find("\"abc\""), std::string::npos) << m;
    }
    // Past the end a line reads as empty, which is no number.
    EXPECT_EQ(reader.readText(), "");
    EXPECT_THROW(reader.readDecimal("size"), Failure);
    EXPECT_THROW(LineReader(dir.file("missing.txt")), Failure);
}

TEST(LineReader, ByteOrderMarkAtTheStartIsNoPartOfTheFirstLine)
{
    testutil::TempDir dir;
    const std::string path = dir.file("control.txt");
    // The literals are split because a hex escape takes in the hex digits that follow it: "\xBF3"
    // would be read as one escape.
    testutil::writeText(path, "\xEF\xBB\xBF" "3\r\n\xEF\xBB\xBF" "4\r\n");
    LineReader reader(path);
    EXPECT_EQ(reader.readInteger("count"), 3);
    // A mark further down is ordinary text and stays in the line.
    EXPECT_EQ(reader.readText(), "\xEF\xBB\xBF" "4");  // only the file's start
}

TEST(Fields, SetFromCodeIsHeldToTheRangeAndKeptExactly)
{
    IntField x{0, 10000, 400};
    x.set(10001);
    EXPECT_EQ(x.get(), 10000);
    x.set(-5);
    EXPECT_EQ(x.get(), 0);
    DecimalField h{0.1, 50.0, 0.5, 1, 6.0};
    h.set(2.75);
    // The value keeps both decimals although only one is shown, so reading a field back does not
    // lose precision.
    EXPECT_EQ(h.get(), 2.75);
    EXPECT_EQ(h.shown(), "2.8");
    // 0.0 lies below the minimum of 0.1 and is raised to it.
    h.set(0.0);
    EXPECT_EQ(h.get(), 0.1);
}

TEST(Messages, FormatFillsNumberedPlacesAndLeavesOthers)
{
    // With two arguments %3 has nothing to fill it and stays as written, as does the % with no
    // digit after it.
    EXPECT_EQ(format("%1 of %2, again %1; %3 and 100%", {"a", "b"}), "a of b, again a; %3 and 100%");
    // Without an installed translation a message stays English.
    EXPECT_EQ(translate("forest", "write error"), "write error");
}
