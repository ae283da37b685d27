/*
 * Checks two stages of disk choice and then the real result. Fixed mountinfo text goes through
 * parse_mountinfo, mount_kind judges the entries, and reserve_places picks places from them with a
 * made-up answer to what is writable. The last test leaves the fixed tables: in an unprivileged
 * child it lists this machine's own volumes, makes a reserve in the first place offered and
 * inspects what landed there. Its helpers find a home folder on a real disk first, and the child
 * returns its findings as text for the parent to check.
 */
#include "desktop/src/platform/disks.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <set>

#include "coordinator/rules_fixture.h"
#include "desktop-core/session/account_session.h"
#include "desktop/src/platform/unprivileged_child_fixture.h"
#include "desktop/src/shell_core/reserve_check.h"
#include "desktop/src/shell_core/settings_files.h"

namespace sc::platform {
namespace {

namespace fs = std::filesystem;

// A machine's table: memory, kernel, network and virtual file systems; an
// ext4 root; the home on xfs, bound once more elsewhere; a btrfs pool mounted
// twice (one device number for both); a read-only disk; a USB disk; an ext4
// hidden by a tmpfs mounted on the same point; and a line cut short.
constexpr std::string_view kMachine =
    "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime - proc proc rw\n"
    "23 28 0:22 / /sys rw,relatime - sysfs sysfs rw\n"
    "24 28 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw,size=12331788k,mode=755\n"
    "26 24 0:24 / /dev/shm rw,nosuid,nodev shared:2 - tmpfs tmpfs rw\n"
    "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "30 28 8:2 / /home rw,relatime shared:3 - xfs /dev/sda2 rw\n"
    "31 28 0:40 / /srv/pool rw,relatime - btrfs /dev/sdb rw,subvolid=5,subvol=/\n"
    "32 28 0:40 /sub /srv/sub rw,relatime - btrfs /dev/sdb rw,subvolid=256,subvol=/sub\n"
    "33 28 8:2 /anna/shared /mnt/my\\040bind rw,relatime - xfs /dev/sda2 rw\n"
    "34 28 0:50 / /mnt/nfs rw,relatime - nfs4 server:/export rw,vers=4.2\n"
    "35 28 0:51 / /mnt/smb rw,relatime - cifs //server/share rw\n"
    "36 28 0:52 / /mnt/ssh rw,nosuid,nodev - fuse.sshfs anna@host: rw,user_id=1000\n"
    "37 28 0:53 / /run/ram rw,relatime - ramfs ramfs rw\n"
    "38 23 0:54 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n"
    "39 28 8:3 / /mnt/ro ro,relatime - ext4 /dev/sda3 rw\n"
    "40 28 8:17 / /media/usb rw,nosuid,nodev - vfat /dev/sdb1 rw\n"
    "41 28 0:60 / /tmp rw,nosuid,nodev - tmpfs tmpfs rw\n"
    "42 28 8:4 / /mnt/data rw,relatime - ext4 /dev/sda4 rw\n"
    "43 42 0:61 / /mnt/data rw,relatime - tmpfs tmpfs rw\n"
    "44 28 8:5 / /mnt/cut rw -\n"
    "\n";

// A container: an overlay root over the host's disk, and the usual pseudo
// file systems.
constexpr std::string_view kContainer =
    "620 540 0:52 / / rw,relatime master:310 - overlay overlay rw,lowerdir=/a,upperdir=/b,workdir=/c\n"
    "621 620 0:55 / /proc rw,nosuid,nodev,noexec,relatime - proc proc rw\n"
    "622 620 0:56 / /dev rw,nosuid - tmpfs tmpfs rw,size=65536k\n"
    "623 622 0:57 / /dev/shm rw,nosuid,nodev - tmpfs shm rw,size=65536k\n"
    "624 620 254:1 /volumes/x /data rw,relatime - ext4 /dev/vda1 rw\n";

// Compares the parsed entries with a table in the same order as the text. The escaped mount point
// my\040bind must come out with a space. /mnt/ro is read-only by its per-mount options, although
// the options after the dash say rw; the root stays writable although its last field contains
// remount-ro. Both entries for /mnt/data are kept, so hiding one mount behind another is not the
// parser's work.
TEST(DisksTest, MountinfoLinesAreReadAndKnownByKind) {
  const auto entries = parse_mountinfo(kMachine);
  // device stays the text "major:minor" as in the table; two entries with the same text, such as
  // 0:40 for the pool and its subvolume, are on one disk.
  struct Expected {
    std::string_view path;
    std::string_view device;
    std::string_view type;
    bool read_only;
    MountKind kind;
  };
  const Expected table[] = {
      {"/proc", "0:21", "proc", false, MountKind::Kernel},
      {"/sys", "0:22", "sysfs", false, MountKind::Kernel},
      {"/dev", "0:6", "devtmpfs", false, MountKind::Memory},
      {"/dev/shm", "0:24", "tmpfs", false, MountKind::Memory},
      {"/", "8:1", "ext4", false, MountKind::Storage},
      {"/home", "8:2", "xfs", false, MountKind::Storage},
      {"/srv/pool", "0:40", "btrfs", false, MountKind::Storage},
      {"/srv/sub", "0:40", "btrfs", false, MountKind::Storage},
      {"/mnt/my bind", "8:2", "xfs", false, MountKind::Storage},
      {"/mnt/nfs", "0:50", "nfs4", false, MountKind::Network},
      {"/mnt/smb", "0:51", "cifs", false, MountKind::Network},
      {"/mnt/ssh", "0:52", "fuse.sshfs", false, MountKind::Network},
      {"/run/ram", "0:53", "ramfs", false, MountKind::Memory},
      {"/sys/fs/cgroup", "0:54", "cgroup2", false, MountKind::Kernel},
      {"/mnt/ro", "8:3", "ext4", true, MountKind::Storage},
      {"/media/usb", "8:17", "vfat", false, MountKind::Storage},
      {"/tmp", "0:60", "tmpfs", false, MountKind::Memory},
      {"/mnt/data", "8:4", "ext4", false, MountKind::Storage},
      {"/mnt/data", "0:61", "tmpfs", false, MountKind::Memory},
  };
  // kMachine has 20 mount lines and an empty one, and the table has 19 rows: the line that ends at
  // its dash and the empty line must yield no entry. The check has to stop the test, because the
  // loop below indexes the table by the number of entries.
  ASSERT_EQ(entries.size(), std::size(table));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(table[i].path);
    EXPECT_EQ(entries[i].mount_path, table[i].path);
    EXPECT_EQ(entries[i].device, table[i].device);
    EXPECT_EQ(entries[i].fs_type, table[i].type);
    EXPECT_EQ(entries[i].read_only, table[i].read_only);
    EXPECT_EQ(mount_kind(entries[i]), table[i].kind);
  }
  // Index 5 is the sixth line, /home, which begins "30 28": its own id and then the id of the
  // mount it sits on.
  EXPECT_EQ(entries[5].id, 30u);
  EXPECT_EQ(entries[5].parent, 28u);

  // The same parser on a container's table: the overlay root is neither storage, memory, network
  // nor kernel, while the ext4 volume at /data is storage even though only a subfolder of it is
  // mounted.
  const auto container = parse_mountinfo(kContainer);
  ASSERT_EQ(container.size(), 5u);
  EXPECT_EQ(mount_kind(container[0]), MountKind::Other);  // the overlay root
  EXPECT_EQ(mount_kind(container[4]), MountKind::Storage);
}

// After the C++ escapes are resolved, the first path holds \011, \134 and \0. The first two become
// a tab and a backslash; \0 has a single digit before the space and stays as two characters. In
// the second path 9 is no octal digit, so \9x is left alone.
TEST(DisksTest, EscapesDecodeOnlyAsThreeOctalDigits) {
  const auto entries = parse_mountinfo(
      "1 0 0:1 / /a\\011b\\134c\\0 rw - ext4 x rw\n"
      "2 0 0:1 / /d\\9x rw - ext4 x rw\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].mount_path, std::string("/a\tb\\c\\0"));
  EXPECT_EQ(entries[1].mount_path, "/d\\9x");
}

// Runs reserve_places against pretended write access, so no real disk or user matters. The cases
// pin these rules: one place per device, the home's disk first and flagged true, other disks
// flagged false, and nothing on memory disks, on network disks other than the home's, on read-only
// mounts or on hidden ones.
TEST(DisksTest, ReservePlacesPerDisk) {
  const auto machine = parse_mountinfo(kMachine);
  const auto container = parse_mountinfo(kContainer);
  // Stands for root in the writable sets. Since it allows every path, the read-only /mnt/ro can be
  // kept out only by its mount entry, not by the write check.
  const std::string everything = "*";
  // mounts only views the parsed vectors, so machine and container must outlive the cases. An
  // empty space means that no home is known.
  struct Case {
    const char* name;
    std::span<const MountEntry> mounts;
    UserSpace space;
    std::set<std::string> writable;  // "*": root, who may write anywhere not read-only
    std::vector<ReservePlace> expected;
  };
  // In the first case the data folder is on 8:2, the device of /home, so it stands for that disk.
  // The pool 0:40 is mounted at /srv/pool and /srv/sub, and only the second is writable, so that
  // one is offered. For root both are writable and /srv/pool alone is offered. /mnt/data is
  // missing for root because a tmpfs covers the ext4 there. In the bind case /mnt/my bind is
  // flagged true, as it is on 8:2 like the home.
  const Case cases[] = {
      {"an ordinary user: the data folder on the home's disk, and a pool bound where the user may write",
       machine,
       {"/home/anna", "/home/anna/.local/share/app"},
       {"/home/anna", "/home/anna/.local/share/app", "/tmp", "/dev/shm", "/run/ram", "/mnt/nfs", "/mnt/smb",
        "/mnt/ssh", "/srv/sub"},
       {{"/home/anna/.local/share/app", true}, {"/srv/sub", false}}},
      {"root with a home of its own in a folder on /: the reserve stays there; other disks at their roots",
       machine,
       {"/work/demo/computer-1/home", "/work/demo/computer-1/data/app"},
       {everything},
       {{"/work/demo/computer-1/data/app", true},
        {"/home", false},
        {"/srv/pool", false},
        {"/media/usb", false}}},
      {"the data folder on another disk than the home: the home on its own disk",
       machine,
       {"/home/anna", "/media/usb/appdata/app"},
       {"/home/anna", "/media/usb/appdata/app"},
       {{"/home/anna", true}, {"/media/usb/appdata/app", false}}},
      {"the data folder on a disk in memory: the home's disk still offered, at the home",
       machine,
       {"/home/anna", "/dev/shm/app"},
       {"/home/anna", "/dev/shm/app", "/dev/shm"},
       {{"/home/anna", true}}},
      {"a home on a network share is the home's disk", machine,
       {"/mnt/nfs/anna", "/mnt/nfs/anna/.local/share/app"},
       {"/mnt/nfs/anna", "/mnt/nfs/anna/.local/share/app"},
       {{"/mnt/nfs/anna/.local/share/app", true}}},
      {"a home in memory is never offered", machine,
       {"/tmp/anna", "/tmp/anna/.local/share/app"},
       {"/tmp/anna", "/tmp/anna/.local/share/app", "/tmp"},
       {}},
      {"nothing writable on the home's disk but a bind of it", machine,
       {"/home/anna", "/home/anna/.local/share/app"},
       {"/mnt/my bind"},
       {{"/mnt/my bind", true}}},
      {"nothing writable at all", machine, {"/home/anna", "/home/anna/.local/share/app"}, {}, {}},
      {"root without a known home: the roots of the storage disks", machine, {}, {everything},
       {{"/", false}, {"/home", false}, {"/srv/pool", false}, {"/media/usb", false}}},
      {"a container whose home is on the overlay root", container, {"/root", "/root/.local/share/app"},
       {everything},
       {{"/root/.local/share/app", true}, {"/data", false}}},
      {"a container user without a home: the overlay root is not a disk", container, {}, {everything},
       {{"/data", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Matches whole paths only: a writable folder does not make its children or parents writable,
    // which is why the cases list both the home and the data folder.
    const auto writable = [&](const std::string& path) {
      return c.writable.contains(everything) || c.writable.contains(path);
    };
    EXPECT_EQ(reserve_places(c.mounts, c.space, writable), c.expected);
  }
}

// ---- This machine's own mounts, as an ordinary user --------------------------

bool in_memory(const std::string& path) {
  // The struct keyword is needed because statfs names both the type and the function. A path that
  // cannot be queried counts as not in memory; check_offer finds a missing path through access or
  // stat instead.
  struct statfs figures {};
  if (::statfs(path.c_str(), &figures) != 0) return false;
  return figures.f_type == TMPFS_MAGIC || figures.f_type == RAMFS_MAGIC;
}

// A folder on a disk (not in memory) that the ordinary user of the child can
// reach and own: under /var/tmp, or else the build folder.
std::optional<fs::path> storage_folder() {
  // Takes the first base that is on a disk and lets a folder be made. The result is empty when
  // neither does, and the test is then skipped.
  for (const fs::path base : {fs::path("/var/tmp"), fs::current_path()}) {
    if (in_memory(base.string())) continue;
    std::string pattern = (base / "sc-disks-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in pattern, so the path may be taken
    // from pattern only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) continue;
    const fs::path folder(pattern);
    // mkdtemp makes the folder for its owner alone. When the test runs as root, the child's user
    // could not enter it without the change of owner; if that fails, the folder is removed and the
    // next base tried.
    if (::geteuid() == 0 && ::chown(folder.c_str(), unprivileged_fixture::kUnprivilegedId,
                                    unprivileged_fixture::kUnprivilegedId) != 0) {
      fs::remove_all(folder);
      continue;
    }
    return folder;
  }
  return std::nullopt;
}

// Builds a session in place, with version 1 of the fixture's full rules, for the reserve calls in
// check_offer.
std::shared_ptr<AccountSession> session_with_rules() {
  Local local;
  local.rules = SignedRules{.version = 1, .rules = rules_fixture::full_rules()};
  return make_account_session(std::move(local), "a@b",
                              Login(std::string(64, 'a'), std::string("0123456789abcdef0123456789abcdef")),
                              DeviceKeys::from_secrets(SecretKey32{}, SecretKey32{}), Id16{});
}

// Checks the offer for one user space in the child: the home's disk first,
// at `first_place`; no disk in memory; every place writable by this user;
// and the reserve made in the first place lands there, owned by this user.
std::vector<std::string> check_offer(const UserSpace& space, const fs::path& first_place) {
  // Problems are gathered as text, so one run can report several and the parent can print them.
  // The function goes on after a finding unless the next step has nothing to work on.
  std::vector<std::string> findings;
  const auto disks = shell::list_disks([&] { return list_volumes(space); });
  // front() on an empty list is undefined, so an empty offer ends the check here.
  if (disks.empty()) return {"nothing offered for home " + space.home.string()};
  if (disks.front().path != first_place.string())
    findings.push_back("first offered " + disks.front().path + ", not " + first_place.string());
  for (const auto& disk : disks) {
    if (in_memory(disk.path)) findings.push_back("a disk in memory offered: " + disk.path);
    if (::access(disk.path.c_str(), W_OK) != 0) findings.push_back("not writable by this user: " + disk.path);
  }
  auto session = session_with_rules();
  // Makes the reserve and gives its size, which is compared below with the size on disk.
  auto size = shell::check_reserve(session.get(), 1000, disks.front().path);
  if (!size) {
    findings.push_back("no reserve made in " + disks.front().path);
    return findings;
  }
  auto placeholder = shell::reserve_dir(session.get(), disks.front().path);
  struct stat st {};
  if (!placeholder || ::stat(placeholder->c_str(), &st) != 0) {
    findings.push_back("no placeholder in " + disks.front().path);
  } else {
    // The placeholder must lie exactly two levels below the first place: for a first place /h it
    // is /h/x/y, whose parent's parent is /h.
    if (placeholder->parent_path().parent_path() != first_place)
      findings.push_back("placeholder at " + placeholder->string());
    // In the child the effective user is the ordinary one, so a placeholder owned by root would be
    // reported.
    if (st.st_uid != ::geteuid()) findings.push_back("placeholder not owned by this user");
    if (static_cast<std::uint64_t>(st.st_size) != *size) findings.push_back("placeholder of the wrong size");
    if (in_memory(placeholder->string())) findings.push_back("placeholder in memory");
  }
  return findings;
}

TEST(DisksTest, AnOrdinaryUserIsOfferedTheHomesDiskFirstAndNoDiskInMemory) {
  const auto folder = storage_folder();
  if (!folder) GTEST_SKIP() << "no folder on a disk for the test's home";
  // check_offer compares paths as text, so links in the path are resolved before the home is
  // handed to it.
  const fs::path home = fs::canonical(*folder);
  const auto findings = unprivileged_fixture::run_unprivileged([&]() -> std::vector<std::string> {
    std::vector<std::string> all;
    // The local data folder in the home: the reserve goes in it.
    const fs::path data = home / ".local/share" / shell::kApplicationId;
    // The test does not create this data folder, yet check_offer asks for write access to it after
    // the listing, so it must exist by then for the test to pass.
    for (auto& f : check_offer(UserSpace{.home = home, .data_dir = data}, data)) all.push_back("data in home: " + f);
    // The data folder in memory: the home's disk is still offered, at the home.
    const fs::path shm = "/dev/shm/sc-disks-" + std::to_string(::getpid());
    // The second half runs only where /dev/shm really is in memory and writable for this user;
    // elsewhere it is passed over without a finding.
    if (in_memory("/dev/shm") && ::access("/dev/shm", W_OK) == 0) {
      for (auto& f : check_offer(UserSpace{.home = home, .data_dir = shm / "app"}, home))
        all.push_back("data in memory: " + f);
      // The error code keeps remove_all from throwing, so a failed cleanup cannot hide the
      // findings already gathered.
      std::error_code ignored;
      fs::remove_all(shm, ignored);
    }
    return all;
  });
  // Cleanup comes before the expectation and in the parent, so the folder goes whether or not
  // there are findings.
  fs::remove_all(*folder);
  EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
}

}  // namespace
}  // namespace sc::platform
