// Result files under hostile conditions, through the three command lines: a
// full disk, a run killed while it writes, a picture to a full device, and a
// header written under Czech settings read back by GDAL. An earlier result
// is either replaced whole or kept exactly as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

#include "workspace.h"

extern char** environ;

namespace forest {
namespace {

using namespace clitest;

// The control line that names each program's output, and the output files.
struct Output {
    std::string program;
    std::size_t line;  // from 1
    std::string base;  // relative to the output folder
    std::vector<std::string> files;
};

const std::vector<Output> OUTPUTS = {
    {"treespot", 14, "kept.txt", {"kept.txt"}},
    {"crownflood", 13, "kept", {"kept.dat", "kept.hdr"}},
    {"crowngrow", 23, "kept", {"kept.dat", "kept.hdr"}},
};

// A tmpfs of a few pages, mounted for one test (needs root; else the test
// skips). fill() leaves no free page on it.
class SmallDisk {
public:
    SmallDisk()
    {
        const std::string command = "mount -t tmpfs -o size=256k tmpfs '" + dir_.path().string() + "' 2>/dev/null";
        mounted_ = std::system(command.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted_) std::system(("umount '" + dir_.path().string() + "'").c_str());
    }
    bool mounted() const { return mounted_; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    const std::filesystem::path& path() const { return dir_.path(); }

    void fill()
    {
        std::FILE* f = std::fopen(file("filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string page(4096, 'f');
        while (std::fwrite(page.data(), 1, page.size(), f) == page.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }

private:
    testutil::TempDir dir_;
    bool mounted_ = false;
};

TEST_F(Workspace, FullDiskFailsAndKeepsTheEarlierResult)
{
    SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    for (const Output& o : OUTPUTS)
        for (const std::string& name : o.files) writeText(disk.file(name), "earlier result of " + o.program + "\r\n");
    disk.fill();
    const Snapshot before = snapshot(disk.path());

    for (const Output& o : OUTPUTS) {
        SCOPED_TRACE(o.program);
        std::vector<std::string> lines = GOOD_CONTROL.at(o.program);
        lines.at(o.line - 1) = disk.file(o.base);
        writeControl(lines);
        const ProgramRun r = run(o.program, "LC_ALL=C");
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("disk full while writing"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Hotovo!"), std::string::npos);
        EXPECT_EQ(snapshot(disk.path()), before) << "an earlier result changed or a temporary file stayed";
    }
}

// A device that is always full: the maxima file and the picture fail, never
// "Hotovo!" after an empty file.
TEST_F(Workspace, WritingToDevFullFails)
{
    std::vector<std::string> lines = GOOD_CONTROL.at("treespot");
    lines.at(13) = "/dev/full";
    writeControl(lines);
    ProgramRun r = run("treespot", "LC_ALL=C");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("\"/dev/full\": disk full while writing"), std::string::npos) << r.err;

    for (const auto& [program, good] : GOOD_CONTROL) {
        SCOPED_TRACE(program);
        writeControl(good);
        r = run(program, "LC_ALL=C", "--picture /dev/full");
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("\"/dev/full\": disk full while writing"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Hotovo!"), std::string::npos);
    }
}

// crowngrow on a large raster writes a result pair of 18 MB; the run is
// killed the moment the temporary file of its data file, or later that of its
// header, appears. The earlier pair stays whole under its names. On a busy
// machine the kill can land only after the renames (the header is small):
// then the pair is the whole new one, never a file cut short, or the data file
// alone, its older header withdrawn; the header is never newer than its data.
TEST_F(Workspace, KilledWhileWritingLeavesTheEarlierPair)
{
    constexpr int SIDE = 3000;
    Raster big(static_cast<std::size_t>(SIDE) * SIDE, 0.0f);
    const Raster plot = cones();
    for (int y = 0; y < NY; ++y)
        for (int x = 0; x < NX; ++x)
            big[static_cast<std::size_t>(y) * SIDE + static_cast<std::size_t>(x)] = plot[static_cast<std::size_t>(y * NX + x)];
    writeRasterFile(work_.file("big.bin"), big);
    std::vector<std::string> lines = GOOD_CONTROL.at("crowngrow");
    lines.at(1) = "big.bin";
    lines.at(2) = lines.at(3) = std::to_string(SIDE);
    writeControl(lines);

    for (const std::string moment : {"kept.dat.partial-", "kept.hdr.partial-"}) {
        SCOPED_TRACE(moment);
        const Snapshot before = snapshot(work_.path());
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, work_.path().c_str(), IN_CREATE), 0);

        const std::string program = std::string(FOREST_BIN_DIR) + "/crowngrow";
        const std::string control = work_.file("control.txt");
        const std::string workPath = work_.path().string();
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--batch"),
                                   const_cast<char*>(control.c_str()), nullptr};
        // The batch names its files relative to the work folder.
        const std::filesystem::path here = std::filesystem::current_path();
        std::filesystem::current_path(work_.path());
        pid_t pid = 0;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        std::filesystem::current_path(here);
        ASSERT_EQ(spawned, 0);

        bool killed = false;
        int status = 0;
        bool ended = false;
        alignas(inotify_event) char events[4096];
        while (!killed && !ended) {
            pollfd ready{watch, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) {
                ended = waitpid(pid, &status, WNOHANG) == pid;
                continue;
            }
            const ssize_t n = read(watch, events, sizeof events);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                if (e->len > 0 && std::string(e->name).rfind(moment, 0) == 0) {
                    kill(pid, SIGKILL);
                    killed = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        if (!ended) waitpid(pid, &status, 0);
        close(watch);
        ASSERT_TRUE(killed);

        Snapshot after = snapshot(work_.path());
        // At most a stray temporary file, never a truncated result.
        for (auto it = after.begin(); it != after.end();)
            it = it->first.find(".partial-") != std::string::npos ? after.erase(it) : std::next(it);
        Snapshot expected = before;
        const std::string dat = after["kept.dat"];
        const std::string hdr = after["kept.hdr"];
        if (dat == before.at("kept.dat") && hdr == before.at("kept.hdr")) {
            EXPECT_TRUE(WIFSIGNALED(status));
        } else {
            // Too late for the kill: the new pair, whole, or a data file
            // alone (its older header withdrawn before it was replaced).
            if (!hdr.empty()) {
                EXPECT_EQ(dat.size(), static_cast<std::size_t>(SIDE) * SIDE * sizeof(std::uint16_t));
            }
            if (!hdr.empty() && hdr != before.at("kept.hdr")) {
                EXPECT_EQ(hdr.rfind("ENVI", 0), 0u) << hdr;
            }
            for (const char* name : {"kept.dat", "kept.hdr"}) after.erase(name), expected.erase(name);
        }
        after.erase("big.bin");
        expected.erase("big.bin");
        EXPECT_EQ(after, expected);
        for (const auto& entry : std::filesystem::directory_iterator(work_.path()))
            if (entry.path().filename().string().find(".partial-") != std::string::npos) std::filesystem::remove(entry.path());
    }
}

// Under Czech settings the pixel size and corner are typed with a comma; the
// header carries them with a point, so GDAL reads the right grid.
TEST_F(Workspace, CzechPixelSizeInTheHeaderReadsBackInGdal)
{
    testutil::CzechLocale czech;
    if (!czech.available()) GTEST_SKIP() << "the Czech locale cannot be built here";
    if (std::system("gdalinfo --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdalinfo is missing";
    const std::string environment = "LOCPATH='" + std::string(std::getenv("LOCPATH")) + "' LC_ALL=cs_CZ.UTF-8";
    for (const std::string program : {"crownflood", "crowngrow"}) {
        SCOPED_TRACE(program);
        std::vector<std::string> lines = GOOD_CONTROL.at(program);
        for (std::string& line : lines)
            if (line.find('.') != std::string::npos && line.find(".txt") == std::string::npos &&
                line.find(".bin") == std::string::npos)
                std::replace(line.begin(), line.end(), '.', ',');
        writeControl(lines);
        const ProgramRun r = run(program, environment);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string info = work_.file("info.txt");
        ASSERT_EQ(std::system(("gdalinfo '" + work_.file("kept.dat") + "' >'" + info + "' 2>&1").c_str()), 0);
        const std::string text = readBytes(info);
        EXPECT_NE(text.find("Origin = (755910.81"), std::string::npos) << text;
        EXPECT_NE(text.find(",5489798.082"), std::string::npos) << text;
        EXPECT_NE(text.find("Pixel Size = (0.500000000000000,-0.500000000000000)"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace forest
