// Two computers of one account and cycles with nothing to do: a file one
// computer received (downloaded, or restored from the trash) carries the
// publisher's modification time, so the next cycles keep its row, and the
// rows, the counts and the status read "protected" all through each cycle.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "desktop/src/shell_core/worker_test_fixture.h"

namespace sc::shell {
namespace {

constexpr std::int64_t kPublishedSeconds = 1'600'000'000;

void set_modified(const std::filesystem::path& file, std::int64_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                    {.tv_sec = static_cast<time_t>(seconds), .tv_nsec = nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

struct timespec modified_of(const std::filesystem::path& file) {
  struct stat info{};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  return info.st_mtim;
}

// What the view showed at one moment of a cycle.
struct Seen {
  std::string moment;
  std::string status;
  std::string status_text;
  std::uint64_t pending = 0;
  std::size_t issue_rows = 0;
  std::size_t rows = 0;
};

Seen look(TestShell& shell, std::string moment) {
  auto view = shell.view->lock();
  Seen seen{.moment = std::move(moment),
            .status = view->status,
            .status_text = view->status_text,
            .pending = view->pending,
            .rows = view->file_rows.size()};
  for (const FileRow& row : view->file_rows) seen.issue_rows += row.is_issue() ? 1 : 0;
  return seen;
}

// The date of `name`'s row; none when the file has no row.
std::optional<std::uint64_t> row_date(TestShell& shell, std::string_view name) {
  for (const FileRow& row : shell.rows()) {
    if (row.name == name) return row.date;
  }
  return std::nullopt;
}

class IdleCyclesTest : public WorkerRoadTest {
 protected:
  // Whether the service has been asked `method` `path` at least `count`
  // times since its log was last cleared, waiting for it as long as the
  // cycle may take.
  bool wait_for_request(std::string_view method, std::string_view path, std::size_t count) {
    for (int i = 0; i < 6000; ++i) {
      std::size_t seen = 0;
      for (const auto& request : service.requests()) seen += request.method == method && request.path == path;
      if (seen >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // One cycle of `shell` that the service holds twice, so the view can be
  // read in the middle of it: at the pass's first request (the rows rebuilt
  // from the listing, the pass not yet compared) and at the cycle's last
  // request (every progress event of the pass has arrived, its result is not
  // yet applied). Each hold lasts until the view has been read. Gives the
  // view at both holds and after the cycle.
  std::vector<Seen> held_cycle(TestShell& shell) {
    const auto at_start = std::make_shared<testing::FaultGate>();
    const auto at_end = std::make_shared<testing::FaultGate>();
    service.clear_requests();
    service.add_fault({.method = "GET", .path = "/v1/folder-head", .gate = at_start});
    service.add_fault({.method = "GET", .path = "/v1/storage"});  // the cycle's first storage request passes
    service.add_fault({.method = "GET", .path = "/v1/storage", .gate = at_end});
    std::vector<Seen> seen;
    std::thread cycle([&shell] { shell.cycle(); });
    if (wait_for_request("GET", "/v1/folder-head", 1)) seen.push_back(look(shell, "the pass's start"));
    at_start->open();
    if (wait_for_request("GET", "/v1/storage", 2)) seen.push_back(look(shell, "the pass's end"));
    at_end->open();
    cycle.join();
    service.clear_faults();
    seen.push_back(look(shell, "after the cycle"));
    return seen;
  }

  // Three cycles with nothing to do: every moment shows every row
  // protected and the status "protected", and the revisions stay.
  void expect_three_quiet_cycles(TestShell& shell, std::size_t rows) {
    const std::uint64_t revision = shell.view->lock()->file_revision;
    for (int round = 0; round < 3; ++round) {
      const std::vector<Seen> seen = held_cycle(shell);
      ASSERT_EQ(seen.size(), 3u) << "the cycle did not reach its requests";
      for (const Seen& at : seen) {
        SCOPED_TRACE(shell.base.filename().string() + ", round " + std::to_string(round) + ", " + at.moment);
        EXPECT_EQ(at.status, kStatusProtected);
        EXPECT_EQ(at.status_text, "Защищено");
        EXPECT_EQ(at.pending, 0u);
        EXPECT_EQ(at.issue_rows, 0u);
        EXPECT_EQ(at.rows, rows);
      }
      EXPECT_EQ(shell.view->lock()->error, "");
    }
    EXPECT_EQ(shell.view->lock()->file_revision, revision);
  }
};

TEST_F(IdleCyclesTest, ReceivedFilesKeepThePublishersTimeAndStayProtected) {
  TestShell& a = new_shell("a");
  a.set_up_new_account();
  a.write_file("Папка/отчёт.txt", "written on a");
  a.write_file("b.txt", "second file");
  set_modified(a.folder / "Папка/отчёт.txt", kPublishedSeconds, 123'456'789);
  set_modified(a.folder / "b.txt", kPublishedSeconds + 7, 0);
  a.cycle();
  ASSERT_EQ(a.status(), kStatusProtected);

  TestShell& b = new_shell("b");
  join_by_pairing(a, b);
  b.cycle();
  ASSERT_EQ(b.status(), kStatusProtected);
  ASSERT_EQ(b.view->lock()->error, "");
  // The catalogue keeps whole seconds: the received file has those.
  EXPECT_EQ(modified_of(b.folder / "Папка/отчёт.txt").tv_sec, kPublishedSeconds);
  EXPECT_EQ(modified_of(b.folder / "Папка/отчёт.txt").tv_nsec, 0);
  EXPECT_EQ(modified_of(b.folder / "b.txt").tv_sec, kPublishedSeconds + 7);
  EXPECT_EQ(row_date(b, "b.txt"), static_cast<std::uint64_t>(kPublishedSeconds + 7));

  expect_three_quiet_cycles(b, 2);
  expect_three_quiet_cycles(a, 2);
}

TEST_F(IdleCyclesTest, FilesRestoredFromTheTrashKeepTheirTimeAndStayProtected) {
  TestShell& a = new_shell("a");
  a.set_up_new_account();
  a.write_file("kept.txt", "kept");
  a.write_file("restored.txt", "deleted, then restored");
  set_modified(a.folder / "restored.txt", kPublishedSeconds, 500);
  a.cycle();
  TestShell& b = new_shell("b");
  join_by_pairing(a, b);
  b.cycle();
  ASSERT_TRUE(std::filesystem::exists(b.folder / "restored.txt"));

  ASSERT_EQ(a.act(actions::DeleteFiles{{"restored.txt"}}), "");
  a.cycle();
  b.cycle();
  ASSERT_FALSE(std::filesystem::exists(b.folder / "restored.txt"));
  std::vector<std::string> ids;
  for (const TrashRow& row : a.view->lock()->trash_rows) ids.push_back(row.id);
  ASSERT_EQ(ids.size(), 1u);

  ASSERT_EQ(a.act(actions::TrashChange{ids, true}), "");
  a.cycle();
  b.cycle();
  for (TestShell* shell : {&a, &b}) {
    SCOPED_TRACE(shell->base.filename().string());
    ASSERT_TRUE(std::filesystem::exists(shell->folder / "restored.txt"));
    EXPECT_EQ(modified_of(shell->folder / "restored.txt").tv_sec, kPublishedSeconds);
    EXPECT_EQ(shell->status(), kStatusProtected);
  }
  expect_three_quiet_cycles(a, 2);
  expect_three_quiet_cycles(b, 2);
}

// A cycle that finds a change shows its work from the listing on, even
// when no file waits: a file deleted here leaves nothing to upload, yet the
// pass takes it out of the cloud. The next quiet cycles read "protected".
TEST_F(IdleCyclesTest, ACycleThatFindsAFileGoneShowsItsWorkThenQuietCyclesStayProtected) {
  TestShell& a = new_shell("a");
  a.set_up_new_account();
  a.write_file("kept.txt", "kept");
  a.write_file("gone.txt", "deleted here");
  a.cycle();
  ASSERT_EQ(a.status(), kStatusProtected);
  expect_three_quiet_cycles(a, 2);

  std::filesystem::remove(a.folder / "gone.txt");
  const std::vector<Seen> seen = held_cycle(a);
  ASSERT_EQ(seen.size(), 3u) << "the cycle did not reach its requests";
  EXPECT_EQ(seen[0].status, kStatusWorking);
  EXPECT_EQ(seen[0].status_text, "Синхронизация");
  EXPECT_EQ(seen[0].pending, 0u);
  EXPECT_EQ(seen[0].rows, 1u);
  EXPECT_EQ(seen[2].status, kStatusProtected);
  EXPECT_EQ(seen[2].rows, 1u);
  ASSERT_EQ(a.view->lock()->trash_rows.size(), 1u);
  expect_three_quiet_cycles(a, 1);
}

// A file whose time changes while its content stays (touched, or saved
// unchanged) is no change for the cloud: the catalogue keeps its entry. Its
// row takes the file's own time, so later cycles find it unchanged.
TEST_F(IdleCyclesTest, AFileTouchedWithoutChangeSettlesAndStaysProtected) {
  TestShell& a = new_shell("a");
  a.set_up_new_account();
  a.write_file("kept.txt", "kept");
  a.write_file("touched.txt", "same content");
  set_modified(a.folder / "touched.txt", kPublishedSeconds, 0);
  a.cycle();
  ASSERT_EQ(a.status(), kStatusProtected);

  set_modified(a.folder / "touched.txt", kPublishedSeconds + 100, 0);
  a.cycle();
  EXPECT_EQ(a.status(), kStatusProtected);
  EXPECT_EQ(row_date(a, "touched.txt"), static_cast<std::uint64_t>(kPublishedSeconds + 100));
  expect_three_quiet_cycles(a, 2);
}

}  // namespace
}  // namespace sc::shell
