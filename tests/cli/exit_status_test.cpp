// How the programs end where the machine fails them. On a full disk behind
// standard output: exit 1 with a message, never 0 with an empty file (what a
// script that redirects the table of treematch or the list of crownmap status
// would then take as the answer). A window without a display: exit 1 with a
// message, not Qt's abort.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "cli/workspace.h"

namespace forest::clitest {
namespace {

struct OutputCase {
    const char* name;
    std::string before;   // run first, output thrown away
    std::string command;  // program and arguments; its stdout is the one tested
};

const OutputCase OUTPUT_CASES[] = {
    {"treespot_batch", "", "treespot --batch treespot.txt"},
    {"crownflood_batch", "", "crownflood --batch crownflood.txt"},
    {"crowngrow_batch", "", "crowngrow --batch crowngrow.txt"},
    {"treespot_help", "", "treespot --help"},
    {"crownflood_help", "", "crownflood --help"},
    {"crowngrow_help", "", "crowngrow --help"},
    {"treematch", "", "treematch reference.txt detected.txt"},
    {"treematch_help", "", "treematch --help"},
    {"crownmap_plan", "rm -rf work", "crownmap plan forest.bin work --quiet"},
    {"crownmap_status", "rm -rf work && crownmap plan forest.bin work --quiet", "crownmap status work"},
    {"crownmap_help", "", "crownmap --help"},
    {"crownmap_options_json", "", "crownmap --options-json"},
    {"treematch_options_json", "", "treematch --options-json"},
    {"forestgen", "", "forestgen sample --size 40 30"},
    {"forestgen_help", "", "forestgen --help"},
};

class StandardOutput : public Workspace, public ::testing::WithParamInterface<OutputCase> {
protected:
    // The case's command in the work folder with stdout to the given file.
    ProgramRun runTo(const OutputCase& c, const std::string& out)
    {
        const std::string bin = std::string(FOREST_BIN_DIR) + "/";
        std::string command = "cd '" + work_.path().string() + "' && export LC_ALL=C QT_QPA_PLATFORM=offscreen PATH='" + bin +
                              ":'\"$PATH\" && ";
        if (!c.before.empty()) command += "(" + c.before + ") >/dev/null && ";
        command += "timeout 120 " + c.command + " >'" + out + "' 2>'" + logs_.file("err") + "'";
        const int status = std::system(command.c_str());
        ProgramRun r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.err = readBytes(logs_.file("err"));
        return r;
    }

    void SetUp() override
    {
        Workspace::SetUp();
        for (const auto& [program, lines] : GOOD_CONTROL) {
            std::string text;
            for (const std::string& line : lines) text += line + "\n";
            writeText(work_.file(program + ".txt"), text);
        }
        writeText(work_.file("reference.txt"), "map x\tmap y\theight\r\n10\t20\t15\r\n30\t20\t12\r\n");
        writeText(work_.file("detected.txt"), std::string(MAXIMA_HEADER) + "1\t1\t10.5\t20\t15\t15\r\n");
        ASSERT_EQ(std::system(("cd '" + work_.path().string() + "' && LC_ALL=C '" + FOREST_BIN_DIR +
                               "/forestgen' forest --size 60 50 >/dev/null")
                                  .c_str()),
                  0);
    }
};

TEST_P(StandardOutput, FullDiskExitsOneWithAMessage)
{
    const OutputCase& c = GetParam();
    const ProgramRun good = runTo(c, logs_.file("out"));
    ASSERT_EQ(good.exitCode, 0) << good.err;
    ASSERT_FALSE(readBytes(logs_.file("out")).empty());

    const ProgramRun full = runTo(c, "/dev/full");
    EXPECT_EQ(full.exitCode, 1) << full.err;
    const std::string program = c.command.substr(0, c.command.find(' '));
    EXPECT_NE(full.err.find(program + ": standard output cannot be written: No space left on device"), std::string::npos)
        << full.err;
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, StandardOutput, ::testing::ValuesIn(OUTPUT_CASES),
                         [](const ::testing::TestParamInfo<OutputCase>& param) { return std::string(param.param.name); });

TEST(WindowWithoutDisplay, ExitsOneAndSaysSo)
{
    const TempDir logs;
    for (const char* program : {"treespot", "crownflood", "crowngrow"}) {
        for (const char* display : {"env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM", "env -u QT_QPA_PLATFORM DISPLAY=:97"}) {
            const std::string command = std::string(display) + " timeout 60 '" + FOREST_BIN_DIR + "/" + program + "' 2>'" +
                                        logs.file("err") + "'";
            const int status = std::system(command.c_str());
            const std::string err = readBytes(logs.file("err"));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << program << " " << display << ": " << err;
            EXPECT_NE(err.find(std::string(program) + ": the window cannot be opened"), std::string::npos) << err;
        }
    }
}

}  // namespace
}  // namespace forest::clitest
