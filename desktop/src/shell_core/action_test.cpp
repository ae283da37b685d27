/*
 * Tests the path of an action from sending to outcome: the channel that carries it, its kind tags
 * and names, the texts that hold its secrets, the errors it can end in, and the frame that runs
 * it. The frame tests share a fixture with a view, a log folder and a manual clock. They pass
 * small lambdas as handler or installer, some of which look at the view in the middle of the
 * frame.
 */
#include "desktop/src/shell_core/action.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/src/shell_core/action_frame.h"

namespace sc::shell {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(ActionChannel, FirstInFirstOutThenClosedWhenSendersAreGone) {
  auto channel = make_action_channel();
  {
    // This copy is gone at the end of the block, but channel.sender still lives, so the channel
    // must stay open.
    ActionSender second = channel.sender;
    ASSERT_TRUE(send_action(channel.sender, actions::Retry{}));
    ASSERT_TRUE(send_action(second, actions::Finish{.saved = true}));
  }
  EXPECT_EQ(channel.receiver.receive(milliseconds(0))->index(), 23u);
  EXPECT_TRUE(std::get<actions::Finish>(*channel.receiver.receive(milliseconds(0))).saved);
  // An empty channel answers Timeout while a sender exists; once the last one is replaced below,
  // it answers Closed.
  EXPECT_EQ(channel.receiver.try_receive().error(), ReceiveEnd::Timeout);
  channel.sender = ActionSender();
  EXPECT_EQ(channel.receiver.receive(milliseconds(10)).error(), ReceiveEnd::Closed);
}

TEST(ActionChannel, ASendWakesAWaitingReceiver) {
  auto channel = make_action_channel();
  std::thread sender([s = channel.sender] { (void)send_action(s, actions::Logout{}); });
  // The minute is only an upper bound: the receiver returns as soon as the action arrives, whether
  // it was sent before or during the wait.
  auto action = channel.receiver.receive(milliseconds(60'000));
  sender.join();
  ASSERT_TRUE(action);
  EXPECT_EQ(action_kind_name(*action), "Logout");
}

TEST(ActionChannel, SendAfterTheReceiverIsGoneAnswersIo) {
  auto channel = make_action_channel();
  channel.receiver = ActionReceiver(nullptr);
  auto sent = send_action(channel.sender, actions::SignIn{.email = "a", .password = SecretText::copy_of("pw")});
  ASSERT_FALSE(sent);
  // This is the text for Io, the same one a frame test below finds in the log.
  EXPECT_EQ(sent.error(), "Не удалось прочитать или сохранить данные");
}

TEST(ActionKinds, TagsAndNames) {
  // The numbers are positions in the Action variant, so inserting a kind ahead of one of these
  // shifts it and fails here.
  EXPECT_EQ(Action(actions::InstallUpdate{}).index(), 0u);
  EXPECT_EQ(action_kind_name(actions::TrashChange{}), "TrashChange");
  EXPECT_EQ(Action(actions::SignIn{}).index(), 14u);
  EXPECT_EQ(action_kind_name(actions::Logout{}), "Logout");
  EXPECT_EQ(Action(actions::Logout{}).index(), 25u);
}

TEST(SecretText, MovedFromAndWipedTextsAreEmpty) {
  // A text this short usually sits inside the string object, so a move copies its characters; the
  // source must still end up empty.
  std::string source = "short";
  SecretText secret(std::move(source));
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(secret, "short");
  SecretText moved = std::move(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(moved.clone(), "short");
  moved.wipe();
  EXPECT_TRUE(moved.empty());
}

TEST(ActionErrors, MessagesAndLogCodes) {
  EXPECT_EQ(ActionError::of_code(ErrorCode::Busy).message(), error_message(ErrorCode::Busy));
  EXPECT_EQ(ActionError::of_code(ErrorCode::Busy).log_code(), ErrorCode::Busy);
  const auto platform = ActionError::of_platform(std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(platform.message(), std::make_error_code(std::errc::file_exists).message());
  EXPECT_EQ(platform.log_code(), ErrorCode::Io);
  const auto recovery = ActionError::of_recovery(RecoveryError::wrong_sheet());
  EXPECT_EQ(recovery.message(), "Этот лист восстановления не подходит к вашему аккаунту.");
  EXPECT_EQ(recovery.log_code(), ErrorCode::Io);
  EXPECT_EQ(ActionError::of_sheet(SheetCodeError::format_error()).message(), "Введите код целиком, начиная с SC2S.");
  EXPECT_EQ(ActionError::encoding().log_code(), ErrorCode::Io);
}

class ActionFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("sc-frame-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The folder is removed but not created, so a test that reads a log line also shows that
    // logging creates it.
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string log_text() {
    std::ifstream in(folder_ / "errors.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  SharedView view_;
  fs::path folder_;
  ManualClock clock_{MonoTime{0}, 42};
};

TEST_F(ActionFrameTest, ARetryClearsTheErrorAndSetsAndClearsBusy) {
  view_.lock()->error = "earlier";
  bool busy_inside = false;
  auto result = run_action_frame(
      view_, folder_ / "errors.log", actions::Retry{},
      [&](Action&& action) -> ActionResult {
        // Looked at inside the handler, since busy is cleared again before the frame returns.
        // Taking the lock here works because the frame has let go of it.
        auto locked = view_.lock();
        busy_inside = locked->busy && locked->error.empty();
        EXPECT_EQ(action.index(), 23u);
        return {};
      },
      nullptr, clock_);
  EXPECT_TRUE(result);
  EXPECT_TRUE(busy_inside);
  EXPECT_FALSE(view_.lock()->busy);
  EXPECT_EQ(view_.lock()->error, "");
  EXPECT_FALSE(fs::exists(folder_ / "errors.log"));
}

TEST_F(ActionFrameTest, AFailureIsShownAndLoggedByItsLogCode) {
  auto result = run_action_frame(
      view_, folder_ / "errors.log", actions::Recover{},
      [](Action&&) -> ActionResult { return std::unexpected(ActionError::of_recovery(RecoveryError::wrong_sheet())); },
      nullptr, clock_);
  EXPECT_FALSE(result);
  EXPECT_EQ(view_.lock()->error, "Этот лист восстановления не подходит к вашему аккаунту.");
  EXPECT_FALSE(view_.lock()->busy);
  // The view got the recovery message, but the log line carries the text of log_code, which is Io.
  // The 42 comes from the manual clock.
  EXPECT_EQ(log_text(), "42 action Не удалось прочитать или сохранить данные\n");
}

TEST_F(ActionFrameTest, InstallUpdateEmptiesUpdateReadyAndGoesToTheInstaller) {
  view_.lock()->update_ready = "0.3.0";
  bool handled = false;
  std::string installed;
  auto result = run_action_frame(
      view_, folder_ / "errors.log", actions::InstallUpdate{.version = "0.3.0"},
      [&](Action&&) -> ActionResult {
        handled = true;
        return {};
      },
      [&](actions::InstallUpdate&& update) -> Status {
        installed = update.version;
        // update_ready must already be empty when the installer starts, not just once the frame
        // ends.
        EXPECT_EQ(view_.lock()->update_ready, "");
        return std::unexpected(ErrorCode::Trust);
      },
      clock_);
  EXPECT_FALSE(handled);
  EXPECT_EQ(installed, "0.3.0");
  EXPECT_EQ(view_.lock()->error, error_message(ErrorCode::Trust));
  EXPECT_EQ(log_text(), "42 action " + std::string(error_message(ErrorCode::Trust)) + "\n");
}

}  // namespace
}  // namespace sc::shell
