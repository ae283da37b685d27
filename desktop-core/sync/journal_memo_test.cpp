// The journal a pass keeps for the next one: taken from memory while the
// journal file's status is the one seen before it was read; read again when
// the file was replaced, changed where it lies (whatever its modification
// time says) or the known catalogue text moved.
#include <fcntl.h>
#include <sys/stat.h>

#include "core/sha256.h"
#include "desktop-core/sync/journal_memo.h"
#include "desktop-core/sync/sync_pass_test_fixture.h"

namespace sc {
namespace {

Journal sample_journal(std::uint64_t version) {
  Journal journal;
  journal.baseline = Catalog{1, version, {Entry{"a.txt", 1, std::string(64, 'a'), 5, std::string(64, 'b'),
                                                {Part{std::string(32, 'c'), 1}}}},
                             {}};
  journal.fingerprints["A.TXT"] = Fingerprint{"a.txt", 1, 5, 6, std::string(64, 'a')};
  return journal;
}

Bytes bytes_of(const std::filesystem::path& file) { return read_file(file); }

TEST_F(SyncPassTest, AnUnchangedJournalFileIsNotReadAgain) {
  SyncComputer& c = *a;
  const Journal saved = sample_journal(3);
  ASSERT_TRUE(save_journal(c.root, c.context, saved));
  const std::string text = write_catalog_json(*saved.baseline);
  const KnownCatalogText same{sha256(as_bytes(text)), text.size()};
  const KnownCatalogText other{sha256(as_bytes(text + " ")), text.size() + 1};
  Journal without_baseline = saved;
  without_baseline.baseline.reset();
  JournalMemo memo;
  struct Step {
    std::optional<KnownCatalogText> known;
    bool reads;
    bool baseline_is_known;
  };
  const Step steps[] = {
      {same, true, true},            // fills the memo, the baseline skipped
      {same, false, true},           // the same file and text: nothing read
      {other, true, false},          // another text: read again, the baseline parsed
      {same, false, false},          // the memo holds the parsed baseline now
      {std::nullopt, false, false},  // and needs no text
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(n++);
    c.fs.reset_counts();
    const KnownCatalogSource known = [&step] { return step.known; };
    auto loaded = load_journal_remembered(c.root, c.context, known, nullptr, memo);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(c.fs.calls(testing::FsCall::Read) > 0, step.reads);
    EXPECT_EQ(loaded->baseline_is_known, step.baseline_is_known);
    EXPECT_EQ(loaded->journal, step.baseline_is_known ? without_baseline : saved);
  }

  // Replaced, as every save does: read again.
  ASSERT_TRUE(save_journal(c.root, c.context, sample_journal(4)));
  c.fs.reset_counts();
  auto loaded = load_journal_remembered(c.root, c.context, {}, nullptr, memo);
  ASSERT_TRUE(loaded);
  EXPECT_GT(c.fs.calls(testing::FsCall::Read), 0u);
  EXPECT_EQ(loaded->journal, sample_journal(4));

  // Gone: the empty journal, and the memo forgets.
  std::filesystem::remove(c.root.journal);
  loaded = load_journal_remembered(c.root, c.context, {}, nullptr, memo);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->journal, Journal{});
}

// A file changed where it lies, even with its size and modification time
// kept, is read again (and refused when damaged): its change time moved.
TEST_F(SyncPassTest, AJournalChangedInPlaceIsReadAgainWhateverItsModificationTime) {
  SyncComputer& c = *a;
  ASSERT_TRUE(save_journal(c.root, c.context, sample_journal(1)));
  JournalMemo memo;
  ASSERT_TRUE(load_journal_remembered(c.root, c.context, {}, nullptr, memo));
  struct stat saved{};
  ASSERT_EQ(::stat(c.root.journal.c_str(), &saved), 0);
  Bytes bad = bytes_of(c.root.journal);
  bad[bad.size() / 2] ^= 0x01;
  // The change time moves with the clock's next tick.
  for (struct stat now = saved;
       now.st_ctim.tv_sec == saved.st_ctim.tv_sec && now.st_ctim.tv_nsec == saved.st_ctim.tv_nsec;) {
    write_file(c.root.journal, bad);
    const struct timespec times[2] = {saved.st_atim, saved.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, c.root.journal.c_str(), times, 0), 0);
    ASSERT_EQ(::stat(c.root.journal.c_str(), &now), 0);
    ASSERT_EQ(now.st_ino, saved.st_ino);
    ASSERT_EQ(now.st_size, saved.st_size);
    ASSERT_EQ(now.st_mtim.tv_nsec, saved.st_mtim.tv_nsec);
  }
  EXPECT_EQ(load_journal_remembered(c.root, c.context, {}, nullptr, memo).error(), ErrorCode::Trust);
}

// Passes with nothing to do open the journal only while it is new to them.
TEST_F(SyncPassTest, PassesWithNothingToDoDoNotOpenTheJournalAgain) {
  put(*a, "doc.txt", "kept");
  ASSERT_TRUE(pass(*a).has_value());
  ASSERT_TRUE(pass(*a).has_value());  // reads the journal the first pass wrote
  const std::string journal_name = a->root.journal.filename().string();
  for (int round = 0; round < 2; ++round) {
    a->fs.reset_counts();
    ASSERT_TRUE(pass(*a).has_value());
    const auto opened = a->fs.opened_names();
    EXPECT_EQ(std::count(opened.begin(), opened.end(), journal_name), 0) << round;
  }
  // A change writes a new journal, which the next pass reads once.
  put(*a, "new.txt", "new");
  ASSERT_TRUE(pass(*a).has_value());
  a->fs.reset_counts();
  ASSERT_TRUE(pass(*a).has_value());
  const auto opened = a->fs.opened_names();
  EXPECT_EQ(std::count(opened.begin(), opened.end(), journal_name), 1);
  EXPECT_EQ(snapshot(*a).size(), 2u);
}

// A pass given the walk its cycle made lists no folder itself, and ends as
// a pass that walks; a walk whose names clashed, or of a folder that is no
// longer the sync folder, is walked again.
TEST_F(SyncPassTest, APassTakesTheWalkItsCycleMadeUnlessItCannotStandForItsOwn) {
  put(*a, "doc.txt", "kept");
  put(*a, "Папка/b.txt", "bee");
  ASSERT_TRUE(pass(*a).has_value());
  ASSERT_TRUE(pass(*a).has_value());
  const auto run = [&](LocalWalk* walk) {
    a->fs.reset_counts();
    auto done = sync_pass(a->root, a->context, members, {}, a->clock, {}, nullptr, &a->memory, walk);
    EXPECT_TRUE(done.has_value());
    return a->fs.calls(testing::FsCall::ListDir);
  };
  auto listed = list_and_walk_local_files(a->root.root);
  ASSERT_TRUE(listed);
  EXPECT_EQ(run(&listed->walk), 0u);
  EXPECT_GT(run(nullptr), 0u);

  listed = list_and_walk_local_files(a->root.root);
  ASSERT_TRUE(listed);
  listed->walk.spellings_asked = true;
  EXPECT_GT(run(&listed->walk), 0u);

  // The folder moved away and another put in its place after the walk.
  listed = list_and_walk_local_files(a->root.root);
  ASSERT_TRUE(listed);
  const std::filesystem::path moved = a->root.root.string() + "-moved";
  std::filesystem::rename(a->root.root, moved);
  std::filesystem::copy(moved, a->root.root, std::filesystem::copy_options::recursive);
  EXPECT_GT(run(&listed->walk), 0u);
  EXPECT_EQ(snapshot(*a).size(), 2u);
  EXPECT_EQ(head_version(), 1u);
}

}  // namespace
}  // namespace sc
