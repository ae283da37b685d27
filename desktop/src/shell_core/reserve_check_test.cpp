/*
 * Checks the disk reserve against a real temporary folder, with sessions built in memory. The
 * tests follow the order in which check_reserve can fail: no session, no rules, then a disk folder
 * that is missing or is a file. Between these they follow one placeholder through a first sizing,
 * a smaller use and a larger one, each step relying on the length the previous one left. The last
 * test covers the data paths named by the same account id.
 */
#include "desktop/src/shell_core/reserve_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "coordinator/rules_fixture.h"
#include "desktop-core/session/account_session.h"
#include "desktop/src/shell_core/settings_files.h"

namespace sc::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAccount = "0123456789abcdef0123456789abcdef";

// Without rules the session still has its account id, so path functions work with it while
// check_reserve gives Trust.
std::shared_ptr<AccountSession> session_with(std::optional<Rules> rules) {
  Local local;
  if (rules) local.rules = SignedRules{.version = 1, .rules = *rules};
  return make_account_session(std::move(local), "a@b", Login(std::string(64, 'a'), std::string(kAccount)),
                              DeviceKeys::from_secrets(SecretKey32{}, SecretKey32{}), Id16{});
}

class ReserveCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("sc-reserve-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    // Only "disk" is created; "missing" must stay absent for the Io case.
    fs::create_directories(folder_ / "disk");
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(ReserveCheckTest, WithoutSessionOrRules) {
  // check_reserve tests the session itself before it calls reserve_dir, hence Trust here and
  // Authentication below for the same null session.
  EXPECT_EQ(check_reserve(nullptr, 0, folder_ / "disk"), std::unexpected(ErrorCode::Trust));
  EXPECT_EQ(reserve_dir(nullptr, folder_ / "disk"), std::unexpected(ErrorCode::Authentication));
  auto session = session_with(std::nullopt);
  EXPECT_EQ(check_reserve(session.get(), 0, folder_ / "disk"), std::unexpected(ErrorCode::Trust));
  // The rules are looked at before the folder is made, so a refused check leaves nothing on the
  // disk.
  EXPECT_FALSE(fs::exists(folder_ / "disk" / ".sorelind-0123456789abcdef0123456789abcdef"));
}

TEST_F(ReserveCheckTest, MakesThePlaceholderInTheAccountsReserveFolder) {
  Rules rules = rules_fixture::full_rules();  // as used, 10 % extra
  auto session = session_with(rules);
  auto size = check_reserve(session.get(), 1000, folder_ / "disk");
  ASSERT_TRUE(size) << static_cast<int>(size.error());
  // 1000 bytes used plus 10 % gives 1100.
  EXPECT_EQ(*size, 1100u);
  // The path returned is canonical, so the expected one must be too, in case the temporary folder
  // is reached through a link.
  const fs::path placeholder =
      fs::canonical(folder_ / "disk") / (".sorelind-" + std::string(kAccount)) / "reserve";
  // Calling it again is fine: creating a folder that already exists is no error.
  EXPECT_EQ(reserve_dir(session.get(), folder_ / "disk"), placeholder);
  EXPECT_EQ(fs::file_size(placeholder), 1100u);

  // A smaller use (after a sign-out it counts as 0) never shrinks the reserve;
  // a larger one grows it.
  EXPECT_EQ(check_reserve(session.get(), 0, folder_ / "disk"), 1100u);
  EXPECT_EQ(fs::file_size(placeholder), 1100u);
  // 2000 plus 10 % is 2200, above the 1100 on disk, so the larger value wins and the file grows.
  EXPECT_EQ(check_reserve(session.get(), 2000, folder_ / "disk"), 2200u);
  EXPECT_EQ(fs::file_size(placeholder), 2200u);

  EXPECT_EQ(check_reserve(session.get(), 1000, folder_ / "missing"), std::unexpected(ErrorCode::Io));
  std::ofstream(folder_ / "file") << "x";
  EXPECT_EQ(check_reserve(session.get(), 1000, folder_ / "file"), std::unexpected(ErrorCode::Invalid));
}

TEST_F(ReserveCheckTest, AccountPathsAreNamedByTheAccountId) {
  auto session = session_with(std::nullopt);
  EXPECT_EQ(account_dir("/data", session.get()), fs::path("/data") / kAccount);
  EXPECT_EQ(settings_path("/data", session.get()), fs::path("/data") / kAccount / "desktop.json");
}

}  // namespace
}  // namespace sc::shell
