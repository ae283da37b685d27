// The pass under faults met on real computers: a change undone while its
// upload ran, a pass that fails after it downloaded files, a full disk, and
// a file removed between the walk and its hashing.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "desktop-core/catalog/receipts.h"
#include "desktop-core/sync/sync_pass_test_fixture.h"
#include "desktop-core/transfer/object_upload.h"

namespace sc {
namespace {

// Ends a pass at the first upload, before the file is opened: the change
// stays written ahead in the journal with its part ids.
ProgressCallback fail_file_opens(SyncComputer& computer) {
  return [&computer](const SyncProgress& event) {
    if (event.state.kind == FileStateKind::Uploading) computer.fs.fail(testing::FsCall::Open, EACCES);
  };
}

TEST_F(SyncPassTest, PartsSealedFromBytesUndoneSinceAreNeverPublished) {
  // The scan sees the file as `original`; while the change is uploaded a
  // byte is changed, its part is sealed and stored from the changed bytes,
  // and the byte is changed back before the next pass.
  const Bytes original = pattern_bytes(200'000);
  Bytes changed = original;
  changed[199'000] ^= 0x5a;
  write_file(a->at("big.bin"), original);
  ASSERT_EQ(pass(*a, fail_file_opens(*a)).error(), ErrorCode::Io);
  a->fs.clear_faults();
  auto journal = load_journal(a->root, a->context);
  ASSERT_TRUE(journal.has_value());
  ASSERT_TRUE(journal->operation.has_value());
  ASSERT_EQ(journal->operation->uploads.size(), 1u);
  const Entry entry = journal->operation->uploads[0];
  {
    auto receipts = open_receipts(journal_sibling(a->root, "receipts"), journal->operation->catalog_id, a->fs);
    ASSERT_TRUE(receipts.has_value());
    UploadProgress stored{.receipts = *receipts, .stored_parts = 0, .report = {}, .entry = entry};
    ASSERT_TRUE(upload_object_parts(a->context, UploadSource::memory(changed), entry.size, entry.parts,
                                    kClassRegular, &stored));
  }
  ASSERT_EQ(service.object_status(user_id, entry.parts[0].id), "protected");

  // The file holds the entry's content again, and every part answers
  // "protected": the change is planned again instead of being published.
  EXPECT_EQ(pass(*a).error(), ErrorCode::Busy);
  EXPECT_EQ(head_version(), 0u);
  journal = load_journal(a->root, a->context);
  ASSERT_TRUE(journal.has_value());
  EXPECT_FALSE(journal->operation.has_value());

  ASSERT_TRUE(converge());
  EXPECT_EQ(read_file(b->at("big.bin")), original);
  const auto published = server_files(*a);
  ASSERT_EQ(published.count("big.bin"), 1u);
  EXPECT_EQ(published.at("big.bin"), sha256_hex(original));
}

// Changes the byte at `offset` of a file in place.
void flip_byte(const std::filesystem::path& path, std::uint64_t offset) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  const int byte = file.get();
  file.seekp(static_cast<std::streamoff>(offset));
  file.put(static_cast<char>(byte ^ 0x5a));
}

TEST_F(SyncPassTest, ByteChangedAndRestoredDuringTheUploadNeverPublishesABrokenPart) {
  const Bytes original = pattern_bytes(200'000);
  write_file(a->at("big.bin"), original);
  // Once the upload has started, the first write into a part's temporary
  // file (its header, before any plaintext is read) changes a byte near the
  // end of the file, so the part is sealed from the changed bytes.
  std::atomic<bool> flipped{false};
  const ProgressCallback arm = [&](const SyncProgress& event) {
    if (event.state.kind != FileStateKind::Uploading || event.state.percent != 0) return;
    a->fs.before(testing::FsCall::Write, [&] {
      if (!flipped.exchange(true)) flip_byte(a->at("big.bin"), 199'000);
    });
  };
  EXPECT_EQ(pass(*a, arm).error(), ErrorCode::Busy);
  a->fs.before(testing::FsCall::Write, {});
  ASSERT_TRUE(flipped);
  flip_byte(a->at("big.bin"), 199'000);  // changed back before the next pass
  ASSERT_EQ(read_file(a->at("big.bin")), original);

  (void)pass(*a);
  ASSERT_TRUE(converge());
  EXPECT_EQ(read_file(b->at("big.bin")), original);
  EXPECT_EQ(server_files(*a), (std::map<std::string, std::string>{{"big.bin", sha256_hex(original)}}));
}

// A file written to after its last part was sent still held the entry's
// content when it was sealed, but no longer does: the change is not
// published, and the next passes upload what the file holds now. Both
// sizes: one sealed on the pass's own thread, one beside the sending.
TEST_F(SyncPassTest, FileRewrittenAfterItsLastPartWasSentIsNotPublished) {
  for (const std::size_t size : {std::size_t{5'000}, std::size_t{3'000'000}}) {
    SCOPED_TRACE(size);
    const std::string name = "late-" + std::to_string(size) + ".bin";
    const Bytes original = pattern_bytes(size);
    Bytes rewritten = original;
    rewritten[size / 2] ^= 0x5a;
    write_file(a->at(name), original);
    const auto written_at = std::filesystem::last_write_time(a->at(name));
    const std::uint64_t head_before = head_version();
    bool rewrote = false;
    const ProgressCallback rewrite = [&](const SyncProgress& event) {
      if (event.state.kind != FileStateKind::Sent || rewrote) return;
      rewrote = true;
      write_file(a->at(name), rewritten);  // same size, other bytes
      // An edit made a moment later; the file system's clock may not have
      // moved on yet within a test this fast.
      std::filesystem::last_write_time(a->at(name), written_at + std::chrono::seconds(1));
    };
    EXPECT_EQ(pass(*a, rewrite).error(), ErrorCode::Busy);
    ASSERT_TRUE(rewrote);
    EXPECT_EQ(head_version(), head_before);
    ASSERT_TRUE(converge());
    EXPECT_EQ(read_file(b->at(name)), rewritten);
    EXPECT_EQ(server_files(*a).at(name), sha256_hex(rewritten));
  }
}

TEST_F(SyncPassTest, PartWithoutReceiptIsNeverPublished) {
  // A part stored just before the process died, before its receipt was
  // written: nothing tells what was sealed into it.
  write_file(a->at("doc.txt"), as_bytes(std::string_view("text of the entry")));
  ASSERT_EQ(pass(*a, fail_file_opens(*a)).error(), ErrorCode::Io);
  a->fs.clear_faults();
  auto journal = load_journal(a->root, a->context);
  ASSERT_TRUE(journal.has_value() && journal->operation.has_value());
  const Entry entry = journal->operation->uploads.at(0);
  ASSERT_TRUE(upload_object_parts(a->context, UploadSource::memory(as_bytes(std::string_view("other text here!!"))),
                                  entry.size, entry.parts, kClassRegular, nullptr));

  EXPECT_EQ(pass(*a).error(), ErrorCode::Busy);
  EXPECT_EQ(head_version(), 0u);
  ASSERT_TRUE(converge());
  EXPECT_EQ(get(*b, "doc.txt"), "text of the entry");
}

TEST_F(SyncPassTest, PassFailingAfterDownloadsRemembersWhatItTookIn) {
  for (const char* name : {"f.txt", "g.txt", "h.txt"}) put(*a, name, std::string(name) + " 0");
  ASSERT_TRUE(converge());
  for (const char* name : {"f.txt", "g.txt", "h.txt"}) put(*a, name, std::string(name) + " 1");
  ASSERT_TRUE(pass(*a).has_value());

  // b downloads f.txt and g.txt, then the service fails h.txt's part.
  auto head = fetch_head(a->context);
  ASSERT_TRUE(head.has_value());
  auto catalog = fetch_catalog(a->context, *head, members);
  ASSERT_TRUE(catalog.has_value());
  std::string h_part;
  for (const Entry& entry : catalog->files) {
    if (entry.path == "h.txt") h_part = entry.parts.at(0).id;
  }
  ASSERT_FALSE(h_part.empty());
  service.add_fault(testing::Fault{.method = "GET", .path = "/v1/objects/" + h_part + "/data", .status = 500});
  EXPECT_EQ(pass(*b).error(), ErrorCode::Unavailable);
  EXPECT_EQ(get(*b, "f.txt"), "f.txt 1");
  EXPECT_EQ(get(*b, "g.txt"), "g.txt 1");
  service.clear_faults();

  // Meanwhile a changes f.txt again and deletes g.txt.
  put(*a, "f.txt", "f.txt 2");
  std::filesystem::remove(a->at("g.txt"));
  ASSERT_TRUE(pass(*a).has_value());

  ASSERT_TRUE(pass(*b).has_value());
  ASSERT_TRUE(converge());
  const std::map<std::string, std::string> expected{{"f.txt", "f.txt 2"}, {"h.txt", "h.txt 1"}};
  EXPECT_EQ(snapshot(*b), expected);
  EXPECT_EQ(snapshot(*a), expected);
  EXPECT_EQ(server_files(*a), hashes(expected));
}

// A downloaded file can have the size and stamp of the file it replaced:
// its modification time may come in whole seconds, and two edits on the
// other computer within one second give both versions the same time. The
// journal then must not keep the replaced file's fingerprint, which would
// pass the new content off as the old one, a local edit of the server's
// version. Here the download is given the old file's stamp by hand.
void set_whole_second_stamp(const std::filesystem::path& path) {
  const struct timespec times[2] = {{1'773'000'000, 0}, {1'773'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(SyncPassTest, DownloadWithTheReplacedFilesSizeAndStampIsNotTakenForALocalEdit) {
  put(*a, "f.txt", "one");
  ASSERT_TRUE(converge());
  set_whole_second_stamp(b->at("f.txt"));
  ASSERT_TRUE(pass(*b).has_value());  // the journal's fingerprint now holds that stamp

  put(*a, "f.txt", "two");  // the same size
  ASSERT_TRUE(pass(*a).has_value());
  ASSERT_TRUE(pass(*b).has_value());
  ASSERT_EQ(get(*b, "f.txt"), "two");
  set_whole_second_stamp(b->at("f.txt"));

  const std::uint64_t version = head_version();
  ASSERT_TRUE(pass(*b).has_value());
  EXPECT_EQ(head_version(), version);
  EXPECT_EQ(get(*b, "f.txt"), "two");
  ASSERT_TRUE(converge());
  EXPECT_EQ(server_files(*a), hashes({{"f.txt", "two"}}));
}

// Downloads into one folder flush that folder once, after the last of them
// and before a journal records them. When that flush fails, the pass records
// none of them: the next pass finds the files in place and takes them in.
// Before the first download, the record of what the pass is about to take in
// is flushed with its folder (two flushes).
TEST_F(SyncPassTest, DownloadsFlushTheirFolderOnceBeforeAJournalRecordsThem) {
  constexpr int kFiles = 6;
  constexpr int kIntakeFlushes = 2;
  for (int i = 0; i < kFiles; ++i) put(*a, "docs/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  ASSERT_TRUE(pass(*a).has_value());

  // Each download flushes its file; the flush after them is the folder's.
  b->fs.reset_counts();
  b->fs.fail(testing::FsCall::Sync, EIO, kIntakeFlushes + kFiles, 1);
  EXPECT_EQ(pass(*b).error(), ErrorCode::Io);
  b->fs.clear_faults();
  EXPECT_EQ(b->fs.calls(testing::FsCall::Sync), static_cast<std::size_t>(kIntakeFlushes + kFiles + 1));
  EXPECT_FALSE(std::filesystem::exists(b->root.journal));
  EXPECT_EQ(snapshot(*b), snapshot(*a));

  b->fs.reset_counts();
  ASSERT_TRUE(pass(*b).has_value());
  EXPECT_EQ(head_version(), 1u);
  EXPECT_EQ(b->fs.calls(testing::FsCall::Sync), 2u);  // the journal and its folder only
  auto journal = load_journal(b->root, b->context);
  ASSERT_TRUE(journal.has_value());
  ASSERT_TRUE(journal->baseline.has_value());
  EXPECT_EQ(journal->baseline->files.size(), static_cast<std::size_t>(kFiles));

  // Three more files: the record of them, three file flushes, one folder
  // flush, then the journal.
  for (int i = kFiles; i < kFiles + 3; ++i) put(*a, "docs/f" + std::to_string(i) + ".txt", "more");
  ASSERT_TRUE(pass(*a).has_value());
  b->fs.reset_counts();
  ASSERT_TRUE(pass(*b).has_value());
  EXPECT_EQ(b->fs.calls(testing::FsCall::Sync), kIntakeFlushes + 3u + 1u + 2u);
  EXPECT_EQ(snapshot(*b), snapshot(*a));
}

TEST_F(SyncPassTest, FullDiskWhileAPartIsSealedOrDownloadedIsLocalSpace) {
  put(*a, "doc.txt", std::string(3000, 'd'));
  // Sealing: the disk fills up once the upload has started.
  const ProgressCallback fill_disk = [this](const SyncProgress& event) {
    if (event.state.kind == FileStateKind::Uploading) a->fs.fail(testing::FsCall::Write, ENOSPC);
  };
  EXPECT_EQ(pass(*a, fill_disk).error(), ErrorCode::LocalSpace);
  a->fs.clear_faults();
  a->fs.fail(testing::FsCall::Write, EDQUOT);
  EXPECT_EQ(pass(*a).error(), ErrorCode::LocalSpace);  // the pending change, applied again
  a->fs.clear_faults();
  ASSERT_TRUE(pass(*a).has_value());

  // Downloading: b's first pass has no journal to read; its part's
  // temporary file cannot be written.
  b->fs.fail(testing::FsCall::Write, ENOSPC);
  EXPECT_EQ(pass(*b).error(), ErrorCode::LocalSpace);
  b->fs.clear_faults();
  ASSERT_TRUE(converge());
  EXPECT_EQ(get(*b, "doc.txt"), std::string(3000, 'd'));
}

TEST_F(SyncPassTest, FileRemovedBetweenWalkAndHashingCountsAsDeleted) {
  put(*a, "doc.txt", "first");
  put(*a, "keep.txt", "kept");
  ASSERT_TRUE(converge());
  put(*a, "doc.txt", "second, longer");  // must be hashed again
  put(*a, "draft.txt", "scratch");     // new, must be hashed

  // Once the sync folder was listed, both are removed before they are
  // opened for hashing.
  std::atomic<bool> listed{false};
  a->fs.before(testing::FsCall::ListDir, [&listed] { listed = true; });
  a->fs.before(testing::FsCall::Open, [&] {
    if (!listed) return;
    std::error_code ignored;
    std::filesystem::remove(a->at("doc.txt"), ignored);
    std::filesystem::remove(a->at("draft.txt"), ignored);
  });
  auto result = pass(*a);
  a->fs.before(testing::FsCall::Open, {});
  a->fs.before(testing::FsCall::ListDir, {});
  ASSERT_TRUE(result.has_value()) << static_cast<int>(result.error());
  EXPECT_EQ(server_files(*a), hashes({{"keep.txt", "kept"}}));
  ASSERT_TRUE(converge());
  EXPECT_EQ(snapshot(*b), (std::map<std::string, std::string>{{"keep.txt", "kept"}}));
}

}  // namespace
}  // namespace sc
