// Bad input given to the three programs' command lines, as a long unattended
// batch script meets it: every case must end with exit code 1, a message that
// names the file (and for a text file the line), no "Hotovo!", and the folder
// exactly as it was, so that results already on disk are never half replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <vector>

#include "workspace.h"

namespace forest {
namespace {

using namespace clitest;

struct BadInput {
    std::string program;
    std::string what;
    std::map<int, std::string> replaced;  // control line (from 1) -> its text
    int lines = -1;                       // the control file keeps only its first lines; -1: all
    std::vector<std::string> expected;    // parts of the message on stderr
    bool czech = false;                   // run under Czech settings (decimal comma)
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.program << ": " << c.what; }

const std::vector<BadInput> BAD_INPUTS = {
    {"treespot", "empty control file", {}, 0, {"control.txt\", line 1 \"\": the file ends here"}},
    {"treespot", "count with letters", {{1, "two"}}, -1, {"control.txt\", line 1 \"two\"", "integer"}},
    {"treespot", "point under comma locale", {}, -1, {"control.txt\", řádek 5 \"0.5\"", "oddělovačem ','"}, true},
    {"treespot", "ends before the output name", {}, 13, {"control.txt\", line 14 \"\": the file ends here"}},
    {"treespot", "missing raster", {{2, "missing.bin"}}, -1, {"control.txt\", line 2 \"missing.bin\"", "\"missing.bin\": cannot open"}},
    {"treespot", "short raster", {{2, "short.bin"}}, -1, {"control.txt\", line 2 \"short.bin\"", "\"short.bin\": the raster file holds 1000 cells"}},
    {"treespot", "no output folder", {{14, "nodir/kept.txt"}}, -1, {"control.txt\", line 14", "\"nodir/kept.txt\": cannot create"}},
    {"treespot", "kernel 7", {{9, "7"}}, -1, {"control.txt\", line 9 \"7\"", "kernel"}},
    {"treespot", "raster with NaN", {{2, "nan.bin"}}, -1, {"control.txt\", line 10 \"2\"", "not a number"}},
    // Infinite heights are the raster's fault, whatever the parameters.
    {"treespot", "raster of +inf", {{2, "inf.bin"}}, -1, {"control.txt\", line 2 \"inf.bin\"", "infinite heights (+inf"}},

    {"crownflood", "empty control file", {}, 0, {"control.txt\", line 1 \"\": the file ends here"}},
    {"crownflood", "count with letters", {{1, "two"}}, -1, {"control.txt\", line 1 \"two\"", "integer"}},
    {"crownflood", "point under comma locale", {}, -1, {"control.txt\", řádek 12 \"0.3\"", "oddělovačem ','"}, true},
    {"crownflood", "ends before the output name", {}, 12, {"control.txt\", line 13 \"\": the file ends here"}},
    {"crownflood", "missing raster", {{2, "missing.bin"}}, -1, {"control.txt\", line 2 \"missing.bin\"", "\"missing.bin\": cannot open"}},
    {"crownflood", "short raster", {{2, "short.bin"}}, -1, {"control.txt\", line 2 \"short.bin\"", "\"short.bin\": the raster file holds 1000 cells"}},
    {"crownflood", "top outside the raster", {{8, "outside.txt"}}, -1, {"control.txt\", line 8 \"outside.txt\"", "\"outside.txt\", line 3 \"60\\t30\\t0\"", "outside"}},
    {"crownflood", "more than 10000 tops", {{8, "many.txt"}}, -1, {"control.txt\", line 8 \"many.txt\"", "\"many.txt\", line 10002", "more tree tops than the 10000"}},
    {"crownflood", "no output folder", {{13, "nodir/kept"}}, -1, {"control.txt\", line 13", "\"nodir/kept.dat\": cannot create"}},
    {"crownflood", "kernel 7", {{10, "7"}}, -1, {"control.txt\", line 10 \"7\"", "kernel"}},
    {"crownflood", "raster with NaN", {{2, "nan.bin"}}, -1, {"control.txt\", line 12 \"0.3\"", "not a number"}},
    {"crownflood", "raster of +inf", {{2, "inf.bin"}}, -1, {"control.txt\", line 2 \"inf.bin\"", "infinite heights (+inf, -inf) alone"}},
    {"crownflood", "raster of +inf and -inf", {{2, "bothinf.bin"}}, -1, {"control.txt\", line 2 \"bothinf.bin\"", "infinite heights of both signs"}},

    {"crowngrow", "empty control file", {}, 0, {"control.txt\", line 1 \"\": the file ends here"}},
    {"crowngrow", "count with letters", {{1, "two"}}, -1, {"control.txt\", line 1 \"two\"", "integer"}},
    {"crowngrow", "point under comma locale", {}, -1, {"control.txt\", řádek 6 \"0.5\"", "oddělovačem ','"}, true},
    {"crowngrow", "ends before the output name", {}, 22, {"control.txt\", line 23 \"\": the file ends here"}},
    {"crowngrow", "missing raster", {{2, "missing.bin"}}, -1, {"control.txt\", line 2 \"missing.bin\"", "\"missing.bin\": cannot open"}},
    {"crowngrow", "short raster", {{2, "short.bin"}}, -1, {"control.txt\", line 2 \"short.bin\"", "\"short.bin\": the raster file holds 1000 cells"}},
    {"crowngrow", "top outside the raster", {{9, "outside.txt"}}, -1, {"control.txt\", line 9 \"outside.txt\"", "\"outside.txt\", line 3 \"60\\t30\\t0\"", "outside"}},
    {"crowngrow", "more than 10000 tops", {{9, "many.txt"}}, -1, {"control.txt\", line 9 \"many.txt\"", "\"many.txt\", line 10002", "more tree tops than the 10000"}},
    {"crowngrow", "no output folder", {{23, "nodir/kept"}}, -1, {"control.txt\", line 23", "\"nodir/kept.dat\": cannot create"}},
    {"crowngrow", "kernel 7", {{11, "7"}}, -1, {"control.txt\", line 11 \"7\"", "kernel"}},
    {"crowngrow", "raster with NaN", {{2, "nan.bin"}}, -1, {"control.txt\", line 22 \"9\"", "not a number"}},
};

// Inputs that are no text or raster files at all: a folder, a FIFO that no one
// writes (an open would wait for ever), a device without end, a binary file,
// a line of escape sequences and one line far too long. Each fails at once
// with a short message, since nothing is read whole.
std::vector<BadInput> hostileInputs()
{
    struct Input {
        std::string name;
        std::string expected;
    };
    const std::vector<Input> notFiles = {
        {"afolder", "\"afolder\": this is a folder, not a file"},
        {"fifo", "\"fifo\": this is a FIFO"},
        {"/dev/zero", "\"/dev/zero\": this is a device"},
    };
    const std::vector<Input> notMaximaFiles = {
        {"binary.txt", "\"binary.txt\", line 3 (not a text file)"},
        {"escape.txt", "\"escape.txt\", line 2 \"\\x1b[2J\\x1b[31m12\\t40\\x07\""},
        {"long.txt", "\"long.txt\", line 2 \"1111"},
    };
    // program, raster line, maxima line (0: none); a failure names the path's line
    const std::vector<std::tuple<std::string, int, int>> programs = {
        {"treespot", 2, 0}, {"crownflood", 2, 8}, {"crowngrow", 2, 9}};
    std::vector<BadInput> cases;
    for (const auto& [program, rasterLine, maximaLine] : programs) {
        for (const Input& input : notFiles) {
            cases.push_back({program, "raster " + input.name, {{rasterLine, input.name}}, -1,
                             {"control.txt\", line " + std::to_string(rasterLine), input.expected}});
        }
        if (maximaLine == 0) continue;
        for (const auto& list : {notFiles, notMaximaFiles})
            for (const Input& input : list) {
                cases.push_back({program, "maxima " + input.name, {{maximaLine, input.name}}, -1,
                                 {"control.txt\", line " + std::to_string(maximaLine), input.expected}});
            }
    }
    return cases;
}


class BadInputs : public Workspace, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputs, ExitOneWithTheFileAndLineAndTouchNothing)
{
    const BadInput& c = GetParam();
    std::vector<std::string> lines = GOOD_CONTROL.at(c.program);
    for (const auto& [line, text] : c.replaced) lines.at(static_cast<std::size_t>(line - 1)) = text;
    if (c.lines >= 0) lines.resize(static_cast<std::size_t>(c.lines));
    writeControl(lines);

    std::string environment = "LC_ALL=C";
    if (c.czech) {
        testutil::CzechLocale czech;
        if (!czech.available()) GTEST_SKIP() << "the Czech locale cannot be built here";
        environment = "LOCPATH='" + std::string(std::getenv("LOCPATH")) + "' LC_ALL=cs_CZ.UTF-8";
    }

    const Snapshot before = snapshot(work_.path());
    const ProgramRun r = run(c.program, environment);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    for (const std::string& part : c.expected) EXPECT_NE(r.err.find(part), std::string::npos) << "missing: " << part << "\n" << r.err;
    EXPECT_EQ(r.out.find("Hotovo!"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(work_.path()), before) << "the folder changed";
    // The message is one short last line, and nothing a terminal would act on
    // reaches stderr.
    const std::size_t lastLine = r.err.rfind('\n', r.err.size() - 2);
    EXPECT_LT(r.err.size() - (lastLine == std::string::npos ? 0 : lastLine), 1000u);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

const auto caseName = [](const auto& info) {
    std::string name = info.param.program + "_" + info.param.what;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
};
INSTANTIATE_TEST_SUITE_P(CommandLine, BadInputs, ::testing::ValuesIn(BAD_INPUTS), caseName);
INSTANTIATE_TEST_SUITE_P(NotFiles, BadInputs, ::testing::ValuesIn(hostileInputs()), caseName);

// The control file itself as a folder, a FIFO, a device or a binary file.
TEST_F(Workspace, ControlFileThatIsNoTextFile)
{
    const std::vector<std::pair<std::string, std::string>> controls = {
        {"afolder", "this is a folder"}, {"fifo", "this is a FIFO"}, {"/dev/zero", "this is a device"},
        {"binary.txt", "\"binary.txt\", line 1 \"\\x89PNG\": expected an integer"}};
    for (const auto& [control, expected] : controls) {
        SCOPED_TRACE(control);
        const ProgramRun r = run("crowngrow", "LC_ALL=C", "", control);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
    }
}

// The good control files run through, so each bad case fails for its own fault.
TEST_F(Workspace, TheGoodControlFilesRunAndReplaceTheEarlierResults)
{
    for (const auto& [program, lines] : GOOD_CONTROL) {
        SCOPED_TRACE(program);
        writeControl(lines);
        const ProgramRun r = run(program, "LC_ALL=C");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "Hotovo!\n");
        const std::string result = readBytes(work_.file(program == "treespot" ? "kept.txt" : "kept.dat"));
        EXPECT_NE(result, "earlier result\r\n");
    }
}

// A log (not a terminal) shows the region growing moving to its last crown.
TEST_F(Workspace, GrowthProgressInALogReachesTheLastCrown)
{
    writeControl(GOOD_CONTROL.at("crowngrow"));
    const ProgramRun r = run("crowngrow", "LC_ALL=C");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Region growing: 0 of 3 crowns finished\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Region growing: 3 of 3 crowns finished 100%\n"), std::string::npos) << r.err;
}

// A control file saved by an editor that starts it with a byte order mark.
TEST_F(Workspace, ControlFileWithAByteOrderMark)
{
    for (const auto& [program, lines] : GOOD_CONTROL) {
        SCOPED_TRACE(program);
        std::string text = "\xEF\xBB\xBF";
        for (const std::string& line : lines) text += line + "\r\n";
        writeText(work_.file("control.txt"), text);
        const ProgramRun r = run(program, "LC_ALL=C");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "Hotovo!\n");
    }
}

// --picture writes the raster view as the batch leaves it: the filtered raster
// with its tops, or the crowns, one pixel per cell.
TEST_F(Workspace, PictureOfTheViewAtTheEndOfTheBatch)
{
    for (const auto& [program, lines] : GOOD_CONTROL) {
        SCOPED_TRACE(program);
        writeControl(lines);
        const ProgramRun r = run(program, "LC_ALL=C", "--picture view.png");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string png = readBytes(work_.file("view.png"));
        ASSERT_GE(png.size(), 24u);
        EXPECT_EQ(png.substr(1, 3), "PNG");
        const auto bigEndian = [&](std::size_t at) {
            return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
                   (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
        };
        EXPECT_EQ(bigEndian(16), static_cast<unsigned>(NX));
        EXPECT_EQ(bigEndian(20), static_cast<unsigned>(NY));
    }
    const ProgramRun r = run("treespot", "LC_ALL=C", "--picture");
    EXPECT_EQ(r.exitCode, 1) << "--picture without a file name";
    EXPECT_NE(r.err.find("Usage"), std::string::npos);
}

}  // namespace
}  // namespace forest
