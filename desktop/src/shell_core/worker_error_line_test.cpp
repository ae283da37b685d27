// The error line as the user meets it: an action's message stays until the
// next action, a cycle's own message goes with the next good pass, and a
// sign-in with the right password on a computer the account does not hold
// yet says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/src/shell_core/worker_test_fixture.h"

namespace sc::shell {
namespace {

std::string error_of(TestShell& shell) { return shell.view->lock()->error; }

TEST_F(WorkerRoadTest, AnActionsErrorStaysUntilTheNextActionAndAGoodPassClearsOnlyACyclesOwn) {
  TestShell& shell = new_shell("a");
  shell.set_up_new_account();
  shell.write_file("a.txt", "a file");
  shell.cycle();
  ASSERT_EQ(shell.status(), kStatusProtected);
  const std::string wrong_password(error_message(ErrorCode::Authentication));
  const std::string trust(error_message(ErrorCode::Trust));
  const auto damage_devices = [&] {
    service.add_fault({.method = "GET", .path = "/v1/devices", .replace_body = "not a device list"});
  };

  // A wrong password under the sheet: good passes leave the message, and a
  // failing cycle does not replace it.
  EXPECT_EQ(shell.act(actions::ShowSheet{SecretText::copy_of("wrong password")}), wrong_password);
  shell.cycle();
  shell.cycle();
  EXPECT_EQ(shell.status(), kStatusProtected);
  EXPECT_EQ(error_of(shell), wrong_password);
  damage_devices();
  shell.cycle();
  EXPECT_EQ(shell.status(), kStatusTrust);
  EXPECT_EQ(error_of(shell), wrong_password);
  shell.cycle();
  EXPECT_EQ(shell.status(), kStatusProtected);
  EXPECT_EQ(error_of(shell), wrong_password);

  // The next action replaces it: a folder that cannot be opened shows the
  // system's message, which stays through good passes too.
  shell.opener->open_fails_with = "Нет программы, чтобы открыть папку";
  EXPECT_EQ(shell.act(actions::OpenFolder{}), "Нет программы, чтобы открыть папку");
  shell.cycle();
  EXPECT_EQ(error_of(shell), "Нет программы, чтобы открыть папку");
  // An action that succeeds clears it.
  shell.opener->open_fails_with.reset();
  EXPECT_EQ(shell.act(actions::OpenFolder{}), "");

  // A cycle's own message goes with the next good pass.
  damage_devices();
  shell.cycle();
  EXPECT_EQ(error_of(shell), trust);
  shell.cycle();
  EXPECT_EQ(error_of(shell), "");
  // An action's message replaces a cycle's, and then stays.
  damage_devices();
  shell.cycle();
  EXPECT_EQ(error_of(shell), trust);
  EXPECT_EQ(shell.act(actions::ShowSheet{SecretText::copy_of("wrong password")}), wrong_password);
  shell.cycle();
  EXPECT_EQ(error_of(shell), wrong_password);
}

TEST_F(WorkerRoadTest, SignInOnAComputerTheAccountDoesNotHoldNamesTheTransfer) {
  TestShell& member = new_shell("a");
  member.set_up_new_account();

  TestShell& other = new_shell("b");
  EXPECT_EQ(other.act(actions::SignIn{std::string(kTestEmail), SecretText::copy_of("wrong password")}),
            error_message(ErrorCode::Authentication));
  const std::uintmax_t logged_before = std::filesystem::file_size(other.data_dir / "errors.log");
  const std::string refused =
      other.act(actions::SignIn{std::string(kTestEmail), SecretText::copy_of(kTestPassword)});
  EXPECT_EQ(refused, kNotAMemberMessage);
  EXPECT_NE(refused.find("«Переношу облако на новый компьютер»"), std::string::npos);
  EXPECT_EQ(other.step(), kStepSignIn);
  EXPECT_FALSE(other.context().session);
  EXPECT_FALSE(other.context().heartbeat_stop);
  std::ifstream log(other.data_dir / "errors.log");
  std::stringstream lines;
  lines << log.rdbuf();
  // The refusal's own line, after the wrong password's.
  const std::string added = lines.str().substr(std::min<std::size_t>(logged_before, lines.str().size()));
  EXPECT_NE(added.find(" action " + std::string(error_message(ErrorCode::Authentication))), std::string::npos)
      << lines.str();

  // The road the message names works from here.
  join_by_pairing(member, other);
}

}  // namespace
}  // namespace sc::shell
