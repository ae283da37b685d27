/*
 * Drives the desktop worker through user actions against a loopback test service and checks the
 * texts it returns, the shared view, the settings and log files, and the requests the service
 * received. In the fixture tests a TestShell stands for one computer: act() runs one action and
 * gives the message shown, empty on success, while poll() moves pairing on and cycle() runs a
 * sync. State builds up within a test, so the order of actions is part of what is tested. The
 * tests of worker start, path_inside and trim_email need no service. One test runs the worker's
 * turns on a second thread and reads their order from the service's request log.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>

#include "desktop/src/shell_core/action_handler.h"
#include "desktop/src/shell_core/pairing_poll.h"
#include "desktop/src/shell_core/settings_files.h"
#include "desktop/src/shell_core/worker_test_fixture.h"

namespace sc::shell {
namespace {

// Binary mode keeps the bytes as stored, so results can be compared with encoded settings. A file
// that cannot be opened gives an empty string, not a test failure.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Pairs `joining` into the account of `approving` up to the approval.
void pair_up_to_approval(TestShell& approving, TestShell& joining) {
  // The polls alternate because the two sides meet only through the service, and both must reach
  // the question before either can say yes. A failed ASSERT leaves just this helper; the calling
  // test runs on. The joining side still needs one more poll afterwards to act on the approval.
  ASSERT_EQ(joining.act(actions::Transfer{std::string(kTestEmail), SecretText::copy_of(kTestPassword)}), "");
  approving.poll();
  joining.poll();
  approving.poll();
  ASSERT_EQ(joining.act(actions::PairYes{}), "");
  ASSERT_EQ(approving.act(actions::PairYes{}), "");
}

TEST_F(WorkerRoadTest, FinishWritesTheSettingsFileWithTheEncodedBytes) {
  TestShell& shell = new_shell("a");
  shell.set_up_new_account();
  const auto path = shell.data_dir / user_id / "desktop.json";
  // The expectation is encoded from the settings the worker holds in memory, so the test ties the
  // file on disk to that state byte for byte.
  const auto expected = encode_settings(*shell.context().settings);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(read_text(path), *expected);
  EXPECT_TRUE(expected->starts_with("{\"folder\":\""));
}

// The heartbeat fault is added after both sides have said yes, so pairing itself succeeds and the
// failure falls on starting the session in b's next poll.
TEST_F(WorkerRoadTest, SessionThatCannotStartAfterAnApprovalIsShownAndLogged) {
  TestShell& a = new_shell("a");
  a.set_up_new_account();
  TestShell& b = new_shell("b");
  pair_up_to_approval(a, b);
  testing::Fault fault;
  fault.method = "POST";
  fault.path = "/v1/heartbeat";
  fault.times = 0;
  fault.status = 503;
  service.add_fault(fault);
  b.poll();
  {
    // The guard lives to the end of this block, so the view is unlocked again before the context
    // and the log are examined.
    auto view = b.view->lock();
    // The confirmation text and the error stand side by side: the pairing is finished, yet without
    // a session the step stays at sign-in.
    EXPECT_EQ(view->pair_text, kPairConfirmedText);
    EXPECT_EQ(view->pair_side, kPairNone);
    EXPECT_EQ(view->error, error_message(ErrorCode::Unavailable));
    EXPECT_EQ(view->step, kStepSignIn);
  }
  EXPECT_FALSE(b.context().session);
  const std::string log = read_text(b.data_dir / "errors.log");
  // The search starts at " action " because a changing prefix comes before it in the line; the
  // closing newline proves that nothing follows the message.
  EXPECT_NE(log.find(" action " + std::string(error_message(ErrorCode::Unavailable)) + "\n"), std::string::npos);
}

TEST_F(WorkerRoadTest, RefusedPairingEndsOnBothSides) {
  TestShell& a = new_shell("a");
  a.set_up_new_account();
  TestShell& b = new_shell("b");
  ASSERT_EQ(b.act(actions::Transfer{std::string(kTestEmail), SecretText::copy_of(kTestPassword)}), "");
  a.poll();
  b.poll();
  a.poll();
  // The refusing side drops its approval within the action itself. The joining side keeps its
  // state until its own next poll, which is why b is checked only after that.
  ASSERT_EQ(a.act(actions::PairNo{}), "");
  EXPECT_EQ(a.view->lock()->pair_text, kPairRefusedText);
  EXPECT_FALSE(a.context().approving);
  b.poll();
  EXPECT_EQ(b.view->lock()->pair_text, kPairRefusedText);
  EXPECT_EQ(b.view->lock()->pair_side, kPairNone);
  EXPECT_FALSE(b.context().joining);
}

TEST_F(WorkerRoadTest, RecoveryWithTheTypedSheetCodeJoinsTheAccount) {
  TestShell& a = new_shell("a");
  a.set_up_new_account();
  ASSERT_EQ(a.act(actions::ShowSheet{SecretText::copy_of(kTestPassword)}), "");
  // The clone outlives the view's lock, which is released at the end of this statement. The code
  // is then cloned again for each use, since an action takes its own copy.
  const SecretText code = a.view->lock()->sheet.clone();
  ASSERT_FALSE(code.empty());
  // Signed in already: refused.
  EXPECT_EQ(a.act(actions::Recover{std::string(kTestEmail), SecretText::copy_of(kTestPassword), code.clone(), {}}),
            error_message(ErrorCode::Busy));

  TestShell& b = new_shell("b");
  EXPECT_EQ(b.act(actions::Recover{std::string(kTestEmail), SecretText::copy_of(kTestPassword),
                                   SecretText::copy_of("not a code"), {}}),
            "Введите код целиком, начиная с SC2S.");
  // A file far beyond the sheet reader's limit is read only up to it.
  const auto large = b.base / "photo.png";
  {
    std::ofstream out(large, std::ios::binary);
    // Twenty blocks of 1 MiB give a 20 MiB file of one repeated byte, which is no image despite
    // its .png name.
    const std::string block(1 << 20, '\x7f');
    for (int i = 0; i < 20; ++i) out << block;
  }
  // An empty code together with a path selects recovery from a file, in contrast to the typed code
  // used above and below.
  EXPECT_EQ(b.act(actions::Recover{std::string(kTestEmail), SecretText::copy_of(kTestPassword), SecretText{}, large}),
            "Не удалось прочитать QR. Выберите чёткое фото PNG/JPEG или PDF, сохранённый программой.");

  // The leading space shows that the address is trimmed before use. The same code still works
  // after the refused attempts, and b goes on to choosing its reserve disk.
  ASSERT_EQ(b.act(actions::Recover{" " + std::string(kTestEmail), SecretText::copy_of(kTestPassword), code.clone(), {}}),
            "");
  EXPECT_TRUE(b.context().session);
  EXPECT_EQ(b.step(), kStepReserveDisk);
}

TEST_F(WorkerRoadTest, SheetWhoseSaveFailsIsRemoved) {
  TestShell& shell = new_shell("a");
  shell.set_up_new_account();
  ASSERT_EQ(shell.act(actions::ShowSheet{SecretText::copy_of(kTestPassword)}), "");
  const auto pdf = shell.base / "Sorelind-recovery.pdf";
  // A file-size limit far below the PDF's size makes the write fail part way.
  struct rlimit before {};
  // The limit applies to the whole process, so the old value is kept here and put back straight
  // after the one action under test.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error that the action can report.
  auto* const previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Just the soft limit is lowered: a process without privileges cannot raise its hard limit
  // again, and the restore below would fail.
  small.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is stored and compared later, so that a failed check cannot leave the limit in
  // force or have its own output cut short.
  const std::string shown = shell.act(actions::SaveSheet{pdf});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(shown, error_message(ErrorCode::Io));
  EXPECT_FALSE(std::filesystem::exists(pdf));
  // The earlier failure does not use up the sheet: the same save to the same path succeeds once
  // the limit is back.
  ASSERT_EQ(shell.act(actions::SaveSheet{pdf}), "");
  EXPECT_TRUE(std::filesystem::exists(pdf));
}

TEST_F(WorkerRoadTest, ChangeCopyChecksTheNewFolderAgainstTheCatalogue) {
  TestShell& shell = new_shell("a");
  shell.set_up_new_account();
  shell.write_file("a.txt", "alpha");
  shell.write_file("Всегда доступно/Документы/b.txt", "beta");
  shell.cycle();
  ASSERT_EQ(shell.status(), kStatusProtected);
  const auto settings_file = shell.data_dir / user_id / "desktop.json";
  const std::string before = read_text(settings_file);
  const std::string invalid(error_message(ErrorCode::Invalid));

  // Choosing the folder already in use counts as success and leaves the settings file as it was.
  EXPECT_EQ(shell.act(actions::ChangeCopy{shell.folder}), "");
  EXPECT_EQ(read_text(settings_file), before);
  std::filesystem::create_directories(shell.folder / "sub");
  EXPECT_EQ(shell.act(actions::ChangeCopy{shell.folder / "sub"}), invalid);
  EXPECT_EQ(shell.act(actions::ChangeCopy{shell.base}), invalid);

  // A copy elsewhere with one file more: Conflict; the exact copy: adopted.
  const auto copy = shell.base / "copy";
  std::filesystem::create_directories(copy / "Всегда доступно" / "Документы");
  std::ofstream(copy / "a.txt") << "alpha";
  std::ofstream(copy / "Всегда доступно" / "Документы" / "b.txt") << "beta";
  std::ofstream(copy / "extra.txt") << "extra";
  // The extra file alone makes the difference, as removing it below is enough for the same folder
  // to be accepted.
  EXPECT_EQ(shell.act(actions::ChangeCopy{copy}), error_message(ErrorCode::Conflict));
  EXPECT_EQ(read_text(settings_file), before);
  std::filesystem::remove(copy / "extra.txt");
  // The current folder may be gone meanwhile.
  std::filesystem::rename(shell.folder, shell.base / "moved-away");
  // With the old folder renamed away, the copy can be judged only against the catalogue, not by
  // comparing the two folders.
  ASSERT_EQ(shell.act(actions::ChangeCopy{copy}), "");
  // The stored path is the canonical one, so the comparison also holds where the temporary
  // directory is reached through a symbolic link.
  EXPECT_EQ(shell.context().settings->folder, std::filesystem::canonical(copy));
  EXPECT_EQ(shell.view->lock()->folder, display_path(std::filesystem::canonical(copy)));
  auto stored = read_settings_file(settings_file);
  // Two layers must hold a value before the double dereference below: the result of the read, and
  // the settings inside it.
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->folder, std::filesystem::canonical(copy));
}

TEST_F(WorkerRoadTest, SetupActionsRefuseWhatTheyCannotUse) {
  TestShell& shell = new_shell("a");
  const std::string invalid(error_message(ErrorCode::Invalid));
  // Without a session the reserve cannot be sized.
  EXPECT_EQ(shell.act(actions::Disk{shell.disk}), error_message(ErrorCode::Trust));
  ASSERT_EQ(shell.act(actions::SignIn{std::string(kTestEmail), SecretText::copy_of(kTestPassword)}), "");
  // A folder before any disk.
  std::filesystem::create_directories(shell.folder);
  EXPECT_EQ(shell.act(actions::Folder{shell.folder}), invalid);
  ASSERT_EQ(shell.act(actions::Disk{shell.disk}), "");
  // The reserve's own disk folder as the sync folder: the reserve lies inside.
  EXPECT_EQ(shell.act(actions::Folder{shell.disk}), invalid);
  // A refused folder leaves the step where it was, so another one can be chosen. Finish is refused
  // as well while no settings exist.
  EXPECT_EQ(shell.step(), kStepSyncFolder);
  EXPECT_FALSE(shell.context().settings);
  EXPECT_EQ(shell.act(actions::Finish{true}), invalid);
}

TEST(WorkerStart, RefusesABadKeyAMissingDataFolderAndABadServerUrl) {
  struct Case {
    WorkerSettings settings;
    ErrorCode code;
  };
  const std::string good_key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  // Each row breaks one thing: 64 characters that are not hex, upper-case hex, 62 digits instead
  // of 64, plain http, and no data folder. Only the last gives Io; the others give Trust.
  const Case cases[] = {
      {{"https://cloud.example.org", std::string(64, 'g'), "/tmp"}, ErrorCode::Trust},
      {{"https://cloud.example.org", "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A", "/tmp"},
       ErrorCode::Trust},
      {{"https://cloud.example.org", good_key.substr(0, 62), "/tmp"}, ErrorCode::Trust},
      {{"http://cloud.example.org", good_key, "/tmp"}, ErrorCode::Trust},
      {{"https://cloud.example.org", good_key, std::nullopt}, ErrorCode::Io},
  };
  for (const Case& c : cases) {
    auto view = std::make_shared<SharedView>();
    ActionChannel channel = make_action_channel();
    // The thread function is called directly on the test's thread. The sender is still alive here,
    // so the return comes from the failed start and not from a closed channel.
    sync_worker_thread(std::move(channel.receiver), view, c.settings, WorkerServices{});
    EXPECT_EQ(view->lock()->error, error_message(c.code)) << c.settings.server_url << " " << c.settings.service_key_hex;
  }
  auto view = std::make_shared<SharedView>();
  auto context = make_worker_context({"https://cloud.example.org", good_key, "/tmp/data"}, view, WorkerServices{});
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(view->lock()->log_path, "/tmp/data/errors.log");
}

TEST(WorkerStart, ClosedChannelEndsTheThread) {
  auto view = std::make_shared<SharedView>();
  ActionChannel channel = make_action_channel();
  { ActionSender dropped = std::move(channel.sender); }
  // The sender was destroyed in the block above, so this call returns instead of waiting for
  // actions. The empty error tells this ending apart from a failed start.
  sync_worker_thread(std::move(channel.receiver), view,
                     {"https://cloud.example.org", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
                      "/tmp/data"},
                     WorkerServices{});
  EXPECT_EQ(view->lock()->error, "");
}

TEST(PathInside, ComparesWholeComponents) {
  struct Case {
    const char* inner;
    const char* outer;
    bool inside;
  };
  // "/ab" begins with the characters of "/a" but is a different component, so it is outside. A
  // path counts as inside itself, and a trailing slash on the outer path changes nothing.
  const Case cases[] = {
      {"/a/b", "/a", true},  {"/a", "/a", true},      {"/ab", "/a", false}, {"/a", "/a/b", false},
      {"/a/b/c", "/a/b/", true}, {"/x/a", "/a", false}, {"/", "/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(path_inside(c.inner, c.outer), c.inside) << c.inner << " in " << c.outer;
}

TEST(TrimEmail, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_email(" \t a@b.c\n"), "a@b.c");
  // U+00A0 and U+3000 take two and three bytes in UTF-8, so trimming must work on characters, not
  // bytes. The space between a and b stays.
  EXPECT_EQ(trim_email("\u00a0a b@c\u3000"), "a b@c");
  EXPECT_EQ(trim_email("   "), "");
  EXPECT_EQ(trim_email("a@b"), "a@b");
}

}  // namespace
}  // namespace sc::shell

namespace sc::shell {
namespace {

// Waits until the service has logged a request for `path` at or after
// `from`; gives its index. The bound is generous and never the thing tested.
std::optional<std::size_t> wait_for_path(const testing::LoopbackService& service, std::string_view method,
                                         std::string_view path, std::size_t from) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    // Each round scans a fresh copy of the log. The index returned stays usable in later copies as
    // long as the log is not cleared in between.
    const auto requests = service.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      if (requests[i].method == method && requests[i].path == path) return i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

TEST_F(WorkerRoadTest, ActionSentDuringAPassRunsAfterItAndACycleFollowsAtOnce) {
  TestShell& shell = new_shell("a");
  shell.set_up_new_account();
  shell.write_file("a.txt", "a");
  shell.cycle();
  ASSERT_EQ(shell.status(), kStatusProtected);
  // With the log emptied, index 0 belongs to the pass started below, and the earlier cycle's
  // requests cannot be matched by mistake.
  service.clear_requests();
  // The pass's folder-head read answers late, so the action below is sent
  // while the pass waits for it.
  testing::Fault slow;
  slow.method = "GET";
  slow.path = "/v1/folder-head";
  slow.delay = std::chrono::milliseconds(1000);
  service.add_fault(slow);

  std::atomic<bool> stop{false};
  // The stop flag is read between turns, so join() waits for the turn in progress. From here on
  // the test thread talks to the worker through the sender alone.
  std::thread loop([&] {
    while (!stop && run_worker_turn(*shell.worker, *shell.schedule)) {
    }
  });
  const auto head = wait_for_path(service, "GET", "/v1/folder-head", 0);
  ASSERT_TRUE(head.has_value());
  ASSERT_TRUE(shell.sender.send(actions::ListInvites{}));
  const auto invites = wait_for_path(service, "GET", "/v1/invites", 0);
  ASSERT_TRUE(invites.has_value());
  // The search starts at the action's index, so a device list read by the first pass is not taken
  // for the next cycle's.
  const auto next_cycle = wait_for_path(service, "GET", "/v1/devices", *invites);
  stop = true;
  loop.join();

  // The pass's last request (the storage read after it) came before the
  // action's request, and the next cycle began right after the action.
  const auto storage_after_pass = wait_for_path(service, "GET", "/v1/storage", *head);
  ASSERT_TRUE(storage_after_pass.has_value());
  EXPECT_LT(*storage_after_pass, *invites);
  ASSERT_TRUE(next_cycle.has_value());
  const auto requests = service.requests();
  for (std::size_t i = *invites + 1; i < *next_cycle; ++i) {
    // Between the action and the next cycle's device list: only that
    // cycle's account-state reads (and possibly one pairing poll).
    EXPECT_TRUE(requests[i].path == "/v1/account-state" || requests[i].path == "/v1/pairings") << requests[i].target;
  }
}

}  // namespace
}  // namespace sc::shell

namespace sc::shell {
namespace {

TEST_F(WorkerRoadTest, SettingsFoundButTheReserveDiskGoneLeaveTheStepAndTheSettings) {
  TestShell& shell = new_shell("a");
  shell.set_up_new_account();
  ASSERT_EQ(shell.act(actions::Logout{}), "");
  std::filesystem::remove_all(shell.disk);
  // Signing in itself succeeds; the Io error comes from the missing reserve disk. That is why a
  // session exists below although the step still reads sign-in.
  EXPECT_EQ(shell.act(actions::SignIn{std::string(kTestEmail), SecretText::copy_of(kTestPassword)}),
            error_message(ErrorCode::Io));
  EXPECT_EQ(shell.step(), kStepSignIn);
  EXPECT_FALSE(shell.context().settings);
  // The session and its heartbeat stay: only the step was not chosen.
  EXPECT_TRUE(shell.context().session);
  EXPECT_TRUE(shell.context().heartbeat_stop);
  // Transfer while signed in is refused and changes nothing.
  EXPECT_EQ(shell.act(actions::Transfer{std::string(kTestEmail), SecretText::copy_of(kTestPassword)}),
            error_message(ErrorCode::Busy));
  EXPECT_FALSE(shell.context().joining);
  EXPECT_EQ(shell.view->lock()->pair_side, kPairNone);
}

}  // namespace
}  // namespace sc::shell
