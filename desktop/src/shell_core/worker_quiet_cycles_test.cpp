// Cycles at rest: once a cycle found nothing to do and the folder watch
// vouches that nothing changed, cycles ask the service as always but leave
// the folder unwalked; every change made here or on another computer is
// still taken at the next cycle, and a change no watch reports is found by
// the full walk that comes at least every five minutes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "desktop-core/paths/fault_injecting_file_system.h"
#include "desktop-core/sync/folder_watch.h"
#include "desktop/src/shell_core/worker_quiet_cycles_fixture.h"

namespace sc::shell {
namespace {

using sc::testing::FaultInjectingFileSystem;
using sc::testing::FsCall;

void set_modified(const std::filesystem::path& file, std::int64_t seconds) {
  const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                    {.tv_sec = static_cast<time_t>(seconds), .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

std::optional<FileRow> row_of(TestShell& shell, std::string_view name) {
  for (const FileRow& row : shell.rows()) {
    if (row.name == name) return row;
  }
  return std::nullopt;
}

std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The journal of the shell's one account.
std::filesystem::path journal_of(TestShell& shell) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(shell.data_dir)) {
    if (entry.path().filename() == "sync.e1") return entry.path();
  }
  ADD_FAILURE() << "no journal under " << shell.data_dir;
  return {};
}

TEST_F(QuietCyclesTest, AQuietCycleAsksTheServiceButReadsNoFileOfTheFolder) {
  TestShell& a = counted_shell("a");
  a.set_up_new_account();
  a.write_file("a.txt", "first");
  a.write_file("Папка/b.txt", "second");
  settle_new_files(a);
  const std::vector<FileRow> rows = a.rows();
  const std::uint64_t revision = a.view->lock()->file_revision;

  service.clear_requests();
  FaultInjectingFileSystem& fs = *counted.at(&a);
  fs.reset_counts();
  a.cycle();
  EXPECT_EQ(fs.calls(FsCall::ListDir), 0u);
  for (const std::string& name : fs.opened_names()) {
    EXPECT_EQ(name.find("a.txt"), std::string::npos) << name;
    EXPECT_EQ(name.find("b.txt"), std::string::npos) << name;
  }
  std::set<std::string> asked;
  for (const auto& request : service.requests()) asked.insert(request.method + " " + request.path);
  for (const char* expected : {"GET /v1/folder-head", "GET /v1/devices", "GET /v1/storage", "PUT /v1/storage",
                               "GET /v1/storage/expired"}) {
    EXPECT_TRUE(asked.contains(expected)) << expected;
  }
  EXPECT_EQ(a.rows(), rows);
  EXPECT_EQ(a.view->lock()->file_revision, revision);
  EXPECT_EQ(a.status(), kStatusProtected);
  EXPECT_EQ(a.status_text(), "Защищено");
}

// Each change made while the folder is quiet is taken at the very next
// cycle, and the cycles after it are quiet again.
TEST_F(QuietCyclesTest, EveryLocalChangeIsSeenAtTheNextCycle) {
  TestShell& a = counted_shell("a");
  a.set_up_new_account();
  a.write_file("a.txt", "first");
  a.write_file("Папка/b.txt", "second");
  a.write_file("Папка/c.txt", "third");
  settle_new_files(a);

  struct LocalChange {
    std::string_view what;
    std::function<void()> make;
    std::function<void()> check;
  };
  const std::vector<LocalChange> changes = {
      {"edited",
       [&] { a.write_file("a.txt", "edited, and longer than before"); },
       [&] {
         const auto row = row_of(a, "a.txt");
         ASSERT_TRUE(row);
         EXPECT_EQ(row->size, 30u);
         EXPECT_FALSE(row->is_issue());
       }},
      {"created in a new subfolder", [&] { a.write_file("Новая/глубже/d.txt", "new"); },
       [&] {
         const auto row = row_of(a, "Новая/глубже/d.txt");
         ASSERT_TRUE(row);
         EXPECT_FALSE(row->is_issue());
       }},
      {"renamed", [&] { std::filesystem::rename(a.folder / "Папка/b.txt", a.folder / "Папка/b2.txt"); },
       [&] {
         EXPECT_FALSE(row_of(a, "Папка/b.txt"));
         const auto row = row_of(a, "Папка/b2.txt");
         ASSERT_TRUE(row);
         EXPECT_FALSE(row->is_issue());
       }},
      {"deleted", [&] { std::filesystem::remove(a.folder / "Папка/c.txt"); },
       [&] {
         EXPECT_FALSE(row_of(a, "Папка/c.txt"));
         EXPECT_EQ(a.view->lock()->trash_rows.size(), 1u);
       }},
      // Last: a touched file keeps its older entry in the catalogue, and the
      // rows rebuilt from the next catalogue that changes show that time
      // until the cycle after (one more walk).
      {"touched", [&] { set_modified(a.folder / "a.txt", 1'650'000'000); },
       [&] {
         const auto row = row_of(a, "a.txt");
         ASSERT_TRUE(row);
         EXPECT_EQ(row->date, 1'650'000'000u);
         EXPECT_FALSE(row->is_issue());
       }},
  };
  for (const LocalChange& change : changes) {
    SCOPED_TRACE(change.what);
    change.make();
    EXPECT_TRUE(cycle_walks(a));
    EXPECT_EQ(a.status(), kStatusProtected);
    change.check();
    expect_quiet_after_one_walk(a);
  }
}

TEST_F(QuietCyclesTest, AFileAnotherComputerPublishesIsDownloadedWhileTheFolderIsQuiet) {
  TestShell& a = counted_shell("a");
  a.set_up_new_account();
  a.write_file("a.txt", "first");
  a.cycle();
  TestShell& b = counted_shell("b");
  join_by_pairing(a, b);
  EXPECT_EQ(walks_before_quiet(b), 3);  // the download, then as below

  a.write_file("Из другого/новый.txt", "published by a");
  a.cycle();
  b.cycle();
  EXPECT_EQ(read_bytes(b.folder / "Из другого/новый.txt"), "published by a");
  const auto row = row_of(b, "Из другого/новый.txt");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->is_issue());
  EXPECT_EQ(b.status(), kStatusProtected);
  // The journal does not keep what a download leaves for the next pass to
  // fingerprint: one cycle fingerprints the downloaded file and records it,
  // the next finds nothing to do, and then cycles are quiet.
  EXPECT_EQ(walks_before_quiet(b), 2);
  EXPECT_TRUE(row_of(b, "Из другого/новый.txt"));
}

// The journal is taken from memory only while its file is the very file
// read: one rewritten in place with the same size and time is read again
// (here it is damaged, so the pass starts over and writes a sound one).
TEST_F(QuietCyclesTest, AJournalChangedUnderTheProgramIsReadAgain) {
  TestShell& a = counted_shell("a");
  a.set_up_new_account();
  a.write_file("a.txt", "first");
  settle_new_files(a);

  const std::filesystem::path journal = journal_of(a);
  struct stat before {};
  ASSERT_EQ(::stat(journal.c_str(), &before), 0);
  const std::string damaged(static_cast<std::size_t>(before.st_size), 'x');
  {
    std::fstream file(journal, std::ios::in | std::ios::out | std::ios::binary);
    file.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, journal.c_str(), times, 0), 0);

  a.cycle();
  EXPECT_NE(read_bytes(journal), damaged);
  EXPECT_EQ(a.status(), kStatusProtected);
  EXPECT_EQ(a.view->lock()->error, "");
  expect_quiet_after_one_walk(a);
}

// An intake record beside the journal (left by a pass that was killed, say)
// is read by the next pass, never passed over: here it is damaged, so the
// pass removes it.
TEST_F(QuietCyclesTest, AnIntakeRecordThatAppearsIsReadByTheNextPass) {
  TestShell& a = counted_shell("a");
  a.set_up_new_account();
  a.write_file("a.txt", "first");
  settle_new_files(a);

  const std::filesystem::path intake = journal_of(a).replace_extension("intake");
  std::ofstream(intake, std::ios::binary) << "not an intake record";
  a.cycle();
  EXPECT_FALSE(std::filesystem::exists(intake));
  EXPECT_EQ(a.status(), kStatusProtected);
  EXPECT_EQ(walks_before_quiet(a), 0);
}

// A write through a memory mapping reaches the file without any event. The
// quiet cycles miss it, as they must; the full walk five minutes after the
// last one finds it.
TEST_F(QuietCyclesTest, AChangeNoWatchReportsIsFoundByTheWalkEveryFiveMinutes) {
  TestShell& a = counted_shell("a");
  a.set_up_new_account();
  a.write_file("mapped.txt", "mapped content");
  set_modified(a.folder / "mapped.txt", 1'600'000'000);
  settle_new_files(a);
  const std::uint64_t revision = a.view->lock()->file_revision;

  const int fd = ::open((a.folder / "mapped.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* mapped = ::mmap(nullptr, 14, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);  // the mapping keeps the file open, so its end reports nothing yet
  ASSERT_NE(mapped, MAP_FAILED);
  std::memcpy(mapped, "MAPPED", 6);
  ASSERT_EQ(::msync(mapped, 14, MS_SYNC), 0);
  struct stat now {};
  ASSERT_EQ(::stat((a.folder / "mapped.txt").c_str(), &now), 0);
  ASSERT_NE(now.st_mtim.tv_sec, 1'600'000'000) << "the system did not date the mapped write";

  clock.advance(kLongestWithoutWalk - std::chrono::seconds(10));
  EXPECT_FALSE(cycle_walks(a));
  EXPECT_EQ(row_of(a, "mapped.txt")->date, 1'600'000'000u);

  clock.advance(std::chrono::seconds(10));
  EXPECT_TRUE(cycle_walks(a));
  EXPECT_EQ(row_of(a, "mapped.txt")->date, static_cast<std::uint64_t>(now.st_mtim.tv_sec));
  EXPECT_FALSE(row_of(a, "mapped.txt")->is_issue());
  EXPECT_GT(a.view->lock()->file_revision, revision);  // published
  ::munmap(mapped, 14);
}

// The walk that falls due five minutes after the last one does not count
// while its cycle fails, yet failing cycles walk no more often than cycles
// at rest: at most once per five minutes. The first cycle that ends well
// walks and publishes an edit no watch reports. Here one request of the due
// cycle is refused, or every request for ten minutes.
struct Refusal {
  const char* name;
  std::string path;  // every path when empty
  int times;         // 0: until cleared
  std::chrono::seconds lasting;
};

class DueWalkTest : public QuietCyclesTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(DueWalkTest, StaysDueUntilACycleThatWalkedEndsWell) {
  TestShell& a = counted_shell("a");
  a.set_up_new_account();
  a.write_file("a.txt", "first");
  settle_new_files(a);
  const std::vector<FileRow> rows = a.rows();
  const std::optional<std::uint64_t> version = a.view->lock()->last_catalog_version;
  ASSERT_TRUE(version.has_value());

  edit_unseen(a.folder / "a.txt", a.data_dir / "outside-link", "FIRST");
  EXPECT_FALSE(cycle_walks(a));
  clock.advance(kLongestWithoutWalk);

  testing::Fault refused;
  refused.path = GetParam().path;
  refused.times = GetParam().times;
  refused.status = 503;
  service.add_fault(refused);
  FaultInjectingFileSystem& fs = *counted.at(&a);
  std::int64_t walks = 0;
  const auto failing_cycle = [&] {
    fs.reset_counts();
    a.cycle();
    if (fs.calls(FsCall::ListDir) > 0) ++walks;
    EXPECT_NE(a.status(), kStatusProtected);
    EXPECT_EQ(a.rows(), rows);  // the listing cannot tell the edit
  };
  failing_cycle();
  for (auto failing = std::chrono::seconds(0); failing < GetParam().lasting; failing += std::chrono::seconds(50)) {
    clock.advance(std::chrono::seconds(50));
    failing_cycle();
  }
  EXPECT_LE(walks, GetParam().lasting / kLongestWithoutWalk + 1) << "failing cycles walked more often than at rest";
  service.clear_faults();
  clock.advance(std::chrono::seconds(50));
  EXPECT_TRUE(cycle_walks(a));
  EXPECT_EQ(a.status(), kStatusProtected);
  EXPECT_GT(a.view->lock()->last_catalog_version.value_or(0), *version) << "the edit was not published";
  const auto files = server_files(a);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->at("a.txt"), sha256_of("FIRST"));
  EXPECT_EQ(walks_before_quiet(a), 1);
}

INSTANTIATE_TEST_SUITE_P(Refusals, DueWalkTest,
                         ::testing::Values(Refusal{"DevicesOnce", "/v1/devices", 1, std::chrono::seconds(0)},
                                           Refusal{"EveryRequestForTenMinutes", "", 0, std::chrono::minutes(10)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Twelve minutes without the service, a cycle every 30 s, and an edit no
// watch reports in the first minute: the cycles walk the folder no more
// often than at rest (at most three of them), and the first cycle that ends
// well publishes the edit. The service is unreachable, or it answers the
// cycle's first request and refuses the next.
struct Outage {
  const char* name;
  std::string path;  // every path when empty
  bool unreachable;  // the connection drops; else 503
};

class OutageTest : public QuietCyclesTest, public ::testing::WithParamInterface<Outage> {};

TEST_P(OutageTest, WalksAsAtRestAndTheFirstGoodCyclePublishesAnUnseenEdit) {
  TestShell& a = counted_shell("a");
  a.set_up_new_account();
  a.write_file("a.txt", "first");
  settle_new_files(a);
  const std::vector<FileRow> rows = a.rows();

  testing::Fault outage;
  outage.path = GetParam().path;
  outage.times = 0;
  outage.drop_connection = GetParam().unreachable;
  if (!GetParam().unreachable) outage.status = 503;
  service.add_fault(outage);
  FaultInjectingFileSystem& fs = *counted.at(&a);
  int walks = 0;
  for (int cycle = 1; cycle <= 24; ++cycle) {
    clock.advance(std::chrono::seconds(30));
    if (cycle == 2) edit_unseen(a.folder / "a.txt", a.data_dir / "outside-link", "FIRST");
    fs.reset_counts();
    a.cycle();
    if (fs.calls(FsCall::ListDir) > 0) ++walks;
    EXPECT_NE(a.status(), kStatusProtected) << "cycle " << cycle;
  }
  EXPECT_LE(walks, 3);
  EXPECT_EQ(a.rows(), rows);

  service.clear_faults();
  clock.advance(std::chrono::seconds(30));
  a.cycle();
  EXPECT_EQ(a.status(), kStatusProtected);
  const auto files = server_files(a);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->at("a.txt"), sha256_of("FIRST")) << "the edit was not published";
  EXPECT_EQ(walks_before_quiet(a), 1);
}

INSTANTIATE_TEST_SUITE_P(Outages, OutageTest,
                         ::testing::Values(Outage{"Unreachable", "", true}, Outage{"DevicesRefused", "/v1/devices", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Offline at rest costs no walk either; a change made meanwhile is walked
// at once and shown waiting for the connection.
TEST_F(QuietCyclesTest, OfflineCyclesAtRestStayQuietAndAChangeIsShownWaiting) {
  TestShell& a = counted_shell("a");
  a.set_up_new_account();
  a.write_file("a.txt", "first");
  settle_new_files(a);

  testing::Fault offline;
  offline.times = 0;
  offline.drop_connection = true;
  service.add_fault(offline);
  for (int i = 0; i < 2; ++i) {
    FaultInjectingFileSystem& fs = *counted.at(&a);
    fs.reset_counts();
    a.cycle();
    EXPECT_EQ(fs.calls(FsCall::ListDir), 0u) << "offline cycle " << i;
    EXPECT_EQ(a.status(), kStatusOffline);
  }
  a.write_file("new.txt", "waits for the connection");
  FaultInjectingFileSystem& fs = *counted.at(&a);
  fs.reset_counts();
  a.cycle();
  EXPECT_GT(fs.calls(FsCall::ListDir), 0u);
  const auto row = row_of(a, "new.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "Ждёт связи");

  service.clear_faults();
  a.cycle();
  EXPECT_EQ(a.status(), kStatusProtected);
  EXPECT_FALSE(row_of(a, "new.txt")->is_issue());
  EXPECT_EQ(walks_before_quiet(a), 1);
}

// A change the listing cannot tell (the same size and second) seen by the
// watch while offline: the cycles after it must not take the last pass's
// word for the folder, so the pass reads the file once the service answers.
TEST_F(QuietCyclesTest, AChangeTheWatchSawWhileOfflineIsTakenWhenTheConnectionReturns) {
  TestShell& a = counted_shell("a");
  a.set_up_new_account();
  a.write_file("a.txt", "first");
  settle_new_files(a);
  const std::uint64_t revision = a.view->lock()->file_revision;

  testing::Fault offline;
  offline.times = 0;
  offline.drop_connection = true;
  service.add_fault(offline);
  a.cycle();
  struct stat before {};
  ASSERT_EQ(::stat((a.folder / "a.txt").c_str(), &before), 0);
  a.write_file("a.txt", "FIRST");
  const long nanoseconds = (before.st_mtim.tv_nsec + 1) % 1'000'000'000;
  const struct timespec times[2] = {before.st_atim, {.tv_sec = before.st_mtim.tv_sec, .tv_nsec = nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (a.folder / "a.txt").c_str(), times, 0), 0);
  for (int i = 0; i < 2; ++i) {
    a.cycle();
    EXPECT_EQ(a.status(), kStatusOffline);
  }

  service.clear_faults();
  a.cycle();
  EXPECT_EQ(a.status(), kStatusProtected);
  EXPECT_GT(a.view->lock()->file_revision, revision);  // the new content was published
}

// An action may change the folder, the rows or the session: the cycle after
// it walks.
TEST_F(QuietCyclesTest, TheCycleAfterAnActionWalks) {
  TestShell& a = counted_shell("a");
  a.set_up_new_account();
  a.write_file("a.txt", "first");
  settle_new_files(a);
  ASSERT_EQ(a.act(actions::OpenFolder{}), "");
  EXPECT_TRUE(cycle_walks(a));
  EXPECT_EQ(walks_before_quiet(a), 0);
}

// Without a watch that vouches for the folder (none to be had, or a file
// system the watch does not trust), every cycle walks and sees a change.
class UnwatchedFolderTest : public QuietCyclesTest, public ::testing::WithParamInterface<int> {};

TEST_P(UnwatchedFolderTest, EveryCycleWalksAndSeesAChange) {
  const MakeFolderWatch watches[] = {
      [] { return std::unique_ptr<FolderWatch>(); },
      [] { return make_system_folder_watch({}); },
  };
  TestShell& a = counted_shell("a", watches[GetParam()]);
  a.set_up_new_account();
  a.write_file("a.txt", "first");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(cycle_walks(a)) << "cycle " << i;
  EXPECT_EQ(a.status(), kStatusProtected);
  set_modified(a.folder / "a.txt", 1'650'000'000);
  EXPECT_TRUE(cycle_walks(a));
  EXPECT_EQ(row_of(a, "a.txt")->date, 1'650'000'000u);
}

INSTANTIATE_TEST_SUITE_P(NoneOrUntrusted, UnwatchedFolderTest, ::testing::Values(0, 1));

}  // namespace
}  // namespace sc::shell
