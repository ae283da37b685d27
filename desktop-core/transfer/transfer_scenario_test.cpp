// One file of 200 MiB on the road between two computers of the account:
// planned, uploaded with a cut after two parts, resumed, and downloaded by
// the other computer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop-core/paths/unique_fd.h"
#include "desktop-core/transfer/download_entry.h"
#include "desktop-core/transfer/object_upload.h"
#include "desktop-core/transfer/part_plan.h"
#include "desktop-core/transfer/transfer_test_fixture.h"

#include "desktop-core/catalog/receipts.h"

namespace sc {
namespace {

// Large enough to be planned as four parts, which the cut after two and the 25 percent steps below
// rely on.
constexpr std::size_t kFileBytes = 200u * 1024 * 1024;

TEST_F(TransferTest, LargeFileUploadsResumesAfterACutAndDownloadsOnTheOtherComputer) {
  ScratchFolder first_folder;
  ScratchFolder second_folder;
  const Bytes content = pattern_bytes(kFileBytes);
  const auto source_path = first_folder.path() / "Фильм.mkv";
  write_file(source_path, content);
  auto entry = new_entry_for("Фильм.mkv", kFileBytes, sha256_hex(content), 1'700'000'000, first->context);
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->parts.size(), 4u);
  // The last part holds only what three full parts leave over.
  EXPECT_EQ(entry->parts[3].size, kFileBytes - 3 * kPartBytes);

  std::vector<FileState> events;
  const ProgressCallback report = [&](const SyncProgress& event) {
    // Compares addresses, not contents: the callback has to be handed this very entry, not a copy.
    EXPECT_EQ(&event.entry, &*entry);
    events.push_back(event.state);
  };
  // UploadSource keeps just the descriptor number, so `fd` has to stay open across both upload
  // attempts.
  const UniqueFd fd(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
  const UploadSource source = UploadSource::file(fd.get(), entry->sha256);
  const auto receipts_path = first->state.path() / "sync.receipts";
  const std::string catalog_id = "00112233445566778899aabbccddeeff";

  // The connection fails while the third part is sent.
  service.add_fault({.method = "PUT", .path = "/v1/objects/" + entry->parts[2].id + "/data", .status = 503,
                     .body = "{}"});
  {
    // The receipts live only inside this block, so the second attempt has to open them again from
    // the same path and cannot lean on the object in memory.
    auto receipts = open_receipts(receipts_path, catalog_id);
    ASSERT_TRUE(receipts);
    UploadProgress progress{*receipts, 0, report, *entry};
    EXPECT_EQ(upload_object_parts(first->context, source, kFileBytes, entry->parts, kClassRegular, &progress).error(),
              ErrorCode::Unavailable);
    // Parts 0 and 1 were stored; the failing part 2 is not counted and, as the events below show,
    // reports nothing.
    EXPECT_EQ(progress.stored_parts, 2u);
  }
  EXPECT_EQ(events, (std::vector<FileState>{FileState::sent(kPartBytes), FileState::uploading(25),
                                            FileState::sent(kPartBytes), FileState::uploading(50)}));

  // The next attempt reserves again: the two stored parts come back
  // "protected" and are only counted.
  service.clear_requests();
  // Both logs start empty here, so the checks below see the second attempt alone.
  events.clear();
  {
    auto receipts = open_receipts(receipts_path, catalog_id);
    ASSERT_TRUE(receipts);
    // The two receipts written before the failure must have survived it, found under the same
    // catalogue id.
    EXPECT_EQ(receipts->parts().size(), 2u);
    UploadProgress progress{*receipts, 0, report, *entry};
    ASSERT_TRUE(upload_object_parts(first->context, source, kFileBytes, entry->parts, kClassRegular, &progress));
  }
  // Parts 0 and 1 must not be sent again: the only data requests are for parts 2 and 3, in that
  // order.
  std::vector<std::string> sent;
  for (const auto& request : requests_of("PUT", "/v1/objects/")) sent.push_back(request.path);
  EXPECT_EQ(sent, (std::vector<std::string>{"/v1/objects/" + entry->parts[2].id + "/data",
                                            "/v1/objects/" + entry->parts[3].id + "/data"}));
  // Stored parts are reported again without being sent, so progress climbs from the start: 1 of 4
  // parts is 25, 3 of 4 is 75. The fourth gives 99 rather than 100, so a finished upload of the
  // parts is not yet shown as complete.
  EXPECT_EQ(events, (std::vector<FileState>{
                        FileState::sent(kPartBytes), FileState::uploading(25), FileState::sent(kPartBytes),
                        FileState::uploading(50), FileState::sent(kPartBytes), FileState::uploading(75),
                        FileState::sent(entry->parts[3].size), FileState::uploading(99)}));
  for (const FileState& state : events) {
    if (state.kind == FileStateKind::Uploading) {
      EXPECT_LE(state.percent, 99);
    }
  }

  // The other computer rebuilds the file from the parts.
  const std::vector<PublicKey32> members = {second->public_key(), first->public_key()};
  // The second computer has its own signing key and state folder and shares the account's master
  // key and id, so nothing the first one kept locally can help it.
  ASSERT_TRUE(download_entry(second_folder.path(), second->context, members, *entry, std::nullopt));
  EXPECT_TRUE(read_file(second_folder.path() / "Фильм.mkv") == content);
  // Exactly one item in the folder: the download leaves no temporary file beside the finished one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(second_folder.path()), {}), 1);
}

}  // namespace
}  // namespace sc
