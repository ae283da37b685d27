/*
 * Checks that a folder put in the place of the sync folder, or the bare directory left by an
 * unmount, is refused while the baseline has files that the scan lacks. The fixture gives each
 * test its own temporary directory, and journal_with() supplies the recorded identity that is set
 * against one read from disk.
 */
#include "desktop-core/sync/folder_identity.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace sc {
namespace {

namespace fs = std::filesystem;

class FolderIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sc-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = fs::canonical(pattern);
    folder_ = base_ / "Sync";
    fs::create_directories(folder_);
  }
  // Detaches a mount that a failed assertion may have left, before the tree is removed. Without a
  // mount the call fails, and its result is ignored.
  void TearDown() override {
    ::umount2(folder_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_;
  fs::path folder_;
};

// Without files the baseline is present but empty, which is not the same as having none.
Journal journal_with(const FolderIdentity& identity, bool with_files) {
  Journal journal;
  journal.folder = identity;
  journal.baseline = Catalog{};
  if (with_files) journal.baseline->files.push_back(Entry{"a.txt", 1, "digest", 0, "", {}});
  return journal;
}

TEST_F(FolderIdentityTest, ReplacedFolderWithBaselineFilesIsMissing) {
  auto before = read_folder_identity(folder_);
  ASSERT_TRUE(before);
  EXPECT_EQ(read_folder_identity(folder_).value(), *before);
  // Another folder put in its place (made first, so it has its own inode).
  fs::create_directories(base_ / "Other");
  fs::remove_all(folder_);
  fs::rename(base_ / "Other", folder_);
  auto after = read_folder_identity(folder_);
  ASSERT_TRUE(after);
  // With equal identities the check would pass at once and the refusal below could not be tested.
  ASSERT_NE(*after, *before);

  const LocalScan empty_scan;
  EXPECT_EQ(check_folder_identity(journal_with(*before, true), *after, empty_scan).error(),
            ErrorCode::MissingFolder);
  // The same empty scan is accepted three times: for an empty baseline, for an unchanged identity
  // and for a journal without one.
  EXPECT_TRUE(check_folder_identity(journal_with(*before, false), *after, empty_scan));
  EXPECT_TRUE(check_folder_identity(journal_with(*before, true), *before, empty_scan));
  Journal unknown = journal_with(*before, true);
  unknown.folder.reset();
  EXPECT_TRUE(check_folder_identity(unknown, *after, empty_scan));

  // A folder that holds the baseline's files is the baseline's folder.
  LocalScan scan;
  scan.files["A.TXT"] = ScannedFile{"a.txt", "digest", 1, 0, 0, 0};
  EXPECT_TRUE(check_folder_identity(journal_with(*before, true), *after, scan));
  // The path alone proves nothing: with other content the folder is refused again.
  scan.files["A.TXT"].sha256 = "other";
  EXPECT_FALSE(check_folder_identity(journal_with(*before, true), *after, scan));
}

TEST_F(FolderIdentityTest, UnmountedMountPointIsAnotherFolder) {
  // Mounting needs privileges that a test run may lack, so the test is skipped then.
  if (::mount("none", folder_.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount here";
  auto mounted = read_folder_identity(folder_);
  ASSERT_TRUE(mounted);
  ASSERT_EQ(::umount2(folder_.c_str(), MNT_DETACH), 0);
  auto unmounted = read_folder_identity(folder_);
  ASSERT_TRUE(unmounted);
  // One path names the root of the tmpfs first and the directory beneath it afterwards.
  EXPECT_NE(*mounted, *unmounted);
  EXPECT_EQ(check_folder_identity(journal_with(*mounted, true), *unmounted, LocalScan{}).error(),
            ErrorCode::MissingFolder);
}

TEST_F(FolderIdentityTest, MissingFolder) {
  EXPECT_EQ(read_folder_identity(base_ / "gone").error(), ErrorCode::MissingFolder);
}

}  // namespace
}  // namespace sc
