// Text quoted in failure messages: one line, short, with nothing a terminal
// or a dialog would act on.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/failure.h"
#include "core/message_text.h"
#include "core/textio.h"
#include "test_support.h"

using namespace forest;

TEST(MessageText, QuotesOneShortEscapedLine)
{
    struct Case {
        std::string text;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"12\t40\tabc", "\"12\\t40\\tabc\""},
        {"Průměr koruny", "\"Průměr koruny\""},                  // valid UTF-8 stays
        {"\x1b[2J\x1b]0;owned\x07", "\"\\x1b[2J\\x1b]0;owned\\x07\""},  // escape sequences
        {"a\r\nb", "\"a\\r\\nb\""},
        {"\xe8\xed\xf8ka", "\"\\xe8\\xed\\xf8ka\""},            // cp1250, not UTF-8
        {"\xc2\x9b" "31m", "\"\\xc2\\x9b31m\""},                // C1 CSI
        {"\xe2\x80\xae" "txt.exe", "\"\\xe2\\x80\\xaetxt.exe\""},  // right-to-left override
        {"\xc0\xaf", "\"\\xc0\\xaf\""},                         // overlong slash
        {"x\x7f", "\"x\\x7f\""},
        {std::string("PNG\0\0\rIHDR", 11), "(not a text file)"},
        {std::string(250, 'a'), "\"" + std::string(QUOTED_TEXT_LIMIT, 'a') + "...\""},
        {std::string(QUOTED_TEXT_LIMIT, 'a'), "\"" + std::string(QUOTED_TEXT_LIMIT, 'a') + "\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quoteForMessage(c.text), c.quoted) << c.text;

    // A cut never splits a character.
    std::string wide;
    for (int i = 0; i < 300; ++i) wide += "ž";
    const std::string quoted = quoteForMessage(wide);
    EXPECT_EQ(quoted.size(), 1 + 2 * QUOTED_TEXT_LIMIT + 3 + 1);
}

TEST(MessageText, SafeMessageIsOneLineAndCut)
{
    EXPECT_EQ(safeMessage("\"a.txt\": bad\n\x1b[0m"), "\"a.txt\": bad\\n\\x1b[0m");
    EXPECT_EQ(safeMessage(std::string(5000, 'x')).size(), MESSAGE_LIMIT + 3);
}

// Whatever a file holds, the message that quotes it stays short: a line of
// megabytes fails at the line limit, a binary file as not a text file.
TEST(LineReaderLimits, LongLinesBinaryFilesAndNonFiles)
{
    testutil::TempDir dir;
    testutil::writeText(dir.file("long.txt"), "1\n" + std::string(3 * LINE_LIMIT, '7'));
    testutil::writeText(dir.file("binary.txt"), std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\n", 17));
    testutil::writeText(dir.file("exact.txt"), std::string(LINE_LIMIT, 'x') + "\r\n");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {dir.file("long.txt"), "line 2 \"777"},
        {dir.file("binary.txt"), "line 3 (not a text file): the line holds NUL bytes"},
        {dir.path().string(), "this is a folder"},
        {dir.file("fifo"), "this is a FIFO"},
        {"/dev/zero", "this is a device"},
    };
    for (const Case& c : cases) {
        try {
            LineReader reader(c.path);
            while (!reader.atEnd()) reader.readText();
            ADD_FAILURE() << c.path << " was read";
        } catch (const Failure& f) {
            EXPECT_NE(std::string(f.what()).find(c.expected), std::string::npos) << f.what();
            EXPECT_LT(std::string(f.what()).size(), 500u) << f.what();
        }
    }
    LineReader exact(dir.file("exact.txt"));
    EXPECT_EQ(exact.readText().size(), LINE_LIMIT);
}
