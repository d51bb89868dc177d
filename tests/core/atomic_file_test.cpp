// Result files replaced whole: through a symbolic link, with the old file's
// permissions, and nothing left behind when a step fails or, by the next
// write, when a writer is killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/result_writer.h"
#include "test_support.h"

using namespace forest;
namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesWholeFollowsLinksKeepsPermissions)
{
    testutil::TempDir dir;
    testutil::writeText(dir.file("real.txt"), "old");
    fs::permissions(dir.file("real.txt"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink("real.txt", dir.file("link.txt"));

    writeFileAtomically(dir.file("link.txt"), "new");
    EXPECT_TRUE(fs::is_symlink(dir.file("link.txt")));
    EXPECT_EQ(testutil::readBytes(dir.file("real.txt")), "new");
    EXPECT_EQ(fs::status(dir.file("real.txt")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // A file abandoned before its commit, and a folder as target: the older
    // file stays and no temporary file is left.
    {
        AtomicFile abandoned(dir.file("real.txt"));
        abandoned.write("half");
    }
    EXPECT_THROW(writeFileAtomically(dir.path().string(), "x"), Failure);
    EXPECT_THROW(writeFileAtomically(dir.file("no/such/folder.txt"), "x"), Failure);
    EXPECT_EQ(testutil::readBytes(dir.file("real.txt")), "new");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2);
}

namespace {

// A process id that no process holds: a child's, after it ended.
long endedProcess()
{
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

}  // namespace

// The next write of a file removes the temporary files that killed writers of
// it left, and only those: not a live writer's, not another file's.
TEST(AtomicFile, RemovesTheTemporaryFilesOfKilledWritersOnly)
{
    testutil::TempDir dir;
    const std::string dead = std::to_string(endedProcess());
    const std::vector<std::pair<std::string, bool>> files = {
        {"out.txt.partial-" + dead + "-7", false},
        {"out.txt.partial-" + std::to_string(getpid()) + "-999999", true},
        {"out.txt.partial-1-2", true},
        {"other.txt.partial-" + dead + "-1", true},
        {"out.txt.partial-" + dead + "-x", true},
        {"out.txt.partial-" + dead, true},
    };
    for (const auto& [name, kept] : files) testutil::writeText(dir.file(name), "stale");
    writeFileAtomically(dir.file("out.txt"), "new");
    for (const auto& [name, kept] : files) EXPECT_EQ(fs::exists(dir.file(name)), kept) << name;
    EXPECT_EQ(testutil::readBytes(dir.file("out.txt")), "new");
}

// A writer of result pairs of two sizes, killed again and again at any moment:
// a header is never beside a data file it does not describe, and the next
// write removes what the killed ones left.
TEST(AtomicFile, AKilledPairWriteNeverLeavesAHeaderBesideOtherData)
{
    testutil::TempDir dir;
    const std::string base = dir.file("crowns");
    const ResultHeaderTexts texts{"srg segmentace", "0.5", "1000", "2000"};
    const auto labels = [](std::int32_t nx, std::int32_t ny) {
        return std::vector<std::int16_t>(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny),
                                         static_cast<std::int16_t>(nx));
    };
    std::mt19937 random(27);
    int pairs = 0, dataAlone = 0;
    for (int round = 0; round < 100; ++round) {
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            for (int i = 0;; ++i) {
                const std::int32_t nx = i % 2 ? 300 : 40, ny = i % 2 ? 200 : 30;
                UKLADANIVYSLEDKU(base, labels(nx, ny), nx, ny, texts);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        if (!fs::exists(base + ".hdr")) {
            dataAlone += fs::exists(base + ".dat");
            continue;
        }
        const std::string header = testutil::readBytes(base + ".hdr");
        const std::int32_t nx = header.find("samples = 300") != std::string::npos ? 300 : 40;
        const std::int32_t ny = nx == 300 ? 200 : 30;
        EXPECT_EQ(header, resultHeaderText(nx, ny, texts));
        const std::vector<std::int16_t> expected = labels(nx, ny);
        EXPECT_EQ(testutil::readBytes(base + ".dat"),
                  std::string(reinterpret_cast<const char*>(expected.data()), expected.size() * sizeof(std::int16_t)));
        ++pairs;
    }
    EXPECT_GT(pairs, 0);
    UKLADANIVYSLEDKU(base, labels(40, 30), 40, 30, texts);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"crowns.dat", "crowns.hdr"})) << dataAlone << " rounds left data alone";
}
