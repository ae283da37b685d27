/*
 * Feeds hand-made catalogues and error codes to apply_cycle_result, with no service and no running
 * worker, and checks the shared view, the mass-deletion callback and the error log. A manual clock
 * fixed at kNow makes ages and log times exact. The limits for mass deletion are read from the
 * view's storage, so set_storage has to come before the catalogue is applied. Counts, revisions
 * and the error text carry over between calls in one test, and several checks depend on that.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "desktop/src/shell_core/worker.h"

namespace sc::shell {
namespace {

constexpr std::uint64_t kNow = 1'750'000'000;
constexpr std::string_view kKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

class CycleResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.set_unix_seconds(kNow);
    WorkerServices services;
    services.clock = &clock;
    // The callback records instead of notifying, so a test can count the calls and read both
    // arguments.
    services.notify_mass_deletion = [this](std::uint64_t count, std::uint64_t days) {
      notifications.emplace_back(count, days);
    };
    auto made = make_worker_context({"https://cloud.example.org", std::string(kKey), log_dir()}, view, services);
    ASSERT_TRUE(made.has_value());
    context.emplace(std::move(*made));
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(log_dir(), ignored);
  }
  static std::filesystem::path log_dir() {
    // The process id keeps test processes that run at the same time out of each other's logs.
    return std::filesystem::temp_directory_path() / ("sc-cycle-result-" + std::to_string(::getpid()));
  }

  static Entry entry(std::string path, std::uint64_t size) {
    Entry e;
    e.path = std::move(path);
    e.size = size;
    e.modified = kNow - 100;
    // One part carries the whole size, so the entry's size and the sum of its parts agree.
    e.parts.push_back(Part{std::string(32, 'a'), size});
    return e;
  }
  // A catalogue of `version` with `deleted` trash entries deleted at the
  // given ages (seconds before now).
  static SharedCatalog catalog(std::uint64_t version, const std::vector<std::uint64_t>& ages,
                               bool with_file = true) {
    Catalog c;
    c.version = version;
    if (with_file) c.files.push_back(entry("a.txt", 5));
    for (std::size_t i = 0; i < ages.size(); ++i) {
      TrashEntry t;
      t.entry = entry("gone" + std::to_string(i) + ".txt", 1);
      // Thirty-one letters and one digit keep the id at 32 characters. The digit is i % 10, so ids
      // repeat from the eleventh entry on.
      t.entry.parts[0].id = std::string(31, 'b') + static_cast<char>('0' + i % 10);
      t.deleted_at = kNow - ages[i];
      c.trash.push_back(t);
    }
    return std::make_shared<const Catalog>(std::move(c));
  }
  void set_storage(std::optional<std::uint64_t> trash_days) {
    Storage storage;
    storage.trash_days = trash_days;
    // Ten deletions within 3600 seconds are the threshold the counts in the tests are chosen
    // around.
    storage.mass_delete_count = 10;
    storage.mass_delete_seconds = 3600;
    view->lock()->storage = storage;
  }

  // The context is declared after the clock and the view and so is destroyed before them, which
  // matters because it was given a plain pointer to the clock.
  ManualClock clock;
  std::shared_ptr<SharedView> view = std::make_shared<SharedView>();
  std::optional<WorkerContext> context;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> notifications;
};

TEST_F(CycleResultTest, MassDeletionNotifiesOnlyWhenTheCountGrowsPastTheLastOne) {
  set_storage(30);
  // Twelve within the hour (one exactly at its start), two older ones.
  std::vector<std::uint64_t> ages(11, 60);
  // Eleven deletions at 60 seconds and this one at exactly 3600 make 12; those at 3601 and 100,000
  // seconds fall outside the window.
  ages.push_back(3600);
  ages.push_back(3601);
  ages.push_back(100'000);
  apply_cycle_result(*context, catalog(1, ages));
  EXPECT_EQ(view->lock()->mass_count, 12u);
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0], std::make_pair(std::uint64_t{12}, std::uint64_t{30}));

  // The same 12 deletions again are not more than the last count notified, so there is no second
  // call.
  apply_cycle_result(*context, catalog(1, ages));
  EXPECT_EQ(notifications.size(), 1u);

  apply_cycle_result(*context, catalog(2, std::vector<std::uint64_t>(15, 10)));
  ASSERT_EQ(notifications.size(), 2u);
  EXPECT_EQ(notifications[1].first, 15u);

  // Nine is below the threshold: nothing is sent, and the view keeps 15 instead of falling to 9.
  apply_cycle_result(*context, catalog(3, std::vector<std::uint64_t>(9, 10)));
  EXPECT_EQ(notifications.size(), 2u);
  EXPECT_EQ(view->lock()->mass_count, 15u);
}

TEST_F(CycleResultTest, StorageWithoutTrashDaysNeverNotifies) {
  set_storage(std::nullopt);
  // Fifty deletions one second old are far above the threshold, so the missing trash days alone
  // keep the callback silent.
  apply_cycle_result(*context, catalog(1, std::vector<std::uint64_t>(50, 1)));
  EXPECT_TRUE(notifications.empty());
  EXPECT_EQ(view->lock()->mass_count, 0u);
}

TEST_F(CycleResultTest, RevisionsMoveOnlyWithANewVersionAndCheckedNeedsFiles) {
  apply_cycle_result(*context, catalog(7, {}, false));
  {
    auto v = view->lock();
    EXPECT_EQ(v->file_revision, 1u);
    EXPECT_EQ(v->trash_revision, 1u);
    EXPECT_FALSE(v->checked.has_value());
    EXPECT_EQ(v->status, kStatusProtected);
    EXPECT_EQ(v->status_text, "Защищено");
  }
  // The same version again leaves the revision at 1; version 8 below moves it to 2.
  apply_cycle_result(*context, catalog(7, {}, false));
  EXPECT_EQ(view->lock()->file_revision, 1u);
  apply_cycle_result(*context, catalog(8, {10, 20}));
  {
    auto v = view->lock();
    EXPECT_EQ(v->file_revision, 2u);
    EXPECT_EQ(v->checked, kNow);
    EXPECT_EQ(v->trash_count, 2u);
    ASSERT_EQ(v->trash_rows.size(), 2u);
    // gone1 was deleted 20 seconds ago and gone0 only 10, yet gone1 comes first: the rows follow
    // the catalogue's order reversed, not the deletion times.
    EXPECT_EQ(v->trash_rows[0].path, "gone1.txt");  // newest first: the catalogue's last
  }
}

TEST_F(CycleResultTest, EachFailureShowsItsStatusAndLogsOneSyncLine) {
  struct Case {
    ErrorCode code;
    std::string_view status;
    std::string text;
    bool shows_error;
  };
  const std::string pending = "Синхронизация: осталось 0 файлов · 0.00 ГБ";
  // Where the status text already names the problem, the error line is left alone. Io,
  // Authentication and LocalSpace keep the working status and use the error line; Trust uses both.
  const Case cases[] = {
      {ErrorCode::Unavailable, kStatusOffline, "Нет связи с облаком", false},
      {ErrorCode::Quota, kStatusQuota, "Место в облаке закончилось", false},
      {ErrorCode::Conflict, kStatusWorking, pending, false},
      {ErrorCode::Busy, kStatusWorking, pending, false},
      {ErrorCode::Trust, kStatusTrust,
       "Подлинность данных не подтверждена. Отправка остановлена. Передайте журнал ошибок поддержке.", true},
      {ErrorCode::MissingFolder, kStatusPaused, std::string(error_message(ErrorCode::MissingFolder)), false},
      {ErrorCode::Io, kStatusWorking, pending, true},
      {ErrorCode::Authentication, kStatusWorking, pending, true},
      {ErrorCode::LocalSpace, kStatusWorking, pending, true},
  };
  std::size_t lines = 0;
  for (const Case& c : cases) {
    // Setting the text anew for each case shows whether the failure replaced it or left it. The
    // lock ends with this statement, before apply_cycle_result needs the view.
    show_cycle_error(*view->lock(), "earlier");  // an earlier cycle's
    apply_cycle_result(*context, std::unexpected(c.code));
    ++lines;
    auto v = view->lock();
    EXPECT_EQ(v->status, c.status) << static_cast<int>(c.code);
    EXPECT_EQ(v->status_text, c.text) << static_cast<int>(c.code);
    EXPECT_EQ(v->error, c.shows_error ? std::string(error_message(c.code)) : "earlier") << static_cast<int>(c.code);
  }
  std::ifstream log(log_dir() / "errors.log");
  std::string line;
  std::size_t counted = 0;
  while (std::getline(log, line)) {
    EXPECT_TRUE(line.starts_with(std::to_string(kNow) + " sync ")) << line;
    ++counted;
  }
  // Failures that leave the error line alone are logged too, so the number of lines equals the
  // number of cases.
  EXPECT_EQ(counted, lines);
}

}  // namespace
}  // namespace sc::shell
