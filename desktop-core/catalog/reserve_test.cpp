/*
 * Checks the reserve arithmetic on a table of rules, and the placeholder on a real temporary
 * folder. The expected sizes and blocks are read back with stat, independently of the code under
 * test. FaultInjectingFileSystem stands between that code and the disk where a test needs a chosen
 * amount of free space, a failing call or a count of calls. Several tests first create a
 * placeholder without faults and then check what a second call does to it.
 */
#include "desktop-core/catalog/reserve.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop-core/paths/fault_injecting_file_system.h"

namespace sc {
namespace {

namespace fs = std::filesystem;
using testing::FaultInjectingFileSystem;
using testing::FsCall;

// The reserve depends only on the three parameters; the other fields are filled in because
// reserve_bytes_needed first runs validate_rules on the whole set.
Rules rules_with(std::uint64_t quota, std::uint32_t extra, Reserve mode) {
  Rules rules;
  rules.quota_bytes = quota;
  rules.reserve_extra_percent = extra;
  rules.reserve_mode = mode;
  rules.heartbeat_seconds = 60;
  rules.online_seconds = 120;
  rules.member_limit = 10;
  rules.trash_days = 30;
  rules.invite_only = true;
  rules.invitation_single_use = true;
  rules.primary_full_copy = true;
  rules.additional_on_demand = true;
  rules.cloud_member_threshold = 1;
  rules.cloud_warn_percent = 80;
  rules.cloud_stop_percent = 100;
  return rules;
}

TEST(ReserveSize, FollowsTheRules) {
  struct Case {
    std::uint64_t quota;
    std::uint32_t extra;
    Reserve mode;
    std::uint64_t used;
    std::uint64_t expected;
  };
  // The cases cover both modes: Upfront ignores `used` (7 changes nothing), while AsUsed takes the
  // smaller value, so 5'000 used of a 1'000 quota gives 1'000.
  const Case cases[] = {
      {1'000'000'000'000, 10, Reserve::Upfront, 0, 1'100'000'000'000},
      {1'000'000'000'000, 100, Reserve::Upfront, 7, 2'000'000'000'000},
      {1'000, 0, Reserve::AsUsed, 500, 500},
      {1'000, 0, Reserve::AsUsed, 5'000, 1'000},
      {1'000, 50, Reserve::AsUsed, 0, 0},
      {1, 1, Reserve::Upfront, 0, 2},  // the extra is rounded up
      {1, 0, Reserve::Upfront, 0, 1},
      {1'000, 10, Reserve::AsUsed, 15, 17},  // 15 + ceil(1.5)
  };
  // Confirms that the helper's filler values are valid, so the Trust results at the end can only
  // come from the quota or percent under test.
  ASSERT_TRUE(validate_rules(rules_with(1, 0, Reserve::Upfront)));
  for (const auto& c : cases) {
    auto size = reserve_bytes_needed(rules_with(c.quota, c.extra, c.mode), c.used);
    ASSERT_TRUE(size) << c.quota;
    EXPECT_EQ(*size, c.expected) << c.quota << " " << c.extra << " " << c.used;
  }
  // A quota of 0 and a percent of 101 lie just outside the accepted ranges. The mode makes no
  // difference, as validation comes before the base is chosen.
  EXPECT_EQ(reserve_bytes_needed(rules_with(0, 10, Reserve::Upfront), 0).error(), ErrorCode::Trust);
  EXPECT_EQ(reserve_bytes_needed(rules_with(0, 10, Reserve::AsUsed), 100).error(), ErrorCode::Trust);
  EXPECT_EQ(reserve_bytes_needed(rules_with(10, 101, Reserve::Upfront), 0).error(), ErrorCode::Trust);
}

// Gives each test an empty folder and a path inside it where no placeholder exists yet.
class Placeholder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sc-reserve-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ / "reserve";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  // Uses the system's own stat, which follows links and reports blocks as well as length. A
  // failure is recorded as a test failure and leaves a zeroed result.
  struct stat stat_of() const {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st;
  }
  fs::path folder_;
  fs::path path_;
};

constexpr std::uint64_t kMiB = 1 << 20;

TEST_F(Placeholder, AllocatedBlocksEqualItsSizeAndItGrows) {
  ASSERT_TRUE(reserve_disk_space(path_, 4 * kMiB));
  EXPECT_EQ(static_cast<std::uint64_t>(stat_of().st_size), 4 * kMiB);
  // st_blocks counts units of 512 bytes whatever the file system's block size is, so 4 MiB must
  // show as 8192 units.
  EXPECT_EQ(static_cast<std::uint64_t>(stat_of().st_blocks) * 512, 4 * kMiB);
  EXPECT_EQ(stat_of().st_mode & 0777, 0600u);

  ASSERT_TRUE(reserve_disk_space(path_, 8 * kMiB));
  EXPECT_EQ(static_cast<std::uint64_t>(stat_of().st_size), 8 * kMiB);
  EXPECT_EQ(static_cast<std::uint64_t>(stat_of().st_blocks) * 512, 8 * kMiB);
}

// The reserve is checked twice every sync cycle: a placeholder that already
// has its size and blocks costs no write and no flush.
TEST_F(Placeholder, APlaceholderAlreadyInPlaceIsNotWrittenAgain) {
  ASSERT_TRUE(reserve_disk_space(path_, 2 * kMiB));
  // The status-change time moves with any write, truncation or change of mode, so an equal value
  // later confirms what the call counters say.
  const struct stat before = stat_of();
  FaultInjectingFileSystem counted;
  ASSERT_TRUE(reserve_disk_space(path_, 2 * kMiB, counted));
  EXPECT_EQ(counted.calls(FsCall::Truncate), 0u);
  EXPECT_EQ(counted.calls(FsCall::Sync), 0u);
  EXPECT_EQ(counted.calls(FsCall::Allocate), 0u);
  EXPECT_EQ(counted.opens(), 1u);  // the folder only
  EXPECT_EQ(stat_of().st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(stat_of().st_ctim.tv_sec, before.st_ctim.tv_sec);
}

TEST_F(Placeholder, SparseFileIsFilledIn) {
  { std::ofstream(path_) << ""; }
  fs::resize_file(path_, 2 * kMiB);  // a hole, no blocks
  // The length is already right, so the growth is 0 and only the allocated_bytes comparison can
  // trigger the allocation.
  ASSERT_TRUE(reserve_disk_space(path_, 2 * kMiB));
  EXPECT_EQ(static_cast<std::uint64_t>(stat_of().st_blocks) * 512, 2 * kMiB);
}

TEST_F(Placeholder, LongerPlaceholderIsCutWhateverTheFreeSpace) {
  ASSERT_TRUE(reserve_disk_space(path_, 4 * kMiB));
  FaultInjectingFileSystem faulty;
  // With no free space at all, a cut from 4 MiB to 1 MiB must still pass, because its growth is 0.
  faulty.set_free_bytes(0);
  ASSERT_TRUE(reserve_disk_space(path_, kMiB, faulty));
  EXPECT_EQ(static_cast<std::uint64_t>(stat_of().st_size), kMiB);
  // Size 0 empties an existing placeholder but keeps the file; only an absent one is left
  // uncreated.
  ASSERT_TRUE(reserve_disk_space(path_, 0, faulty));
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(stat_of().st_size, 0);
}

TEST_F(Placeholder, SizeZeroWithoutPlaceholderCreatesNothing) {
  ASSERT_TRUE(reserve_disk_space(path_, 0));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Placeholder, FreeSpaceMustCoverTheGrowth) {
  FaultInjectingFileSystem faulty;
  // One byte short of the growth: the refusal comes before the file is created, so there is
  // nothing to clean up.
  faulty.set_free_bytes(kMiB - 1);
  EXPECT_EQ(reserve_disk_space(path_, kMiB, faulty).error(), ErrorCode::LocalSpace);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(faulty.calls(FsCall::Allocate), 0u);

  faulty.set_free_bytes(kMiB);  // exactly the growth is enough
  ASSERT_TRUE(reserve_disk_space(path_, kMiB, faulty));
  faulty.set_free_bytes(kMiB);  // growth from 1 MiB to 2 MiB is 1 MiB
  ASSERT_TRUE(reserve_disk_space(path_, 2 * kMiB, faulty));
  faulty.set_free_bytes(kMiB);
  // Growing from 2 MiB to 3 MiB + 1 needs 1 MiB + 1 byte, one more than is free, and the existing
  // 2 MiB must stay.
  EXPECT_EQ(reserve_disk_space(path_, 3 * kMiB + 1, faulty).error(), ErrorCode::LocalSpace);
  EXPECT_EQ(static_cast<std::uint64_t>(stat_of().st_size), 2 * kMiB);
}

TEST_F(Placeholder, DiskFullWhileAllocatingLeavesThePlaceholderAsItWas) {
  // Both errors mean a full disk, by volume or by quota. The file is created before the allocation
  // fails, so its absence afterwards shows that it was unlinked.
  for (int error : {ENOSPC, EDQUOT}) {
    FaultInjectingFileSystem faulty;
    faulty.fail(FsCall::Allocate, error);
    EXPECT_EQ(reserve_disk_space(path_, kMiB, faulty).error(), ErrorCode::LocalSpace);
    EXPECT_FALSE(fs::exists(path_)) << "a new placeholder is removed";
  }
  ASSERT_TRUE(reserve_disk_space(path_, kMiB));
  FaultInjectingFileSystem faulty;
  faulty.fail(FsCall::Allocate, ENOSPC);
  // Here the placeholder existed before, so the clean-up cuts it back to 1 MiB instead of removing
  // it.
  EXPECT_EQ(reserve_disk_space(path_, 3 * kMiB, faulty).error(), ErrorCode::LocalSpace);
  EXPECT_EQ(static_cast<std::uint64_t>(stat_of().st_size), kMiB) << "it never shrinks below its former length";
  EXPECT_EQ(static_cast<std::uint64_t>(stat_of().st_blocks) * 512, kMiB);

  // An allocation error that does not mean a full disk must not be reported as LocalSpace.
  faulty.fail(FsCall::Allocate, EIO);
  EXPECT_EQ(reserve_disk_space(path_, 3 * kMiB, faulty).error(), ErrorCode::Io);
}

TEST_F(Placeholder, WrongThingsAtThePath) {
  fs::create_directory(path_);
  EXPECT_EQ(reserve_disk_space(path_, kMiB).error(), ErrorCode::Invalid);
  EXPECT_TRUE(fs::is_directory(path_));
  fs::remove(path_);
  // The link's target does not exist; following the link while creating the placeholder would make
  // the file "elsewhere", which the check below rules out.
  fs::create_symlink(folder_ / "elsewhere", path_);
  EXPECT_EQ(reserve_disk_space(path_, kMiB).error(), ErrorCode::Invalid);
  EXPECT_FALSE(fs::exists(folder_ / "elsewhere"));
  // A bare name has no parent folder to open and is refused as Invalid, whereas a parent that is
  // named but missing is an Io failure.
  EXPECT_EQ(reserve_disk_space("reserve", kMiB).error(), ErrorCode::Invalid);
  EXPECT_EQ(reserve_disk_space(folder_ / "missing" / "reserve", kMiB).error(), ErrorCode::Io);
}

}  // namespace
}  // namespace sc
