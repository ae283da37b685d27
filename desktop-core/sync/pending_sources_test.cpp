/*
 * Checks the verdict on a pending operation with one upload and one move against real files: true
 * while both hold the recorded content, false once one is gone or differs, and an error when one
 * cannot be read properly.
 */
#include "desktop-core/sync/pending_sources.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/hex.h"
#include "core/sha256.h"

namespace sc {
namespace {

namespace fs = std::filesystem;

std::string sha_of(std::string_view text) { return hex_string(sha256(as_bytes(text))); }

class PendingSources : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sc-pending-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = fs::canonical(pattern);
    root_ = SyncRoot{base_ / "sync", base_ / "state" / "sync.e1"};
    fs::create_directories(root_.root / "Всегда доступно");
    std::ofstream(root_.root / "up.txt") << "upload";
    std::ofstream(root_.root / "Всегда доступно" / "moved.txt") << "moved";
    // The recorded size, 6, is the byte length of "upload".
    operation_.uploads.push_back(Entry{"up.txt", 6, sha_of("upload"), 0, "", {}});
    operation_.moves.push_back(Move{"moved.txt", "Всегда доступно/moved.txt", sha_of("moved")});
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_;
  SyncRoot root_;
  Operation operation_;
};

TEST_F(PendingSources, PresentAndUnchanged) { EXPECT_EQ(check_pending_sources(root_, operation_), true); }

TEST_F(PendingSources, DeletedOrChangedSourceIsFalse) {
  fs::remove(root_.root / "up.txt");
  EXPECT_EQ(check_pending_sources(root_, operation_), false);
  // Same length as the original, so only the digest can reveal the change.
  std::ofstream(root_.root / "up.txt") << "UPLOAD";
  EXPECT_EQ(check_pending_sources(root_, operation_), false);
  // Restores the upload, so the false below can only come from the missing move target; uploads
  // are checked after moves.
  std::ofstream(root_.root / "up.txt") << "upload";
  fs::remove(root_.root / "Всегда доступно" / "moved.txt");
  EXPECT_EQ(check_pending_sources(root_, operation_), false);
}

TEST_F(PendingSources, LockedSourceIsBusyAndLinkIsInvalid) {
  const int holder = ::open((root_.root / "up.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  // The exclusive lock conflicts even within this process, since the check opens the file anew.
  EXPECT_EQ(check_pending_sources(root_, operation_).error(), ErrorCode::Busy);
  ::close(holder);
  fs::remove(root_.root / "up.txt");
  // The link's target holds exactly the expected content, so the refusal is due to the link and
  // not to a digest.
  std::ofstream(base_ / "outside.txt") << "upload";
  fs::create_symlink(base_ / "outside.txt", root_.root / "up.txt");
  EXPECT_EQ(check_pending_sources(root_, operation_).error(), ErrorCode::Invalid);
}

}  // namespace
}  // namespace sc
