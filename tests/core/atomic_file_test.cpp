// Result files replaced whole: through a symbolic link, with the old file's
// permissions, and nothing left behind when a step fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/atomic_file.h"
#include "core/failure.h"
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
