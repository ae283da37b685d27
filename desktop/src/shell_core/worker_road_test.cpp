/*
 * Drives the desktop shell through whole user journeys, from sign-in to uploaded, shared, deleted
 * and restored files, against a test service that can be told to fail. The fixture hands out
 * shells; a test sends one an action with act(), which returns an empty string on success or the
 * message shown to the user, then moves background work on by hand with cycle() for syncing and
 * poll() for pairing. Results are read from the locked view, the worker's context, the files on
 * disk and what the service recorded. Setup steps build on each other: sign in, reserve disk,
 * choose the folder, finish, and only then do cycles sync.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/src/shell_core/error_log.h"
#include "desktop/src/shell_core/pairing_poll.h"
#include "desktop/src/shell_core/settings_files.h"
#include "desktop/src/shell_core/worker_test_fixture.h"

namespace sc::shell {
namespace {

// A file that can't be opened gives an empty string instead of an error, so a comparison with
// expected text also fails when the file is missing. Binary mode leaves line ends as they are on
// disk, which the checks for a log line or a PDF header ending in "\n" depend on.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives the first row with exactly this name, or nullptr. The pointer leads into the vector passed
// in, so it lasts only as long as that vector: a test that uses a row over several statements
// copies the rows into a local first.
const FileRow* find_row(const std::vector<FileRow>& rows, std::string_view name) {
  for (const FileRow& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Walks a new account through each setup step and checks after each one that the view moved on and
// that the disk agrees with it. The steps can't be reordered, since each action relies on what the
// one before it set up.
TEST_F(WorkerRoadTest, NewAccountFromSignInToAnUploadedFile) {
  TestShell& shell = new_shell("a");
  // The e-mail carries leading spaces and a trailing newline, as a pasted one might, and sign-in
  // must still succeed.
  ASSERT_EQ(shell.act(actions::SignIn{"  " + std::string(kTestEmail) + "\n", SecretText::copy_of(kTestPassword)}), "");
  {
    // The view stays locked for as long as this object lives. The braces end the lock before the
    // next action, which updates the same view.
    auto view = shell.view->lock();
    EXPECT_EQ(view->step, kStepReserveDisk);
    EXPECT_EQ(view->quota, kTestQuota);
    // The space to reserve is the quota plus a tenth of it in integer arithmetic: a quota of 1000
    // would give 1000 + 100 = 1100. The placeholder file made by the Disk action must have this
    // same size.
    EXPECT_EQ(view->bytes, kTestQuota + kTestQuota / 10);
    ASSERT_EQ(view->disks.size(), 1u);
    EXPECT_EQ(view->disks[0].path, shell.disk.string());
    EXPECT_FALSE(view->busy);
  }
  // Session and heartbeat exist from sign-in on, before a disk or folder is chosen.
  ASSERT_TRUE(shell.context().session);
  ASSERT_TRUE(shell.context().heartbeat_stop);

  ASSERT_EQ(shell.act(actions::Disk{shell.disk}), "");
  const auto placeholder = shell.disk / (".sorelind-" + user_id) / "reserve";
  ASSERT_TRUE(std::filesystem::exists(placeholder));
  EXPECT_EQ(std::filesystem::file_size(placeholder), kTestQuota + kTestQuota / 10);
  EXPECT_EQ(shell.step(), kStepSyncFolder);

  ASSERT_EQ(shell.act(actions::DefaultFolder{shell.folder}), "");
  EXPECT_TRUE(std::filesystem::is_directory(shell.folder / "Всегда доступно" / "Документы"));
  {
    auto view = shell.view->lock();
    EXPECT_EQ(view->step, kStepRecoverySheet);
    // On failure only the first four characters are printed, which keeps the recovery code itself
    // out of the test output.
    EXPECT_TRUE(view->sheet.view().starts_with("SC2S")) << view->sheet.view().substr(0, 4);
    EXPECT_TRUE(view->qr.view().starts_with("data:image/png;base64,iVBORw0KGgo"));
    EXPECT_TRUE(view->recovery_required);
    // The view holds the canonical path. If the test folder is reached through a symbolic link,
    // comparing with the raw shell.folder would fail.
    EXPECT_EQ(view->folder, display_path(std::filesystem::canonical(shell.folder)));
  }
  // The settings file must not appear before Finish succeeds: a later sign-in that finds it skips
  // the setup steps and goes straight to work.
  const auto settings_file = shell.data_dir / user_id / "desktop.json";
  EXPECT_FALSE(std::filesystem::exists(settings_file));

  // Not ticked "saved": refused, the sheet stays.
  EXPECT_EQ(shell.act(actions::Finish{false}), error_message(ErrorCode::Invalid));
  EXPECT_EQ(shell.step(), kStepRecoverySheet);
  ASSERT_EQ(shell.act(actions::Finish{true}), "");
  EXPECT_EQ(shell.step(), kStepWorking);
  EXPECT_TRUE(shell.view->lock()->sheet.empty());
  // There are two layers to check: the outer one says whether reading worked, the inner one
  // whether there were settings to read. Both must hold before the double dereference below.
  auto stored = read_settings_file(settings_file);
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->folder, std::filesystem::canonical(shell.folder));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(settings_file.parent_path()),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file left beside it

  shell.write_file("Заметки.txt", "first file");
  shell.cycle();
  EXPECT_EQ(shell.status(), kStatusProtected);
  EXPECT_EQ(shell.status_text(), "Защищено");
  const auto rows = shell.rows();
  // The pointer goes into the local copy above, so it stays good for the checks that follow.
  const FileRow* row = find_row(rows, "Заметки.txt");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->state, "Защищено");
  // "first file" is 5 + 1 + 4 = 10 bytes.
  EXPECT_EQ(row->size, 10u);
  {
    auto view = shell.view->lock();
    EXPECT_EQ(view->error, "");
    EXPECT_EQ(view->file_revision, 1u);
    EXPECT_EQ(view->trash_revision, 1u);
    EXPECT_TRUE(view->checked.has_value());
    EXPECT_TRUE(view->storage.has_value());
    EXPECT_FALSE(view->devices.empty());
    EXPECT_EQ(view->pending, 0u);
  }
  // A version above zero at the service shows that the cycle published a catalogue, and didn't
  // merely mark the row as protected locally.
  EXPECT_GT(service.folder_head(user_id).first, 0u);

  // A cycle that finds the catalogue unchanged leaves the revisions alone.
  shell.cycle();
  EXPECT_EQ(shell.view->lock()->file_revision, 1u);

  // A second file: queued at the start of the cycle, protected after it.
  shell.write_file("b.txt", "second");
  shell.cycle();
  // The row passes through two states within that cycle, yet the revision has moved by one step,
  // from 1 to 2.
  EXPECT_EQ(shell.view->lock()->file_revision, 2u);
  ASSERT_NE(find_row(shell.rows(), "b.txt"), nullptr);
  EXPECT_EQ(find_row(shell.rows(), "b.txt")->state, "Защищено");
}

// Signing in over a running session must replace the heartbeat without leaving the old thread
// behind, and must keep the chosen folder.
TEST_F(WorkerRoadTest, SignInWithAStartedSessionFindsTheSettingsAndGoesToWork) {
  TestShell& first = new_shell("a");
  first.set_up_new_account();
  ASSERT_EQ(first.step(), kStepWorking);
  const std::string folder = first.view->lock()->folder;
  // Fetched before the second sign-in, because that replaces heartbeat_stop and the old channel
  // could no longer be reached through the context.
  const auto first_channel = first.context().heartbeat_stop->channel();

  // The same computer signs in again: the earlier heartbeat thread ends,
  // desktop.json is found and the view goes straight to the working step.
  ASSERT_EQ(first.act(actions::SignIn{std::string(kTestEmail), SecretText::copy_of(kTestPassword)}), "");
  {
    std::unique_lock lock(first_channel->mutex);
    // The predicate is tested before waiting, so a thread that finished earlier isn't missed, and
    // a spurious wake-up doesn't count as the end. The result is false only if the thread is still
    // unfinished after 20 seconds.
    EXPECT_TRUE(first_channel->changed.wait_for(lock, std::chrono::seconds(20), [&] { return first_channel->finished; }));
  }
  EXPECT_NE(first.context().heartbeat_stop->channel(), first_channel);
  EXPECT_EQ(first.step(), kStepWorking);
  EXPECT_EQ(first.view->lock()->folder, folder);
}

// Takes a second computer into the account by pairing and then syncs a file in each direction.
// Neither side moves by itself: each poll() takes its shell one step through the exchange, so the
// order of the polls is part of the test.
TEST_F(WorkerRoadTest, TwoShellsPairAndShareAFile) {
  TestShell& a = new_shell("a");
  a.set_up_new_account();
  a.write_file("from-a.txt", "hello from a");
  a.cycle();
  ASSERT_EQ(a.status(), kStatusProtected);

  TestShell& b = new_shell("b");
  ASSERT_EQ(b.act(actions::Transfer{std::string(kTestEmail), SecretText::copy_of(kTestPassword)}), "");
  {
    auto view = b.view->lock();
    EXPECT_EQ(view->pair_side, kPairJoining);
    EXPECT_EQ(view->pair_text, "Ожидание подтверждения");
  }
  // A second transfer while one is in progress is refused.
  EXPECT_EQ(b.act(actions::Transfer{std::string(kTestEmail), SecretText::copy_of(kTestPassword)}),
            error_message(ErrorCode::Busy));

  // The exchange needs this order: a answers b's request with a challenge, b can reveal only once
  // it has that challenge, and a can check only what b has revealed.
  a.poll();  // lists the request and challenges it
  ASSERT_TRUE(a.context().approving);
  b.poll();  // reveals, shows the code
  a.poll();  // checks the reveal, shows the code
  std::string code_a;
  std::string code_b;
  {
    auto view = a.view->lock();
    EXPECT_EQ(view->pair_side, kPairApproving);
    // Only the beginning is compared, since the number that ends the prompt isn't fixed here.
    EXPECT_TRUE(view->pair_text.starts_with("Новый компьютер просит доступ: test-pc · Компьютер · "));
    code_a = view->pair_code;
  }
  {
    auto view = b.view->lock();
    EXPECT_EQ(view->pair_side, kPairJoining);
    EXPECT_EQ(view->pair_text, kPairCompareText);
    code_b = view->pair_code;
  }
  // Two empty codes would be equal too, so the comparison below proves something only together
  // with this check.
  EXPECT_FALSE(code_a.empty());
  EXPECT_EQ(code_a, code_b);

  // Both people confirm. The approving side shows the confirmed text at once, while b learns of
  // the approval only from its next poll.
  ASSERT_EQ(b.act(actions::PairYes{}), "");
  ASSERT_EQ(a.act(actions::PairYes{}), "");
  EXPECT_EQ(a.view->lock()->pair_text, kPairConfirmedText);
  b.poll();  // approved: finishes and starts the session
  {
    auto view = b.view->lock();
    EXPECT_EQ(view->error, "");
    // The pairing is over, but its closing text stays in the view for the user to read.
    EXPECT_EQ(view->pair_side, kPairNone);
    EXPECT_EQ(view->pair_text, kPairConfirmedText);
    EXPECT_EQ(view->step, kStepReserveDisk);
  }
  ASSERT_TRUE(b.context().session);
  EXPECT_FALSE(b.context().joining);

  // A computer that joined by pairing gets no sheet and may finish unticked.
  ASSERT_EQ(b.act(actions::Disk{b.disk}), "");
  ASSERT_EQ(b.act(actions::DefaultFolder{b.folder}), "");
  EXPECT_TRUE(b.view->lock()->sheet.empty());
  EXPECT_FALSE(b.view->lock()->recovery_required);
  // The same unticked Finish is refused for a new account; here it passes because
  // recovery_required is false.
  ASSERT_EQ(b.act(actions::Finish{false}), "");
  b.cycle();
  EXPECT_EQ(b.status(), kStatusProtected);
  EXPECT_EQ(read_text(b.folder / "from-a.txt"), "hello from a");

  b.write_file("from-b.txt", "hello from b");
  b.cycle();
  // b has to upload before a runs its cycle. The other way round, a would find nothing new and the
  // file would be missing below.
  a.cycle();
  EXPECT_EQ(read_text(a.folder / "from-b.txt"), "hello from b");
  EXPECT_NE(find_row(a.rows(), "from-b.txt"), nullptr);
}

// Follows four deleted files into the trash and back, with the service's limit for a mass deletion
// set below that number.
TEST_F(WorkerRoadTest, MassDeletionNotifiesOnceAndARestoreBringsTheFilesBack) {
  TestShell& shell = new_shell("a");
  shell.set_up_new_account();
  testing::StorageFigures figures;
  // With a limit of 3, deleting four files within the 3600 seconds counts as a mass deletion. The
  // 30 trash days come back as the second number of the notification.
  figures.mass_delete_count = 3;
  figures.mass_delete_seconds = 3600;
  figures.trash_days = 30;
  service.set_storage_figures(user_id, figures);
  for (int i = 0; i < 4; ++i) shell.write_file("f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  shell.cycle();
  ASSERT_EQ(shell.status(), kStatusProtected);
  EXPECT_TRUE(shell.notifications.empty());

  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) names.push_back("f" + std::to_string(i) + ".txt");
  ASSERT_EQ(shell.act(actions::DeleteFiles{names}), "");
  // The local file is gone as soon as the action returns; the trash rows are checked only after
  // the following cycle.
  EXPECT_FALSE(std::filesystem::exists(shell.folder / "f0.txt"));
  shell.cycle();
  ASSERT_EQ(shell.status(), kStatusProtected);
  std::vector<std::string> ids;
  {
    auto view = shell.view->lock();
    EXPECT_EQ(view->mass_count, 4u);
    EXPECT_EQ(view->trash_count, 4u);
    // The ids are copied out while the view is locked, because the restore further down needs them
    // after the lock has ended.
    for (const TrashRow& row : view->trash_rows) ids.push_back(row.id);
  }
  ASSERT_EQ(shell.notifications.size(), 1u);
  // The pair holds the number of deleted files and the days they stay in the trash, here 4 and 30.
  EXPECT_EQ(shell.notifications[0], std::make_pair(std::uint64_t{4}, std::uint64_t{30}));
  shell.cycle();  // the same deletion again: no second notification
  EXPECT_EQ(shell.notifications.size(), 1u);

  // The flag true asks for a restore. The mass deletion count drops from 4 to 0 at once, while the
  // trash count and the files themselves are checked after the next cycle.
  ASSERT_EQ(shell.act(actions::TrashChange{ids, true}), "");
  EXPECT_EQ(shell.view->lock()->mass_count, 0u);
  shell.cycle();
  EXPECT_EQ(shell.view->lock()->trash_count, 0u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(read_text(shell.folder / ("f" + std::to_string(i) + ".txt")), "content " + std::to_string(i));
  }
}

// Losing the connection is a state to show and wait out: the view's error stays empty, the new
// file is marked as waiting, and the next cycle after the connection returns uploads it without
// any user action.
TEST_F(WorkerRoadTest, OfflineCyclesShowItAndTheNextCycleOnlineGoesOn) {
  TestShell& shell = new_shell("a");
  shell.set_up_new_account();
  shell.write_file("kept.txt", "kept");
  shell.cycle();
  ASSERT_EQ(shell.status(), kStatusProtected);

  testing::Fault offline;
  // A count of 0 keeps the fault in force until clear_faults(). With no method or path set, it
  // isn't tied to one kind of request.
  offline.times = 0;
  offline.drop_connection = true;
  service.add_fault(offline);
  shell.write_file("new.txt", "waits for the connection");
  shell.cycle();
  EXPECT_EQ(shell.status(), kStatusOffline);
  EXPECT_EQ(shell.status_text(), "Нет связи с облаком");
  EXPECT_EQ(shell.view->lock()->error, "");
  const auto rows = shell.rows();
  ASSERT_NE(find_row(rows, "new.txt"), nullptr);
  EXPECT_EQ(find_row(rows, "new.txt")->state, "Ждёт связи");
  EXPECT_EQ(find_row(rows, "new.txt")->hint, kOfflineHint);
  EXPECT_EQ(find_row(rows, "kept.txt")->state, "Защищено");
  // Only new.txt is pending; kept.txt was uploaded before the connection went and keeps its
  // protected state.
  EXPECT_EQ(shell.view->lock()->pending, 1u);
  const std::string log = read_text(shell.data_dir / "errors.log");
  // Though the view shows no error, the failure is logged. The log line ends with the word sync,
  // the message and a newline.
  EXPECT_NE(log.find(" sync " + std::string(error_message(ErrorCode::Unavailable)) + "\n"), std::string::npos);

  service.clear_faults();
  shell.cycle();
  EXPECT_EQ(shell.status(), kStatusProtected);
  EXPECT_EQ(find_row(shell.rows(), "new.txt")->state, "Защищено");
}

TEST_F(WorkerRoadTest, DamagedReplyStopsTheCycleAsTrustAndTheNextHonestCycleGoesOn) {
  TestShell& a = new_shell("a");
  a.set_up_new_account();
  a.write_file("doc.txt", "original text");
  a.cycle();
  ASSERT_EQ(a.status(), kStatusProtected);

  // The catalogue object that the folder head names, served with one byte
  // flipped to the other computer's next cycle.
  const auto [version, catalog_id] = service.folder_head(user_id);
  ASSERT_FALSE(catalog_id.empty());
  std::string damaged = service.object_bytes(user_id, catalog_id).value();
  // Flips the lowest bit of the middle byte, so 0x41 would become 0x40. The length stays the same,
  // so the damage can't be noticed by size. The cast is there because ^ works on int.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x01);

  // Gives the cycle something to upload. Without a waiting change, an unchanged version at the
  // service would not show that sending was stopped.
  a.write_file("later.txt", "more");
  testing::Fault fault;
  fault.method = "GET";
  // The fault is bound to reading this one object, so other requests still get honest answers and
  // the failure can only come from the catalogue's content.
  fault.path = "/v1/objects/" + catalog_id + "/data";
  fault.times = 0;
  fault.replace_body = damaged;
  service.add_fault(fault);
  a.cycle();
  {
    auto view = a.view->lock();
    EXPECT_EQ(view->status, kStatusTrust);
    EXPECT_EQ(view->status_text,
              "Подлинность данных не подтверждена. Отправка остановлена. Передайте журнал ошибок поддержке.");
    EXPECT_EQ(view->error, error_message(ErrorCode::Trust));
  }
  const std::string log = read_text(a.data_dir / "errors.log");
  EXPECT_NE(log.find(" sync " + std::string(error_message(ErrorCode::Trust)) + "\n"), std::string::npos);
  EXPECT_EQ(service.folder_head(user_id).first, version);  // nothing published
  EXPECT_EQ(read_text(a.folder / "doc.txt"), "original text");
  EXPECT_EQ(read_text(a.folder / "later.txt"), "more");

  service.clear_faults();
  a.cycle();
  EXPECT_EQ(a.status(), kStatusProtected);
  EXPECT_EQ(a.view->lock()->error, "");
  // The version moves on now because later.txt, held back by the refused cycle, is published.
  EXPECT_GT(service.folder_head(user_id).first, version);
}

// Two programs of one computer and account (the same folders and keys): the
// first that runs a cycle keeps the account's state folder for its session;
// the other runs no pass, says why, and takes over once the first signs out.
TEST_F(WorkerRoadTest, TwoWorkersOnOneAccountFolderOnlyOneRunsPasses) {
  TestShell& first = new_shell("a");
  first.set_up_new_account();
  // The same shell name and the first shell's secrets make this a second program on the same
  // folders, not a second computer.
  TestShell& second = new_shell("a", first.secrets);
  ASSERT_EQ(second.act(actions::SignIn{std::string(kTestEmail), SecretText::copy_of(kTestPassword)}), "");
  ASSERT_EQ(second.step(), kStepWorking);
  ASSERT_EQ(second.context().settings->folder, first.context().settings->folder);

  first.write_file("one.txt", "one");
  first.cycle();
  ASSERT_EQ(first.status(), kStatusProtected);
  const auto version = service.folder_head(user_id).first;

  // Leaves work in the shared folder, so that a pass by the second program would show up as a new
  // version at the service.
  first.write_file("two.txt", "two");
  // Two rounds show that the second program keeps being refused, not just on its first try.
  for (int i = 0; i < 2; ++i) {
    second.cycle();
    EXPECT_EQ(second.status(), kHeldElsewhereStatus);
    EXPECT_EQ(second.status_text(), kHeldElsewhereText);
  }
  // No pass of the second: nothing uploaded, no rows, devices or catalogue.
  EXPECT_EQ(service.folder_head(user_id).first, version);
  {
    auto view = second.view->lock();
    EXPECT_TRUE(view->file_rows.empty());
    EXPECT_TRUE(view->devices.empty());
    EXPECT_FALSE(view->last_catalog_version.has_value());
    EXPECT_EQ(view->error, "");
  }
  // Finding the account held by another program isn't logged as an error.
  EXPECT_FALSE(std::filesystem::exists(second.data_dir / "errors.log"));

  // The first goes on with its passes.
  first.cycle();
  EXPECT_EQ(first.status(), kStatusProtected);
  EXPECT_GT(service.folder_head(user_id).first, version);
  ASSERT_NE(find_row(first.rows(), "two.txt"), nullptr);

  // Signed out, the first lets the account go; the second's next cycle runs.
  ASSERT_EQ(first.act(actions::Logout{}), "");
  second.write_file("three.txt", "three");
  second.cycle();
  EXPECT_EQ(second.status(), kStatusProtected);
  ASSERT_NE(find_row(second.rows(), "three.txt"), nullptr);
  EXPECT_EQ(find_row(second.rows(), "three.txt")->state, "Защищено");
}

// Logout must clear what belongs to the account, end the session at the service and stop the
// heartbeat, while the two preferences set at the start survive.
TEST_F(WorkerRoadTest, LogoutResetsTheViewAndEndsTheSession) {
  TestShell& shell = new_shell("a");
  {
    auto view = shell.view->lock();
    // These two values must still be there after logout. The default folder set next to them must
    // be emptied.
    view->night_updates = false;
    view->close_to_tray = true;
    view->default_folder = "/home/u/Сорелинд облако";
  }
  shell.set_up_new_account();
  shell.write_file("x.txt", "x");
  shell.cycle();
  shell.cycle();  // keeps the published catalogue for the next pass
  ASSERT_EQ(shell.status(), kStatusProtected);
  ASSERT_FALSE(shell.context().pass_memory->catalog.empty());
  // Taken before logout, which empties heartbeat_stop in the context.
  const auto channel = shell.context().heartbeat_stop->channel();
  // Clears the record, so that a session deletion found below must have been sent by the logout.
  service.clear_requests();

  ASSERT_EQ(shell.act(actions::Logout{}), "");
  {
    std::unique_lock lock(channel->mutex);
    EXPECT_TRUE(channel->changed.wait_for(lock, std::chrono::seconds(20), [&] { return channel->finished; }));
  }
  {
    auto view = shell.view->lock();
    EXPECT_EQ(view->step, kStepSignIn);
    EXPECT_EQ(view->status, "");
    EXPECT_EQ(view->status_text, "");
    EXPECT_EQ(view->folder, "");
    EXPECT_EQ(view->log_path, "");
    EXPECT_EQ(view->default_folder, "");
    EXPECT_TRUE(view->file_rows.empty());
    EXPECT_FALSE(view->storage.has_value());
    EXPECT_FALSE(view->last_catalog_version.has_value());
    EXPECT_EQ(view->file_revision, 0u);
    EXPECT_FALSE(view->night_updates);
    EXPECT_TRUE(view->close_to_tray);
  }
  EXPECT_FALSE(shell.context().session);
  EXPECT_FALSE(shell.context().settings);
  EXPECT_FALSE(shell.context().heartbeat_stop);
  EXPECT_TRUE(shell.context().pass_memory->catalog.empty());
  bool ended = false;
  for (const auto& request : service.requests()) {
    if (request.method == "DELETE" && request.path == "/v1/sessions") ended = true;
  }
  EXPECT_TRUE(ended);
  // Not at the working step any more: no cycle runs.
  EXPECT_FALSE(shell.worker->at_working_step());
  // Logging out again, signed out already, succeeds.
  EXPECT_EQ(shell.act(actions::Logout{}), "");
}

// Checks the limits of the file actions: refused before a folder is chosen, never overwriting a
// file, and kept inside the sync folder.
TEST_F(WorkerRoadTest, FileActionsNeedTheSyncFolderAndKeepExistingFiles) {
  TestShell& shell = new_shell("a");
  const std::string invalid(error_message(ErrorCode::Invalid));
  EXPECT_EQ(shell.act(actions::AddFiles{{shell.base / "none"}}), invalid);
  EXPECT_EQ(shell.act(actions::DeleteFiles{{"x"}}), invalid);
  EXPECT_EQ(shell.act(actions::OpenItem{"x", false}), invalid);
  EXPECT_EQ(shell.act(actions::OpenFolder{}), invalid);
  EXPECT_EQ(shell.act(actions::TrashChange{{}, true}), invalid);
  // Retry is the exception in this group: it succeeds even without a folder.
  EXPECT_EQ(shell.act(actions::Retry{}), "");

  shell.set_up_new_account();
  const auto outside = shell.base / "outside";
  std::filesystem::create_directories(outside);
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the action reads it.
  std::ofstream(outside / "one.txt") << "one";
  std::ofstream(outside / "two.txt") << "two";
  // CON is a device name on Windows even with an extension, so such a file couldn't be synced to
  // every computer. It is refused although it exists.
  std::ofstream(outside / "CON.txt") << "reserved";
  shell.write_file("two.txt", "already here");
  // one.txt is copied; two.txt exists: the system's message, the file kept.
  const std::string shown = shell.act(actions::AddFiles{{outside / "one.txt", outside / "two.txt"}});
  EXPECT_EQ(shown, std::error_code(EEXIST, std::generic_category()).message());
  EXPECT_EQ(read_text(shell.folder / "one.txt"), "one");
  EXPECT_EQ(read_text(shell.folder / "two.txt"), "already here");
  EXPECT_EQ(shell.act(actions::AddFiles{{outside / "CON.txt"}}), invalid);

  EXPECT_EQ(shell.act(actions::DeleteFiles{{"Всегда доступно"}}), invalid);
  EXPECT_TRUE(std::filesystem::is_directory(shell.folder / "Всегда доступно"));

  // The flag chooses what the opener does: true reveals the item in its folder, false opens it.
  // Both get the canonical path.
  ASSERT_EQ(shell.act(actions::OpenItem{"one.txt", true}), "");
  ASSERT_EQ(shell.act(actions::OpenItem{"one.txt", false}), "");
  const auto canonical = std::filesystem::canonical(shell.folder);
  ASSERT_EQ(shell.opener->calls.size(), 2u);
  EXPECT_EQ(shell.opener->calls[0], "reveal " + (canonical / "one.txt").string());
  EXPECT_EQ(shell.opener->calls[1], "open " + (canonical / "one.txt").string());
  // A valid name whose file is missing gives the system's message, whereas the name below, which
  // climbs out of the sync folder, is refused as invalid.
  EXPECT_EQ(shell.act(actions::OpenItem{"gone.txt", false}),
            std::error_code(ENOENT, std::generic_category()).message());
  EXPECT_EQ(shell.act(actions::OpenItem{"../outside/one.txt", false}), invalid);
  ASSERT_EQ(shell.act(actions::OpenFolder{}), "");
  EXPECT_EQ(shell.opener->calls.back(), "open " + canonical.string());
}

// Showing the sheet again takes the account password, and saving works only while the sheet is
// shown.
TEST_F(WorkerRoadTest, RecoverySheetIsShownSavedOnceAndHidden) {
  TestShell& shell = new_shell("a");
  shell.set_up_new_account();
  const std::string auth(error_message(ErrorCode::Authentication));
  EXPECT_EQ(shell.act(actions::ShowSheet{SecretText::copy_of("wrong password")}), auth);
  EXPECT_TRUE(shell.view->lock()->sheet.empty());
  // No sheet shown: saving gives the sheet-code message and makes no file.
  const auto pdf = shell.base / "Sorelind-recovery.pdf";
  EXPECT_EQ(shell.act(actions::SaveSheet{pdf}), "Введите код целиком, начиная с SC2S.");
  EXPECT_FALSE(std::filesystem::exists(pdf));

  ASSERT_EQ(shell.act(actions::ShowSheet{SecretText::copy_of(kTestPassword)}), "");
  EXPECT_FALSE(shell.view->lock()->sheet.empty());
  ASSERT_EQ(shell.act(actions::SaveSheet{pdf}), "");
  EXPECT_TRUE(read_text(pdf).starts_with("%PDF-1.4\n"));
  // Saving to the same path again fails and leaves the first PDF in place.
  EXPECT_EQ(shell.act(actions::SaveSheet{pdf}), error_message(ErrorCode::Io));
  EXPECT_TRUE(read_text(pdf).starts_with("%PDF-1.4\n"));
  ASSERT_EQ(shell.act(actions::HideSheet{}), "");
  EXPECT_TRUE(shell.view->lock()->sheet.empty());
  // Hiding has to clear the QR image as well, since it is held in the view beside the sheet.
  EXPECT_TRUE(shell.view->lock()->qr.empty());
}

TEST_F(WorkerRoadTest, InvitationsAreCreatedListedRevokedAndHidden) {
  TestShell& shell = new_shell("a");
  // Without a session this gives the authentication message, not the invalid one that the file
  // actions give before setup.
  EXPECT_EQ(shell.act(actions::CreateInvite{}), error_message(ErrorCode::Authentication));
  shell.set_up_new_account();
  ASSERT_EQ(shell.act(actions::CreateInvite{}), "");
  std::string id;
  {
    auto view = shell.view->lock();
    EXPECT_TRUE(view->invite_link.view().starts_with("https://invite.example.org/register?invite="));
    ASSERT_EQ(view->invites.size(), 1u);
    id = view->invites[0].id;
  }
  ASSERT_EQ(shell.act(actions::RevokeInvite{id}), "");
  // Revoking the invitation also removes its link from the view, so a dead link isn't left on
  // show.
  EXPECT_TRUE(shell.view->lock()->invite_link.empty());

  testing::ServiceConfig config;
  // With no invite site configured the action still succeeds; the view carries a flag in place of
  // an error.
  config.invite_site = std::nullopt;
  service.set_config(config);
  ASSERT_EQ(shell.act(actions::CreateInvite{}), "");
  EXPECT_TRUE(shell.view->lock()->invite_site_missing);
  ASSERT_EQ(shell.act(actions::HideInvite{}), "");
}

TEST_F(WorkerRoadTest, PairNoAndPairYesWithoutAPairing) {
  TestShell& shell = new_shell("a");
  // With no pairing under way, yes changes nothing, while no still sets the cancelled text.
  ASSERT_EQ(shell.act(actions::PairYes{}), "");
  EXPECT_EQ(shell.view->lock()->pair_text, "");
  ASSERT_EQ(shell.act(actions::PairNo{}), "");
  EXPECT_EQ(shell.view->lock()->pair_text, "Подключение отменено");
  // No session, no joining request: a poll sends nothing.
  service.clear_requests();
  shell.poll();
  EXPECT_TRUE(service.requests().empty());
}

// Sign-in counts as done only after a first heartbeat. When that fails, neither the session nor
// the heartbeat may remain, and the view stays on the sign-in step.
TEST_F(WorkerRoadTest, FailedFirstHeartbeatStartsNothing) {
  TestShell& shell = new_shell("a");
  testing::Fault fault;
  fault.method = "POST";
  // Only the heartbeat is cut off, so the earlier requests of the sign-in get through and the
  // failure comes late in the action.
  fault.path = "/v1/heartbeat";
  fault.times = 0;
  fault.drop_connection = true;
  service.add_fault(fault);
  EXPECT_EQ(shell.act(actions::SignIn{std::string(kTestEmail), SecretText::copy_of(kTestPassword)}),
            error_message(ErrorCode::Unavailable));
  EXPECT_FALSE(shell.context().session);
  EXPECT_FALSE(shell.context().heartbeat_stop);
  EXPECT_EQ(shell.step(), kStepSignIn);
  const std::string log = read_text(shell.data_dir / "errors.log");
  // Failures of a user action are logged with the word action, those of a cycle with sync.
  EXPECT_NE(log.find(" action " + std::string(error_message(ErrorCode::Unavailable)) + "\n"), std::string::npos);
}

// The name comes from the other computer, so it is cleaned before it enters the prompt. This needs
// no shell or service, hence the plain TEST.
TEST(PairingPrompt, CleansTheOtherComputersNameAndNamesItsKind) {
  struct Case {
    std::string name;
    std::string kind;
    std::string prompt;
  };
  const std::string long_name(80, 'x');
  // The kind is matched by exact case: "computer" gives Компьютер, while "Computer" and "phone"
  // both give Телефон. Control characters are dropped one by one, so the newline and the escape
  // byte go but the printable "[31m" stays. A name of 80 characters is cut to 64, and an empty one
  // is replaced by the word for a computer.
  const Case cases[] = {
      {"Ноутбук", "computer", "Новый компьютер просит доступ: Ноутбук · Компьютер · 1700000000"},
      {"pc", "Computer", "Новый компьютер просит доступ: pc · Телефон · 1700000000"},
      {"pc", "phone", "Новый компьютер просит доступ: pc · Телефон · 1700000000"},
      {"a\nb\x1b[31mc", "computer", "Новый компьютер просит доступ: ab[31mc · Компьютер · 1700000000"},
      {long_name, "computer", "Новый компьютер просит доступ: " + std::string(64, 'x') + " · Компьютер · 1700000000"},
      {"", "computer", "Новый компьютер просит доступ: Компьютер · Компьютер · 1700000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(approving_prompt(c.name, c.kind, 1'700'000'000), c.prompt) << c.name;
}

}  // namespace
}  // namespace sc::shell
