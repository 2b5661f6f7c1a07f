// The mount that holds a folder, read from a mount table: the optional
// fields a shared mount carries, a mount point written with escapes, a
// folder mounted over again, and a read-only view of a writable drive.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/mounts.hpp"
#include "support/temp_dir.hpp"

namespace plivon {
namespace {

namespace fs = std::filesystem;

TEST(Mounts, TheDeepestMountOfTheNearestFolderThatExistsWithItsOwnAndItsDrivesOptions) {
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    fs::create_directories(base / "my stick" / "backups");
    fs::create_directories(base / "view");
    // A temporary folder's name holds no space, tab or backslash to escape.
    const std::string b = base.string();
    const std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
        // A stick mounted read-only, its name with a space.
        "40 22 8:17 / " +
        b +
        "/my\\040stick ro,nosuid,nodev,relatime shared:40 master:3 - vfat /dev/sdb1 "
        "ro,fmask=0022\n"
        // A writable drive seen through a read-only view.
        "41 22 8:33 / " +
        b +
        "/view rw,relatime shared:41 - ext4 /dev/sdc1 rw\n"
        "42 41 8:33 / " +
        b +
        "/view ro,relatime shared:41 - ext4 /dev/sdc1 rw\n"
        // Neither a line cut short nor one of another shape is a mount.
        "43 22 8:49 /\n"
        "garbage\n";
    struct Case {
        fs::path path;
        fs::path mount_point;
        bool view_read_only;
        bool drive_read_only;
    };
    const Case cases[] = {
        {base / "my stick" / "backups", base / "my stick", true, true},
        {base / "my stick" / "not yet" / "made", base / "my stick", true, true},
        {base / "view" / "backups", base / "view", true, false},
        {base / "elsewhere", "/", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto found = platform::mount_in(table, c.path);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->mount_point, c.mount_point);
        EXPECT_EQ(found->view_read_only, c.view_read_only);
        EXPECT_EQ(found->drive_read_only, c.drive_read_only);
    }
    EXPECT_FALSE(platform::mount_in("", base));
    EXPECT_FALSE(platform::mount_in("1 2 3:4 / /nowhere/else rw - tmpfs t rw\n", base));
}

TEST(Mounts, RemovableMediaRootsAreTheFoldersDrivesAreMountedIn) {
    EXPECT_EQ(platform::removable_media_root("/media/stick/backups"), fs::path("/media"));
    EXPECT_EQ(platform::removable_media_root("/run/media/asha/STICK"), fs::path("/run/media"));
    EXPECT_EQ(platform::removable_media_root("/mnt/usb/../disk"), fs::path("/mnt"));
    EXPECT_FALSE(platform::removable_media_root("/media"));
    EXPECT_FALSE(platform::removable_media_root("/srv/backups"));
    EXPECT_FALSE(platform::removable_media_root("/mediaserver/backups"));
    EXPECT_FALSE(platform::removable_media_root("/var/lib/plivon/backups"));
}

}  // namespace
}  // namespace plivon
