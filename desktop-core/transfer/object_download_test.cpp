/*
 * Uploads content as one computer and downloads it as another through a fake object service, then
 * checks the bytes, the error code and what is left on disk. Tests of `download_entry` work on a
 * target in the folder and cover replacing, scan conflicts and leftover temporary files. Tests of
 * `download_object_parts` name a new file directly and cover signer, size, digest and part order.
 * Failures are made by altering stored containers, by editing a copy of the entry, or by adding
 * faults to the service or the file system. A refused download must leave the destination as it
 * was.
 */
#include "desktop-core/transfer/object_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "desktop-core/paths/fault_injecting_file_system.h"
#include "desktop-core/transfer/download_entry.h"
#include "desktop-core/transfer/object_upload.h"
#include "desktop-core/transfer/part_plan.h"
#include "desktop-core/transfer/transfer_test_fixture.h"

namespace sc {
namespace {

// `folder` is the destination of the downloads. It is apart from the state folder that holds the
// parts' containers, so a test can demand that it is empty after a failure.
class DownloadTest : public TransferTest {
 protected:
  // Stores `content` as the parts of a new entry written by `writer`.
  Entry stored_entry(TestComputer& writer, const std::string& path, ByteView content) {
    // The entry is made in the writer's context, which decides whose signature the download will
    // demand. EXPECT is used because a fatal ASSERT needs a function that returns void.
    auto entry = new_entry_for(path, content.size(), sha256_hex(content), 1'700'000'000, writer.context);
    EXPECT_TRUE(entry);
    // The upload fills in `entry->parts`, so it has to run before the entry is handed out.
    EXPECT_TRUE(upload_object_parts(writer.context, UploadSource::memory(content), content.size(), entry->parts,
                                    kClassRegular, nullptr));
    return *entry;
  }

  // Both computers are accepted signers here; a test that needs a refusal passes a shorter list.
  std::vector<PublicKey32> members() const { return {first->public_key(), second->public_key()}; }

  // Names in the folder that belong to an unfinished download.
  std::vector<std::string> download_leftovers() const {
    std::vector<std::string> names;
    // The search is recursive because a target may lie in subfolders, as in the first test.
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder.path())) {
      const std::string name = item.path().filename().string();
      if (name.starts_with(kDownloadFilePrefix)) names.push_back(name);
    }
    return names;
  }

  static ScannedTarget scanned_of(const std::filesystem::path& path) {
    // Size, time to the nanosecond and inode together identify the file as the scan saw it. Call
    // this after writing the old file and before any later edit, or the conflict tests lose their
    // meaning.
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return {static_cast<std::uint64_t>(info.st_size), static_cast<std::uint64_t>(info.st_mtim.tv_sec),
            static_cast<std::uint32_t>(info.st_mtim.tv_nsec), info.st_ino};
  }

  ScratchFolder folder;
};

TEST_F(DownloadTest, EntryIsRebuiltIntoItsFolder) {
  // 2 MiB + 17 bytes make three chunks, so this takes the threaded way. The subfolders do not
  // exist beforehand and the download has to create them.
  const Bytes content = pattern_bytes(2 * 1024 * 1024 + 17);
  const Entry entry = stored_entry(*first, "Документы/2024/отчёт.txt", content);
  // `std::nullopt` stands for a scan that found nothing under this path; a file that is there
  // after all gives Busy.
  ASSERT_TRUE(download_entry(folder.path(), second->context, members(), entry, std::nullopt));
  EXPECT_TRUE(read_file(folder.path() / "Документы/2024/отчёт.txt") == content);
  EXPECT_TRUE(download_leftovers().empty());
}

// A file of one chunk is downloaded on the calling thread, a larger one on
// threads of their own; both give the same file, and a changed byte is Trust.
TEST_F(DownloadTest, FilesAtTheSmallFileBoundaryAreRebuiltOrRefused) {
  // The first three sizes fit in one chunk and stay on the calling thread. One byte more starts a
  // second chunk and switches to the helper threads, still within a single part.
  for (const std::size_t size : std::initializer_list<std::size_t>{1, kObjectChunkBytes - 1, kObjectChunkBytes,
                                                                   kObjectChunkBytes + 1}) {
    const Bytes content = pattern_bytes(size, static_cast<std::uint8_t>(size));
    const Entry entry = stored_entry(*first, "f" + std::to_string(size), content);
    // The untouched object must download first, so that the refusal below can only come from the
    // changed byte.
    ASSERT_TRUE(download_object_parts(second->context, entry, members(), folder.path() / entry.path));
    EXPECT_TRUE(read_file(folder.path() / entry.path) == content) << size;
    std::string stored = *service.object_bytes(user_id, entry.parts[0].id);
    // Counting from the end keeps the index inside even the smallest container: one byte is stored
    // as 1 + 16 + 232 = 249 bytes, so byte 149 is changed.
    stored[stored.size() - 100] ^= 0x01;
    service.put_object(user_id, entry.parts[0].id, stored);
    EXPECT_EQ(download_object_parts(second->context, entry, members(), folder.path() / "x").error(),
              ErrorCode::Trust)
        << size;
    // The new file is created before the part is fetched, so its absence shows that the failure
    // removed it.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "x"));
  }
}

TEST_F(DownloadTest, EmptyEntryGivesEmptyFile) {
  const Entry entry = stored_entry(*first, "empty", {});
  ASSERT_TRUE(download_entry(folder.path(), second->context, members(), entry, std::nullopt));
  EXPECT_EQ(std::filesystem::file_size(folder.path() / "empty"), 0u);
}

TEST_F(DownloadTest, ScannedTargetIsReplaced) {
  const Bytes content = pattern_bytes(5000);
  const Entry entry = stored_entry(*first, "a.txt", content);
  write_file(folder.path() / "a.txt", as_bytes("old version"));
  ASSERT_TRUE(download_entry(folder.path(), second->context, members(), entry, scanned_of(folder.path() / "a.txt")));
  EXPECT_TRUE(read_file(folder.path() / "a.txt") == content);
}

TEST_F(DownloadTest, TargetChangedSinceTheScanIsLeftAlone) {
  const Entry entry = stored_entry(*first, "a.txt", pattern_bytes(5000));
  write_file(folder.path() / "a.txt", as_bytes("old version"));
  // The scan is taken between the two writes. The texts are 11 and 21 bytes long, so the sizes
  // differ even if both writes get the same timestamp.
  const ScannedTarget scanned = scanned_of(folder.path() / "a.txt");
  write_file(folder.path() / "a.txt", as_bytes("edited since the scan"));
  EXPECT_EQ(download_entry(folder.path(), second->context, members(), entry, scanned).error(), ErrorCode::Busy);
  EXPECT_TRUE(read_file(folder.path() / "a.txt") == Bytes(as_bytes("edited since the scan").begin(),
                                                          as_bytes("edited since the scan").end()));
  EXPECT_TRUE(download_leftovers().empty());
}

TEST_F(DownloadTest, FileCreatedSinceTheScanIsNotReplaced) {
  const Entry entry = stored_entry(*first, "a.txt", pattern_bytes(5000));
  write_file(folder.path() / "a.txt", as_bytes("new local file"));
  EXPECT_EQ(download_entry(folder.path(), second->context, members(), entry, std::nullopt).error(), ErrorCode::Busy);
  // 14 bytes is the length of the local text; the entry's content would have 5000.
  EXPECT_EQ(read_file(folder.path() / "a.txt").size(), 14u);
  EXPECT_TRUE(download_leftovers().empty());
}

TEST_F(DownloadTest, TargetThatIsAFolderIsIo) {
  const Entry entry = stored_entry(*first, "a.txt", pattern_bytes(50));
  std::filesystem::create_directory(folder.path() / "a.txt");
  // A folder in the way is Io rather than Busy, although the scan reported nothing here either.
  EXPECT_EQ(download_entry(folder.path(), second->context, members(), entry, std::nullopt).error(), ErrorCode::Io);
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "a.txt"));
  EXPECT_TRUE(download_leftovers().empty());
}

TEST_F(DownloadTest, TamperedPartIsTrustAndTheTargetIsUntouched) {
  const Entry entry = stored_entry(*first, "a.txt", pattern_bytes(300000));
  std::string stored = *service.object_bytes(user_id, entry.parts[0].id);
  stored[1000] ^= 0x01;
  // The altered bytes go back under the same id, so the entry still points at them and needs no
  // change.
  service.put_object(user_id, entry.parts[0].id, stored);
  write_file(folder.path() / "a.txt", as_bytes("old version"));
  EXPECT_EQ(download_entry(folder.path(), second->context, members(), entry, scanned_of(folder.path() / "a.txt"))
                .error(),
            ErrorCode::Trust);
  EXPECT_EQ(read_file(folder.path() / "a.txt").size(), 11u);
  EXPECT_TRUE(download_leftovers().empty());
}

TEST_F(DownloadTest, SignerMustBeAnAcceptedMemberAndHaveSignedEveryPart) {
  const Bytes content = pattern_bytes(4000);
  const Entry by_first = stored_entry(*first, "a.txt", content);
  // Not among the members given.
  const std::vector<PublicKey32> only_second = {second->public_key()};
  // The signer is looked up before the new file is created, so this case never touches the folder.
  EXPECT_EQ(download_object_parts(second->context, by_first, only_second, folder.path() / "x").error(),
            ErrorCode::Trust);
  // Parts sealed by the second computer under an entry naming the first.
  Entry claimed = stored_entry(*second, "b.txt", content);
  // Size, digest and signer all pass on their own here: the content is genuine and the first
  // computer is a member. What must fail is opening the part against the first computer's key.
  claimed.signer = first->signer_hex();
  EXPECT_EQ(download_object_parts(second->context, claimed, members(), folder.path() / "y").error(), ErrorCode::Trust);
  // Not canonical hex.
  Entry upper = by_first;
  // Capitals spell the same key bytes, yet the entry must be refused. The cast to unsigned char is
  // needed because `std::toupper` is undefined for negative values.
  for (char& c : upper.signer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(download_object_parts(second->context, upper, members(), folder.path() / "z").error(), ErrorCode::Trust);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "x"));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "y"));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "z"));
}

TEST_F(DownloadTest, ShortOrWrongContentIsTrustAndRemoved) {
  const Bytes content = pattern_bytes(4000);
  const Entry entry = stored_entry(*first, "a.txt", content);
  Entry longer = entry;  // a part that opens with fewer bytes than the entry claims
  // Both sizes are raised so that the sum still agrees, 4001 with 4001; otherwise the entry would
  // be refused before the part is fetched.
  longer.size = 4001;
  longer.parts[0].size = 4001;
  EXPECT_EQ(download_object_parts(second->context, longer, members(), folder.path() / "x").error(), ErrorCode::Trust);
  Entry other_digest = entry;
  // Sizes and parts stay genuine, so the download runs through to the comparison of the whole
  // file's digest.
  other_digest.sha256 = sha256_hex(as_bytes("something else"));
  EXPECT_EQ(download_object_parts(second->context, other_digest, members(), folder.path() / "y").error(),
            ErrorCode::Trust);
  // Part sizes that do not add up to the entry's size: refused before any
  // part is fetched.
  Entry not_adding_up = entry;
  not_adding_up.size = 3999;
  // The two cases above fetched parts too, so the count is taken here and compared, not expected
  // to be zero.
  const std::size_t fetched = requests_of("GET", "/v1/objects/").size();
  EXPECT_EQ(download_object_parts(second->context, not_adding_up, members(), folder.path() / "z").error(),
            ErrorCode::Trust);
  EXPECT_EQ(requests_of("GET", "/v1/objects/").size(), fetched);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(DownloadTest, ExistingNewFileIsIoAndKept) {
  const Entry entry = stored_entry(*first, "a.txt", pattern_bytes(10));
  write_file(folder.path() / "x", as_bytes("mine"));
  // Exclusive creation fails before the cleanup code is reached, so a file this download did not
  // create is not removed by it.
  EXPECT_EQ(download_object_parts(second->context, entry, members(), folder.path() / "x").error(), ErrorCode::Io);
  EXPECT_EQ(read_file(folder.path() / "x").size(), 4u);
}

TEST_F(DownloadTest, FailedTransferIsPassedOn) {
  const Entry entry = stored_entry(*first, "a.txt", pattern_bytes(10));
  service.add_fault({.method = "GET", .path = "/v1/objects/", .path_is_prefix = true, .status = 503, .body = "{}"});
  EXPECT_EQ(download_entry(folder.path(), second->context, members(), entry, std::nullopt).error(),
            ErrorCode::Unavailable);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// The content comes out in part order, and of two failing parts the first
// one's error is the result.
TEST_F(DownloadTest, PartsComeOutInOrderAndTheFirstFailingOneDecides) {
  // Unequal sizes and seeds make a swapped or missing part visible. The total of 570,007 bytes is
  // below one chunk, but five parts rule out the small-file way.
  const std::vector<Bytes> contents = {pattern_bytes(200'000, 1), pattern_bytes(1, 2), pattern_bytes(300'001, 3),
                                       pattern_bytes(70'000, 4), pattern_bytes(5, 5)};
  Bytes whole;
  Entry entry;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    entry.parts.push_back(stored_entry(*first, "p" + std::to_string(i), contents[i]).parts[0]);
    whole.insert(whole.end(), contents[i].begin(), contents[i].end());
  }
  entry.path = "whole.bin";
  entry.size = whole.size();
  entry.sha256 = sha256_hex(whole);
  entry.signer = first->signer_hex();
  ASSERT_TRUE(download_object_parts(second->context, entry, members(), folder.path() / "whole"));
  EXPECT_EQ(read_file(folder.path() / "whole"), whole);

  const auto fail_get = [&](const Part& part) {
    // The rounds below repeat the download, so the fault must outlast a single request.
    service.add_fault({.method = "GET", .path = "/v1/objects/" + part.id + "/data", .times = 0, .status = 503,
                       .body = "{}"});
  };
  const auto tamper = [&](const Part& part) {
    std::string stored = *service.object_bytes(user_id, part.id);
    stored[200] ^= 0x01;
    service.put_object(user_id, part.id, stored);
  };
  // Part 2 arrives but does not open, which ends the loop with Trust before part 3 is requested;
  // its 503 must not show.
  tamper(entry.parts[2]);
  fail_get(entry.parts[3]);
  // Repeating shows that the result does not depend on thread timing. Reusing the name also proves
  // the removal: a leftover "x" would turn the next round into Io.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(download_object_parts(second->context, entry, members(), folder.path() / "x").error(),
              ErrorCode::Trust);
  }
  // Part 1 now fails ahead of the tampered part 2, so the result changes from Trust to
  // Unavailable.
  fail_get(entry.parts[1]);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(download_object_parts(second->context, entry, members(), folder.path() / "y").error(),
              ErrorCode::Unavailable);
  }
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "x"));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "y"));
}

// Every part's container goes through a temporary file in the state folder,
// and the next part is fetched only once the previous one's file is gone:
// whenever a part's bytes are written, it is the only container on disk.
TEST_F(DownloadTest, OnePartsContainerAtMostIsOnDiskAtATime) {
  Bytes whole;
  Entry entry;
  for (std::size_t i = 0; i < 6; ++i) {
    const Bytes content = pattern_bytes(150'000 + 70'000 * i, static_cast<std::uint8_t>(i + 1));
    entry.parts.push_back(stored_entry(*first, "p" + std::to_string(i), content).parts[0]);
    whole.insert(whole.end(), content.begin(), content.end());
  }
  entry.path = "whole.bin";
  entry.size = whole.size();
  entry.sha256 = sha256_hex(whole);
  entry.signer = first->signer_hex();

  testing::FaultInjectingFileSystem fs;
  const std::filesystem::path state = second->context.state_dir;
  MostOpenTemporaryFiles most_open(fs, state);
  // The watched file system is put in only now, so the uploads above are not counted.
  TransferContext context = with_file_system(second->context, fs);
  ASSERT_TRUE(download_object_parts(context, entry, members(), folder.path() / "whole"));
  EXPECT_EQ(read_file(folder.path() / "whole"), whole);
  // Guards the next check: at least one write for each of the six parts must have passed through
  // the watched file system.
  EXPECT_GE(fs.calls(testing::FsCall::Write), entry.parts.size());
  // Exactly one: zero would mean that nothing was observed, two that containers overlapped.
  EXPECT_EQ(most_open.most(), 1u);
  EXPECT_EQ(temporary_files_open_in(state), 0u);
}

// The downloaded file carries the catalogue's modification time (whole
// seconds) from before it takes the target's name, whether it is new or
// replaces a file, small or large; a file system that refuses the time
// still gets the content.
TEST_F(DownloadTest, TheFileTakesTheEntrysTimeBeforeItIsMovedIntoPlace) {
  struct Case {
    std::size_t size;
    bool replaces;
    bool time_refused;
  };
  // In order: small and new, four chunks on threads, small over an existing file, and small with
  // the time refused.
  const Case cases[] = {{10, false, false}, {3 * kObjectChunkBytes + 5, false, false}, {5000, true, false},
                        {10, false, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string name = "t" + std::to_string(n++) + ".bin";
    const Bytes content = pattern_bytes(c.size, static_cast<std::uint8_t>(n));
    Entry entry = stored_entry(*first, name, content);
    // `n` was already raised for the name, so t0.bin gets 1,650,000,001. A time in the past cannot
    // be mistaken for that of the download, which the refused case relies on.
    entry.modified = 1'650'000'000 + static_cast<std::uint64_t>(n);
    std::optional<ScannedTarget> scanned;
    if (c.replaces) {
      write_file(folder.path() / name, as_bytes("old version"));
      scanned = scanned_of(folder.path() / name);
    }
    testing::FaultInjectingFileSystem fs;
    if (c.time_refused) fs.fail(testing::FsCall::SetModified, EPERM);
    std::vector<std::int64_t> times_at_move;
    // Just before the rename the file still has its temporary name, so its time can be read there;
    // a time set after the move would be missed.
    fs.before(testing::FsCall::Rename, [&] {
      for (const std::string& leftover : download_leftovers()) {
        struct stat info{};
        if (::stat((folder.path() / leftover).c_str(), &info) == 0) times_at_move.push_back(info.st_mtim.tv_sec);
      }
    });
    TransferContext context = with_file_system(second->context, fs);
    ASSERT_TRUE(download_entry(folder.path(), context, members(), entry, scanned));
    EXPECT_TRUE(read_file(folder.path() / name) == content);
    struct stat info{};
    ASSERT_EQ(::stat((folder.path() / name).c_str(), &info), 0);
    if (c.time_refused) {
      EXPECT_NE(info.st_mtim.tv_sec, static_cast<time_t>(entry.modified));
      // With the time refused the file keeps the download's own time, so the exact checks below do
      // not apply.
      continue;
    }
    EXPECT_EQ(info.st_mtim.tv_sec, static_cast<time_t>(entry.modified));
    EXPECT_EQ(info.st_mtim.tv_nsec, 0);
    // One entry means one rename with one temporary file present; the assertion also guards the
    // index below.
    ASSERT_EQ(times_at_move.size(), 1u);
    EXPECT_EQ(times_at_move[0], static_cast<std::int64_t>(entry.modified));
  }
}

// Each started chunk adds 16 bytes and the container a fixed 232. Zero bytes start no chunk,
// 1,048,577 start two and so add 32, and a full part is exactly 64 chunks with no remainder to
// round up.
TEST(PartDownloadLimit, IsTheStoredSizeOfThePart) {
  EXPECT_EQ(part_download_limit(0), 232u);
  EXPECT_EQ(part_download_limit(1), 1u + 16 + 232);
  EXPECT_EQ(part_download_limit(1'048'576), 1'048'576u + 16 + 232);
  EXPECT_EQ(part_download_limit(1'048'577), 1'048'577u + 32 + 232);
  EXPECT_EQ(part_download_limit(kPartBytes), kPartBytes + 64 * 16 + 232);
}

}  // namespace
}  // namespace sc
