#include "desktop/src/platform/disks.h"

#include <gtest/gtest.h>

namespace sc::platform {
namespace {

// A container's table: an overlay root, a read-only bind, a writable bind
// with a blank in its path, the proc, cgroup and tmpfs mounts, optional fields, and a
// line cut short.
constexpr std::string_view kSample =
    "620 540 0:52 / / rw,relatime master:310 - overlay overlay rw,lowerdir=/a,upperdir=/b,workdir=/c\n"
    "621 620 0:55 / /proc rw,nosuid,nodev,noexec,relatime - proc proc rw\n"
    "628 620 0:27 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n"
    "622 620 0:56 / /tmp rw,nosuid,nodev shared:2 - tmpfs tmpfs rw,size=65536k\n"
    "623 620 8:1 /srv/data /mnt/my\\040disk rw,relatime - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "624 620 8:1 /srv/ro /mnt/readonly ro,relatime - ext4 /dev/sda1 rw\n"
    "625 620 8:2 / /mnt/super-ro rw,relatime - ext4 /dev/sda2 ro\n"
    "626 620 0:60 / /mnt/nested-overlay rw,relatime - overlay overlay rw\n"
    "627 620 8:3 / /mnt/cut rw -\n"
    "\n";

TEST(DisksTest, MountinfoLinesAreReadAndFiltered) {
  const auto entries = parse_mountinfo(kSample);
  struct Expected {
    std::string_view path;
    std::string_view type;
    bool read_only;
    bool offered;
  };
  const Expected table[] = {
      {"/", "overlay", false, false},
      {"/proc", "proc", false, false},
      {"/sys/fs/cgroup", "cgroup2", false, false},
      {"/tmp", "tmpfs", false, true},
      {"/mnt/my disk", "ext4", false, true},
      {"/mnt/readonly", "ext4", true, false},
      {"/mnt/super-ro", "ext4", true, false},
      {"/mnt/nested-overlay", "overlay", false, true},
  };
  ASSERT_EQ(entries.size(), std::size(table));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(table[i].path);
    EXPECT_EQ(entries[i].mount_path, table[i].path);
    EXPECT_EQ(entries[i].fs_type, table[i].type);
    EXPECT_EQ(entries[i].read_only, table[i].read_only);
    EXPECT_EQ(mount_may_be_offered(entries[i]), table[i].offered);
  }
}

TEST(DisksTest, EscapesDecodeOnlyAsThreeOctalDigits) {
  const auto entries = parse_mountinfo(
      "1 0 0:1 / /a\\011b\\134c\\0 rw - ext4 x rw\n"
      "2 0 0:1 / /d\\9x rw - ext4 x rw\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].mount_path, std::string("/a\tb\\c\\0"));
  EXPECT_EQ(entries[1].mount_path, "/d\\9x");
}

TEST(DisksTest, ThisMachineListsOnlyWritableMountsWithTheirFigures) {
  for (const auto& volume : list_volumes()) {
    SCOPED_TRACE(volume.mount_path);
    EXPECT_FALSE(volume.mount_path.empty());
    EXPECT_LE(volume.free, volume.total);
  }
}

}  // namespace
}  // namespace sc::platform
