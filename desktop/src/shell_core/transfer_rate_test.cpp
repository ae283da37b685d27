/*
 * Checks the rate arithmetic with hand-made times, then the progress report that feeds it. The
 * report tests share a view with prepared rows and a manual clock, send single events and read
 * back the rows, pending counts and status line. No test sleeps, so the expected rates are exact.
 */
#include "desktop/src/shell_core/transfer_rate.h"

#include <gtest/gtest.h>

#include "desktop/src/shell_core/sync_progress_report.h"

namespace sc::shell {
namespace {

using std::chrono::milliseconds;

// Six samples 100 ms apart: the first sets the start time and its bytes are dropped, the next four
// stay below the 0.5 s window, and the sixth closes it.
TEST(TransferRate, FirstSampleOnlyStartsTheWindowThenSmooths) {
  TransferRate rate;
  MonoTime now{0};
  add_sample(rate, 1'000'000, now);
  EXPECT_FALSE(rate.has_rate);
  EXPECT_EQ(rate.bytes_since, 0u);
  for (int i = 0; i < 4; ++i) {
    now += milliseconds(100);
    add_sample(rate, 1'000'000, now);
  }
  EXPECT_FALSE(rate.has_rate);  // 0.4 s: the window stays open
  EXPECT_EQ(seconds_left(rate, 10), std::nullopt);
  now += milliseconds(100);
  add_sample(rate, 1'000'000, now);
  ASSERT_TRUE(rate.has_rate);
  // Five counted samples of 1,000,000 bytes over 0.5 s; with no earlier rate, the measured value
  // is taken unsmoothed.
  EXPECT_DOUBLE_EQ(rate.rate, 10'000'000.0);
  for (int i = 0; i < 5; ++i) {
    now += milliseconds(100);
    add_sample(rate, 2'000'000, now);
  }
  // The second window measures 10,000,000 bytes in 0.5 s, or 20,000,000 per second: 0.3 ×
  // 20,000,000 + 0.7 × 10,000,000 = 13,000,000.
  EXPECT_DOUBLE_EQ(rate.rate, 13'000'000.0);
  // One byte more than a full second's worth rounds up to 2.
  EXPECT_EQ(seconds_left(rate, 13'000'001), 2u);
  EXPECT_EQ(seconds_left(rate, 0), 0u);
}

TEST(TransferRate, BytesSaturateAndHugeEstimatesClamp) {
  TransferRate rate;
  add_sample(rate, 0, MonoTime{0});
  add_sample(rate, UINT64_MAX, MonoTime{milliseconds(100)});
  // At 200 ms the window is still open, so the sum is kept and not turned into a rate. It would
  // wrap to UINT64_MAX - 1, which is below the previous sum and therefore saturates.
  add_sample(rate, UINT64_MAX, MonoTime{milliseconds(200)});
  EXPECT_EQ(rate.bytes_since, UINT64_MAX);
  TransferRate slow{.has_rate = true, .rate = 1e-300};
  // The division exceeds the range of a double and gives infinity, which must clamp and not reach
  // the cast.
  EXPECT_EQ(seconds_left(slow, UINT64_MAX), UINT64_MAX);
  TransferRate zero{.has_rate = true, .rate = 0};
  EXPECT_EQ(seconds_left(zero, 1), std::nullopt);
}

// Covers both sides of the switch from seconds to minutes: 59 is the last value in seconds, and 61
// already needs a second minute.
TEST(TransferRate, TimeLeftTexts) {
  EXPECT_EQ(time_left_text(std::nullopt), "оцениваем…");
  EXPECT_EQ(time_left_text(0), "≈ 0 с");
  EXPECT_EQ(time_left_text(59), "≈ 59 с");
  EXPECT_EQ(time_left_text(60), "≈ 1 мин");
  EXPECT_EQ(time_left_text(61), "≈ 2 мин");
  EXPECT_EQ(time_left_text(3600), "≈ 60 мин");
}

// Starts with one held and one protected row, so one file of 10 bytes is pending. Each test
// creates the report after its rows are final, because the report's map refers to them.
class ProgressReportTest : public ::testing::Test {
 protected:
  ProgressReportTest() : view_(std::make_shared<SharedView>()) {
    auto locked = view_->lock();
    locked->file_rows = {row_status_text("a", 10, 1, FileState::held(ErrorCode::Busy)),
                         row_status_text("b", 20, 1, FileState::protected_file())};
    count_pending(*locked);
  }
  void report(std::string path, std::uint64_t size, FileState state) {
    // The date 5 differs from the 1 in the fixture's rows, so even a protected event for "b"
    // counts as a change there.
    const Entry entry{.path = std::move(path), .size = size, .modified = 5};
    report_->report_sync_progress(SyncProgress{entry, state});
  }
  std::shared_ptr<SharedView> view_;
  // Declared before the report, which keeps a reference to it, so it is destroyed after the
  // report.
  ManualClock clock_;
  std::unique_ptr<SyncProgressReport> report_ = nullptr;
};

TEST_F(ProgressReportTest, RowsCountsAndStatusLine) {
  report_ = std::make_unique<SyncProgressReport>(view_, clock_);
  // From held to uploading the row remains an issue, so the pending counts stay at 1 and 10.
  report("a", 10, FileState::uploading(42));
  {
    auto v = view_->lock();
    EXPECT_EQ(v->file_rows[0].state, "Отправляется 42%");
    EXPECT_EQ(v->file_rows[0].date, 5u);
    EXPECT_EQ(v->pending, 1u);
    EXPECT_EQ(v->pending_bytes, 10u);
    EXPECT_EQ(v->status, "working");
    EXPECT_EQ(v->status_text, "Синхронизация: осталось 1 файлов · оцениваем…");
  }
  // A protected row becomes an issue: the counts rise to 2 files and 10 + 20 = 30 bytes.
  report("b", 20, FileState::held(ErrorCode::Quota));
  EXPECT_EQ(view_->lock()->pending, 2u);
  EXPECT_EQ(view_->lock()->pending_bytes, 30u);
  report("a", 10, FileState::protected_file());
  report("b", 20, FileState::protected_file());
  EXPECT_EQ(view_->lock()->pending, 0u);
  EXPECT_EQ(view_->lock()->pending_bytes, 0u);
  // Already at 0: stays 0.
  {
    auto v = view_->lock();
    // Makes the row an issue again without recounting, so the next event has to lower a count that
    // is already 0.
    v->file_rows[0] = row_status_text("a", 10, 1, FileState::uploading(1));
  }
  report("a", 10, FileState::protected_file());
  EXPECT_EQ(view_->lock()->pending, 0u);

  // A path without a row and a Sent event change only the status line.
  report("nope", 99, FileState::uploading(3));
  report("a", 10, FileState::sent(5));
  EXPECT_EQ(view_->lock()->file_rows[0].state, "Защищено");
  EXPECT_EQ(view_->lock()->file_rows.size(), 2u);
}

// The pass confirms every unchanged file: for a row already protected with
// that size and date nothing moves, not even the status. Rows with long
// names are found again after events changed them.
TEST_F(ProgressReportTest, AConfirmationOfAProtectedRowChangesNothing) {
  // Names this long are usually stored outside the string object; replacing a name would leave the
  // progress map pointing at freed memory.
  const std::string long_name(100, 'x');
  {
    auto v = view_->lock();
    v->file_rows = {row_status_text(long_name + "/1", 1, 5, FileState::protected_file()),
                    row_status_text(long_name + "/2", 2, 5, FileState::held(ErrorCode::Busy)),
                    row_status_text(long_name + "/3", 3, 5, FileState::protected_file())};
    count_pending(*v);
    set_status(*v, kStatusProtected, "Защищено");
  }
  report_ = std::make_unique<SyncProgressReport>(view_, clock_);
  const std::vector<FileRow> before = view_->lock()->file_rows;
  // Size and date 5 both match the row, so the report returns before it touches the status.
  report(long_name + "/1", 1, FileState::protected_file());
  report(long_name + "/3", 3, FileState::protected_file());
  EXPECT_EQ(view_->lock()->file_rows, before);
  EXPECT_EQ(view_->lock()->status, kStatusProtected);
  EXPECT_EQ(view_->lock()->status_text, "Защищено");

  for (int round = 0; round < 3; ++round) {
    report(long_name + "/2", 2, FileState::uploading(static_cast<std::uint8_t>(10 * round)));
    // The size differs from the row's each time (30, 31, 32), so these protected events do rewrite
    // the row, and 32 is what remains.
    report(long_name + "/3", 30 + round, FileState::protected_file());
  }
  report(long_name + "/2", 2, FileState::protected_file());
  auto v = view_->lock();
  EXPECT_EQ(v->file_rows[1], row_status_text(long_name + "/2", 2, 5, FileState::protected_file()));
  EXPECT_EQ(v->file_rows[2], row_status_text(long_name + "/3", 32, 5, FileState::protected_file()));
  EXPECT_EQ(v->pending, 0u);
  EXPECT_EQ(v->status, kStatusWorking);
}

TEST_F(ProgressReportTest, RateFromSentEventsOnTheInjectedClock) {
  report_ = std::make_unique<SyncProgressReport>(view_, clock_);
  report("a", 10, FileState::sent(1'000'000));
  EXPECT_EQ(view_->lock()->status_text, "Синхронизация: осталось 1 файлов · оцениваем…");
  // Exactly 500 ms is long enough, as only shorter windows stay open. The second event's 1,000,000
  // bytes over 0.5 s give 2,000,000 per second, and the 10 pending bytes round up to 1 s.
  clock_.advance(milliseconds(500));
  report("a", 10, FileState::sent(1'000'000));
  EXPECT_DOUBLE_EQ(report_->rate().rate, 2'000'000.0);
  EXPECT_EQ(view_->lock()->status_text, "Синхронизация: осталось 1 файлов · ≈ 1 с");
  auto callback = report_->callback();
  const Entry entry{.path = "a", .size = 10};
  callback(SyncProgress{entry, FileState::uploading(7)});
  EXPECT_EQ(view_->lock()->file_rows[0].state, "Отправляется 7%");
}

}  // namespace
}  // namespace sc::shell
