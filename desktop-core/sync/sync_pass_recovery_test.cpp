// A pass stopped at each point of its change: after the write-ahead, after
// some uploads, after publishing but before the journal was cleared. The
// next pass finishes or drops the change as the journal's state says, never
// publishes it twice and loses no file.
#include <cerrno>
#include <filesystem>

#include "desktop-core/sync/sync_pass_test_fixture.h"

namespace sc {
namespace {

// Builds a fault that answers 503 to a matching request. With the default of one time, the pass
// that meets it ends with Unavailable and the next pass gets through, which is how most tests here
// stop a pass at a chosen request.
testing::Fault unavailable(std::string method, std::string path, int times = 1) {
  return {.method = std::move(method), .path = std::move(path), .times = times, .status = 503, .body = "{}"};
}

// Reads the journal back from disk, so the tests see what a later pass would find. A failed load
// is recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, and the
// caller then gets an empty journal with no operation.
Journal journal_of(SyncComputer& computer) {
  auto journal = load_journal(computer.root, computer.context);
  EXPECT_TRUE(journal.has_value());
  return journal ? *journal : Journal{};
}

TEST_F(SyncPassTest, StoppedAfterTheWriteAheadIsAppliedByTheNextPass) {
  put(*a, "one.txt", "1");
  put(*a, "two.txt", "22");
  service.add_fault(unavailable("POST", "/v1/object-reservations"));
  EXPECT_EQ(pass(*a).error(), ErrorCode::Unavailable);
  EXPECT_EQ(head_version(), 0u);
  // Kept as a copy, because the next pass clears the operation that the checks below compare
  // against.
  const Journal pending = journal_of(*a);
  ASSERT_TRUE(pending.operation.has_value());
  // Both files are already listed although the first reservation failed: the whole change is
  // journaled before anything is sent.
  EXPECT_EQ(pending.operation->uploads.size(), 2u);

  auto finished = pass(*a);
  ASSERT_TRUE(finished.has_value());
  // The same catalogue under the same id shows that the journaled change was finished, not rebuilt
  // as a new one.
  EXPECT_EQ(*finished, pending.operation->catalog);
  EXPECT_EQ(service.folder_head(user_id).second, pending.operation->catalog_id);
  EXPECT_FALSE(journal_of(*a).operation.has_value());
  ASSERT_TRUE(converge());
  EXPECT_EQ(head_version(), 1u);
  EXPECT_EQ(snapshot(*b), snapshot(*a));
}

TEST_F(SyncPassTest, StoppedAfterSomeUploadsDoesNotSendThemAgain) {
  put(*a, "one.txt", "first file");
  put(*a, "two.txt", "second file");
  bool faulted = false;
  const ProgressCallback stop_after_first_part = [&](const SyncProgress& event) {
    // The fault is added only once a first file is reported as sent, so that upload succeeds and
    // the next reservation is the one that fails.
    if (event.state.kind == FileStateKind::Sent && !faulted) {
      faulted = true;
      service.add_fault(unavailable("POST", "/v1/object-reservations"));
    }
  };
  EXPECT_EQ(pass(*a, stop_after_first_part).error(), ErrorCode::Unavailable);
  const Journal pending = journal_of(*a);
  ASSERT_TRUE(pending.operation.has_value());
  const std::string first_part = pending.operation->uploads.at(0).parts.at(0).id;
  EXPECT_EQ(count_requests("PUT", "/v1/objects/" + first_part), 1u);

  ASSERT_TRUE(pass(*a).has_value());
  // The request log was not cleared between the passes, so the count covers both. Still one means
  // the second pass skipped the part already on the server.
  EXPECT_EQ(count_requests("PUT", "/v1/objects/" + first_part), 1u);
  EXPECT_EQ(head_version(), 1u);
  ASSERT_TRUE(converge());
  EXPECT_EQ(snapshot(*b), snapshot(*a));
}

TEST_F(SyncPassTest, StoppedAfterPublishingCompletesWithoutPublishingAgain) {
  put(*a, "one.txt", "1");
  bool armed = false;
  const ProgressCallback fail_journal_save = [&](const SyncProgress& event) {
    // By the time this event arrives the head has been published, as the version check below
    // confirms. Failing renames from here on breaks only the saving of the journal that follows.
    if (event.state.kind == FileStateKind::Protected && !armed) {
      armed = true;
      a->fs.fail(testing::FsCall::Rename, EIO);
    }
  };
  EXPECT_EQ(pass(*a, fail_journal_save).error(), ErrorCode::Io);
  // A rename fault still in force would also stop the next pass from saving its journal.
  a->fs.clear_faults();
  EXPECT_EQ(head_version(), 1u);
  const Journal pending = journal_of(*a);
  ASSERT_TRUE(pending.operation.has_value());

  // The first pass did publish the head, so its requests must be forgotten before counting those
  // of the second.
  service.clear_requests();
  auto next = pass(*a);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, pending.operation->catalog);
  EXPECT_EQ(count_requests("PUT", "/v1/folder-head"), 0u);
  EXPECT_EQ(head_version(), 1u);
  const Journal done = journal_of(*a);
  EXPECT_FALSE(done.operation.has_value());
  EXPECT_EQ(done.baseline, pending.operation->catalog);
}

TEST_F(SyncPassTest, PendingChangeIsDroppedWhenTheHeadMovedOn) {
  put(*a, "from-a.txt", "a");
  service.add_fault(unavailable("POST", "/v1/object-reservations"));
  EXPECT_EQ(pass(*a).error(), ErrorCode::Unavailable);
  put(*b, "from-b.txt", "b");
  ASSERT_TRUE(pass(*b).has_value());
  ASSERT_EQ(head_version(), 1u);
  // The change built on version 0 is dropped; the same pass compares again
  // and uploads a's file on top of b's.
  ASSERT_TRUE(pass(*a).has_value());
  // b's change made version 1 and a's rebuilt change makes version 2. Publishing a's old catalogue
  // would have lost from-b.txt, which it never contained.
  EXPECT_EQ(head_version(), 2u);
  ASSERT_TRUE(converge());
  const std::map<std::string, std::string> expected{{"from-a.txt", "a"}, {"from-b.txt", "b"}};
  EXPECT_EQ(snapshot(*a), expected);
  EXPECT_EQ(snapshot(*b), expected);
}

TEST_F(SyncPassTest, PendingChangeWhoseSourceChangedIsDropped) {
  put(*a, "doc.txt", "before");
  service.add_fault(unavailable("POST", "/v1/object-reservations"));
  EXPECT_EQ(pass(*a).error(), ErrorCode::Unavailable);
  // Taken before the next pass replaces the operation, to show below that the published catalogue
  // is a different one.
  const std::string dropped_id = journal_of(*a).operation->catalog_id;
  put(*a, "doc.txt", "edited after the write-ahead");
  ASSERT_TRUE(pass(*a).has_value());
  EXPECT_NE(service.folder_head(user_id).second, dropped_id);
  EXPECT_EQ(server_files(*a), hashes({{"doc.txt", "edited after the write-ahead"}}));
}

TEST_F(SyncPassTest, RefusedForAlwaysAvailableRoomPutsTheMovedFileBack) {
  put(*a, "Отчёт.pdf", "report");
  // The file has to be synchronised first, at version 1, so that the rename below is seen as a
  // move of a known file.
  ASSERT_TRUE(converge());
  const std::string always = "Всегда доступно/Отчёт.pdf";
  std::filesystem::rename(a->at("Отчёт.pdf"), a->at(always));
  service.add_fault({.method = "PUT",
                     .path = "/v1/folder-head",
                     .status = 409,
                     .body = R"({"error":"always_quota_exceeded"})"});
  EXPECT_EQ(pass(*a).error(), ErrorCode::AlwaysFull);
  EXPECT_EQ(get(*a, "Отчёт.pdf"), "report");
  EXPECT_FALSE(std::filesystem::exists(a->at(always)));
  // The next pass drops the change (its moved file is gone) and finds
  // nothing to do.
  ASSERT_TRUE(pass(*a).has_value());
  // Still the version from the first converge: neither the refused change nor the pass after it
  // published anything.
  EXPECT_EQ(head_version(), 1u);
  EXPECT_FALSE(journal_of(*a).operation.has_value());
}

TEST_F(SyncPassTest, RefusedMoveStaysWhenThePathBeforeWasTakenOrTheFileEdited) {
  put(*a, "x.pdf", "x");
  put(*a, "y.pdf", "y");
  ASSERT_TRUE(converge());
  std::filesystem::rename(a->at("x.pdf"), a->at("Всегда доступно/x.pdf"));
  std::filesystem::rename(a->at("y.pdf"), a->at("Всегда доступно/y.pdf"));
  service.add_fault({.method = "PUT", .path = "/v1/folder-head", .status = 409,
                     .body = R"({"error":"always_quota_exceeded"})"});
  // Once the refused publication is answered, and before the moves are
  // undone, a new file takes x.pdf and y.pdf is edited in its new place.
  bool meddled = false;
  // Stat is called many times in a pass; the flag lets the files be changed once only.
  a->fs.before(testing::FsCall::Stat, [&] {
    if (meddled || count_requests("PUT", "/v1/folder-head") == 0) return;
    meddled = true;
    put(*a, "x.pdf", "new file at the old name");
    put(*a, "Всегда доступно/y.pdf", "y edited");
  });
  EXPECT_EQ(pass(*a).error(), ErrorCode::AlwaysFull);
  EXPECT_TRUE(meddled);
  // Moving x.pdf back would overwrite the new file, so both contents must survive, each at its own
  // path.
  EXPECT_EQ(get(*a, "x.pdf"), "new file at the old name");
  EXPECT_EQ(get(*a, "Всегда доступно/x.pdf"), "x");
  // The edited file no longer matches what was moved, so it stays where the user has it and
  // nothing appears at its old path.
  EXPECT_EQ(get(*a, "Всегда доступно/y.pdf"), "y edited");
  EXPECT_FALSE(std::filesystem::exists(a->at("y.pdf")));
}

TEST_F(SyncPassTest, UnavailablePublicationUndoesNoMove) {
  put(*a, "Отчёт.pdf", "report");
  ASSERT_TRUE(converge());
  std::filesystem::rename(a->at("Отчёт.pdf"), a->at("Всегда доступно/Отчёт.pdf"));
  // Unlike the 409 above, a 503 does not refuse the change, so the move is kept and the next pass
  // can still publish it.
  service.add_fault(unavailable("PUT", "/v1/folder-head"));
  EXPECT_EQ(pass(*a).error(), ErrorCode::Unavailable);
  EXPECT_FALSE(std::filesystem::exists(a->at("Отчёт.pdf")));
  ASSERT_TRUE(pass(*a).has_value());
  ASSERT_TRUE(converge());
  EXPECT_EQ(get(*b, "Всегда доступно/Отчёт.pdf"), "report");
}

}  // namespace
}  // namespace sc
