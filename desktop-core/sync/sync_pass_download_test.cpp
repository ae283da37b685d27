// A file a pass downloads is flushed to the disk holding every byte of its
// content, and before the journal records it.
#include <filesystem>
#include <string>

#include "desktop-core/sync/journal_file.h"
#include "desktop-core/sync/sync_pass_test_fixture.h"
#include "desktop-core/transfer/download_entry.h"

namespace sc {
namespace {

// Whether the journal's baseline lists `path`; false without a journal.
bool journal_lists(SyncComputer& computer, const std::string& path) {
  auto journal = load_journal(computer.root, computer.context);
  if (!journal || !journal->baseline) return false;
  for (const Entry& entry : journal->baseline->files) {
    if (entry.path == path) return true;
  }
  return false;
}

// Several chunks, so the plaintext is written on a thread of its own while
// it is decrypted. At every flush made while a download file exists, that
// file is read: it must already be the whole content, and the journal must
// not list the file yet. After the pass the journal lists it.
TEST_F(SyncPassTest, DownloadedFileIsWholeWhenFlushedAndFlushedBeforeTheJournalRecordsIt) {
  Bytes content = pattern_bytes(3 * 1024 * 1024 + 999, 5);
  write_file(a->at("film.bin"), content);
  ASSERT_TRUE(pass(*a).has_value());

  int download_flushes = 0;
  bool whole_when_flushed = true;
  bool recorded_before_flush = false;
  b->fs.before(testing::FsCall::Sync, [&] {
    std::error_code error;
    if (!std::filesystem::exists(b->root.root, error)) return;
    for (const auto& item : std::filesystem::directory_iterator(b->root.root)) {
      if (!item.path().filename().string().starts_with(kDownloadFilePrefix)) continue;
      ++download_flushes;
      whole_when_flushed = whole_when_flushed && read_file(item.path()) == content;
      recorded_before_flush = recorded_before_flush || journal_lists(*b, "film.bin");
    }
  });
  ASSERT_TRUE(pass(*b).has_value());
  b->fs.before(testing::FsCall::Sync, {});
  EXPECT_EQ(download_flushes, 1);
  EXPECT_TRUE(whole_when_flushed);
  EXPECT_FALSE(recorded_before_flush);
  EXPECT_TRUE(read_file(b->at("film.bin")) == content);
  EXPECT_TRUE(journal_lists(*b, "film.bin"));
}

}  // namespace
}  // namespace sc
