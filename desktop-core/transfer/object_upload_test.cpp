#include "desktop-core/transfer/object_upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop-core/paths/fault_injecting_file_system.h"
#include "desktop-core/paths/unique_fd.h"
#include "desktop-core/transfer/object_download.h"
#include "desktop-core/transfer/part_plan.h"
#include "desktop-core/transfer/transfer_test_fixture.h"

#include "desktop-core/catalog/receipts.h"

namespace sc {
namespace {

std::string event_text(const FileState& state) {
  switch (state.kind) {
    case FileStateKind::Protected:
      return "protected";
    case FileStateKind::Uploading:
      return "uploading " + std::to_string(state.percent);
    case FileStateKind::Sent:
      return "sent " + std::to_string(state.part_bytes);
    case FileStateKind::Held:
      return "held";
  }
  return "?";
}

class UploadTest : public TransferTest {
 protected:
  // A file in the first computer's state folder with this content, and its entry.
  Entry make_file(const std::string& name, ByteView content) {
    path = first->state.path() / name;
    write_file(path, content);
    auto entry = new_entry_for(name, content.size(), sha256_hex(content), 1'700'000'000, first->context);
    EXPECT_TRUE(entry.has_value());
    return *entry;
  }

  // "a.bin", a sparse file of one whole part and 4 KiB, and its entry; the
  // entry's digest is a placeholder, for uploads that check none.
  Result<Entry> make_two_part_file() {
    path = first->state.path() / "a.bin";
    { UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)); }
    if (::truncate(path.c_str(), static_cast<off_t>(kPartBytes + 4096)) != 0) return std::unexpected(ErrorCode::Io);
    return new_entry_for("a.bin", kPartBytes + 4096, std::string(64, '0'), 1'700'000'000, first->context);
  }

  UniqueFd open_file() { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

  Receipts open_test_receipts(std::string_view catalog_id) {
    auto receipts = open_receipts(first->state.path() / "sync.receipts", catalog_id);
    EXPECT_TRUE(receipts.has_value());
    return std::move(*receipts);
  }

  // Uploads the file form with a fresh counter, through `context` when given
  // (a file system with faults, say); events go to `events`, and
  // `stale_parts` tells whether the upload found parts it cannot vouch for.
  Status upload(const Entry& entry, Receipts& receipts, std::uint64_t stored = 0,
                TransferContext* context = nullptr) {
    UniqueFd fd = open_file();
    const ProgressCallback report = [this](const SyncProgress& event) { events.push_back(event_text(event.state)); };
    UploadProgress progress{receipts, stored, report, entry};
    auto result = upload_object_parts(context != nullptr ? *context : first->context,
                                      UploadSource::file(fd.get(), entry.sha256), entry.size, entry.parts,
                                      kClassRegular, &progress);
    stale_parts = progress.stale_parts;
    return result;
  }

  bool stale_parts = false;

  std::vector<std::string> sent_part_ids() const {
    std::vector<std::string> ids;
    for (const auto& request : requests_of("PUT", "/v1/objects/")) ids.push_back(request.path.substr(12, 32));
    return ids;
  }

  std::filesystem::path path;
  std::vector<std::string> events;
  static constexpr std::string_view kCatalogId = "0123456789abcdef0123456789abcdef";
};

TEST_F(UploadTest, SmallFileIsReservedSealedSentRecordedAndReported) {
  const Bytes content = pattern_bytes(3 * 1024 * 1024 + 5);
  const Entry entry = make_file("a.bin", content);
  Receipts receipts = open_test_receipts(kCatalogId);
  ASSERT_TRUE(upload(entry, receipts));
  EXPECT_EQ(service.object_status(user_id, entry.parts[0].id), "protected");
  EXPECT_TRUE(receipts.holds(*parse_hex_id(entry.parts[0].id)));
  EXPECT_EQ(events, (std::vector<std::string>{"sent 3145733", "uploading 99"}));
  const auto reservations = requests_of("POST", "/v1/object-reservations");
  ASSERT_EQ(reservations.size(), 1u);
  EXPECT_EQ(reservations[0].body,
            R"({"class":"regular","parts":[{"id":")" + entry.parts[0].id + R"(","size":3145733}]})");
}

TEST_F(UploadTest, EmptyFileSendsTheBareContainer) {
  const Entry entry = make_file("empty", {});
  ASSERT_EQ(entry.parts.size(), 1u);
  Receipts receipts = open_test_receipts(kCatalogId);
  ASSERT_TRUE(upload(entry, receipts));
  EXPECT_EQ(service.object_bytes(user_id, entry.parts[0].id)->size(), 232u);
  EXPECT_EQ(events, (std::vector<std::string>{"sent 0", "uploading 99"}));
}

TEST_F(UploadTest, PartsTheServiceHoldsAreCountedNotSent) {
  const Entry entry = make_file("a.bin", pattern_bytes(1000));
  Receipts receipts = open_test_receipts(kCatalogId);
  ASSERT_TRUE(upload(entry, receipts));
  service.clear_requests();
  events.clear();
  Receipts again = open_test_receipts(kCatalogId);
  ASSERT_TRUE(upload(entry, again));
  EXPECT_TRUE(sent_part_ids().empty());
  EXPECT_EQ(events, (std::vector<std::string>{"sent 1000", "uploading 99"}));
}

TEST_F(UploadTest, StoredPartCountsOnlyWhileTheFileHoldsWhatWasSealedIntoIt) {
  const Bytes content = pattern_bytes(5000);
  const Entry entry = make_file("a.bin", content);
  Bytes changed = content;
  changed[4990] ^= 0x01;
  struct Case {
    const char* what;
    bool receipt;     // the part was recorded when it was stored
    bool same_bytes;  // ... from the bytes the file holds now
    bool counts;
  };
  for (const Case& c : {Case{"recorded from these bytes", true, true, true},
                        Case{"recorded from other bytes", true, false, false},
                        Case{"stored without a receipt", false, true, false}}) {
    SCOPED_TRACE(c.what);
    Entry fresh = entry;
    fresh.parts = plan_parts(entry.size, first->context.random).value();
    {
      Receipts receipts = open_test_receipts(kCatalogId);
      UploadProgress progress{.receipts = receipts, .stored_parts = 0, .report = {}, .entry = fresh};
      ASSERT_TRUE(upload_object_parts(first->context, UploadSource::memory(c.same_bytes ? content : changed),
                                      fresh.size, fresh.parts, kClassRegular, c.receipt ? &progress : nullptr));
    }
    service.clear_requests();
    events.clear();
    Receipts again = open_test_receipts(kCatalogId);
    const Status result = upload(fresh, again);
    EXPECT_EQ(result.has_value(), c.counts);
    if (!c.counts) {
      EXPECT_EQ(result.error(), ErrorCode::Busy);
    }
    EXPECT_EQ(stale_parts, !c.counts);
    EXPECT_TRUE(sent_part_ids().empty());
  }
}

TEST_F(UploadTest, ContentOtherThanTheEntrysIsBusyBeforeAnythingIsSent) {
  Entry entry = make_file("a.bin", pattern_bytes(5000));
  Receipts receipts = open_test_receipts(kCatalogId);
  write_file(path, pattern_bytes(5000, 9));  // edited after the scan, same size
  EXPECT_EQ(upload(entry, receipts).error(), ErrorCode::Busy);
  write_file(path, pattern_bytes(4000));  // cut after the scan
  EXPECT_EQ(upload(entry, receipts).error(), ErrorCode::Busy);
  EXPECT_TRUE(sent_part_ids().empty());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(receipts.parts().empty());
}

TEST_F(UploadTest, FileThatGrowsWhileItIsSentIsBusy) {
  const Entry entry = make_file("a.bin", pattern_bytes(20000));
  Receipts receipts = open_test_receipts(kCatalogId);
  UniqueFd fd = open_file();
  // The part is stored; before the upload ends the user appends to the file.
  const ProgressCallback report = [this](const SyncProgress& event) {
    if (event.state.kind != FileStateKind::Sent) return;
    const int out = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_EQ(::write(out, "more", 4), 4);
    ::close(out);
  };
  UploadProgress progress{receipts, 0, report, entry};
  EXPECT_EQ(upload_object_parts(first->context, UploadSource::file(fd.get(), entry.sha256), entry.size, entry.parts,
                                kClassRegular, &progress)
                .error(),
            ErrorCode::Busy);
}

TEST_F(UploadTest, ReservationReplyIsCheckedPartByPart) {
  const Entry entry = make_file("a.bin", pattern_bytes(100));
  const std::string id = entry.parts[0].id;
  struct Case {
    std::string reply;
    std::optional<ErrorCode> result;
  };
  const std::vector<Case> cases = {
      {R"([{"id":")" + id + R"(","status":"reserved"}])", std::nullopt},
      {R"([])", ErrorCode::Trust},
      {R"([{"id":")" + id + R"(","status":"reserved"},{"id":")" + id + R"(","status":"reserved"}])",
       ErrorCode::Trust},
      {R"([{"id":"00000000000000000000000000000000","status":"reserved"}])", ErrorCode::Trust},
      {R"([{"id":")" + id + R"(","status":"uploading"}])", ErrorCode::Busy},
      {R"([{"id":")" + id + R"(","status":"stored"}])", ErrorCode::Trust},
      {R"({"id":")" + id + R"(","status":"reserved"})", ErrorCode::Trust},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    service.add_fault({.method = "POST", .path = "/v1/object-reservations", .replace_body = c.reply});
    Receipts receipts = open_test_receipts(kCatalogId);
    const Status result = upload(entry, receipts);
    if (c.result) {
      EXPECT_EQ(result.error(), *c.result);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
}

TEST_F(UploadTest, PartListMustDescribeTheSource) {
  Entry entry = make_file("a.bin", pattern_bytes(100));
  Receipts receipts = open_test_receipts(kCatalogId);
  UniqueFd fd = open_file();
  const UploadSource source = UploadSource::file(fd.get(), entry.sha256);
  EXPECT_EQ(upload_object_parts(first->context, source, 101, entry.parts, kClassRegular, nullptr).error(),
            ErrorCode::Invalid);
  std::vector<Part> two = {entry.parts[0], entry.parts[0]};
  EXPECT_EQ(upload_object_parts(first->context, source, 100, two, kClassRegular, nullptr).error(), ErrorCode::Invalid);
  std::vector<Part> upper = {Part{"0123456789ABCDEF0123456789ABCDEF", 100}};
  EXPECT_EQ(upload_object_parts(first->context, source, 100, upper, kClassRegular, nullptr).error(), ErrorCode::Trust);
  EXPECT_EQ(upload_object_parts(first->context, source, kMaxFileBytes + 1, entry.parts, kClassRegular, nullptr).error(),
            ErrorCode::Invalid);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(UploadTest, RefusedReservationIsPassedOn) {
  const Entry entry = make_file("a.bin", pattern_bytes(100));
  Receipts receipts = open_test_receipts(kCatalogId);
  service.add_fault({.method = "POST", .path = "/v1/object-reservations", .status = 503, .body = "{}"});
  EXPECT_EQ(upload(entry, receipts).error(), ErrorCode::Unavailable);
  service.set_device_reserve(user_id, kDeviceId, false);
  EXPECT_EQ(upload(entry, receipts).error(), ErrorCode::ReserveRequired);
}

// Waits until `flag` is set, for at most 30 s; whether it was. Relaxed
// loads on purpose: the two threads meet without ordering their memory, so
// the thread sanitizer still sees any read the other makes unordered.
bool spin_until_set(const std::atomic<bool>& flag) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!flag.load(std::memory_order_relaxed)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// The upload fails on its own thread while the sealing thread is still at
// work on the next part: the service already holds the first part, whose
// receipt cannot be written, while the second is being sealed. The upload
// ends with Io, and the sealer is stopped and joined before anything it
// reads is gone (which the address and thread sanitizers check).
TEST_F(UploadTest, FailureWhileTheNextPartIsBeingSealedStopsTheSealerFirst) {
  auto entry = make_two_part_file();
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->parts.size(), 2u);
  service.put_object(user_id, entry->parts[0].id, "held");

  // The sealer's first file call is the temporary file of the second part;
  // the upload's first write is the first part's receipt. Each waits there
  // for the other, then the receipt fails.
  std::atomic<bool> sealer_there{false};
  std::atomic<bool> upload_there{false};
  std::atomic<bool> met{true};
  testing::FaultInjectingFileSystem sealer_fs;
  sealer_fs.before(testing::FsCall::Open, [&] {
    if (sealer_there.exchange(true, std::memory_order_relaxed)) return;
    if (!spin_until_set(upload_there)) met = false;
  });
  testing::FaultInjectingFileSystem receipts_fs;
  auto receipts = open_receipts(first->state.path() / "sync.receipts", kCatalogId, receipts_fs);
  ASSERT_TRUE(receipts);
  receipts_fs.before(testing::FsCall::Write, [&] {
    if (upload_there.exchange(true, std::memory_order_relaxed)) return;
    if (!spin_until_set(sealer_there)) met = false;
  });
  receipts_fs.fail(testing::FsCall::Write, EIO);

  TransferContext context = with_file_system(first->context, sealer_fs);
  UniqueFd fd = open_file();
  const ProgressCallback report = [this](const SyncProgress& event) { events.push_back(event_text(event.state)); };
  UploadProgress progress{*receipts, 0, report, *entry};
  // No expected digest: nothing is hashed, so the sealer goes straight to
  // the second part.
  EXPECT_EQ(upload_object_parts(context, UploadSource::file(fd.get(), ""), entry->size, entry->parts, kClassRegular,
                                &progress)
                .error(),
            ErrorCode::Io);
  EXPECT_TRUE(sealer_there.load() && upload_there.load() && met.load());
  EXPECT_TRUE(sent_part_ids().empty());
  EXPECT_TRUE(receipts->parts().empty());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(service.object_status(user_id, entry->parts[1].id), "reserved");
}

// Parts go strictly one after another: the next part's temporary file is
// made only once the last one was sent and is gone, so whenever a sealed
// byte is written there is one temporary file in the state folder.
TEST_F(UploadTest, OneSealedPartsTemporaryFileExistsAtATime) {
  auto entry = make_two_part_file();
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->parts.size(), 2u);

  testing::FaultInjectingFileSystem fs;
  const std::filesystem::path state = first->context.state_dir;
  MostOpenTemporaryFiles most_open(fs, state);
  TransferContext context = with_file_system(first->context, fs);
  Receipts receipts = open_test_receipts(kCatalogId);
  UniqueFd fd = open_file();
  const ProgressCallback report = [this](const SyncProgress& event) { events.push_back(event_text(event.state)); };
  UploadProgress progress{receipts, 0, report, *entry};
  ASSERT_TRUE(upload_object_parts(context, UploadSource::file(fd.get(), ""), entry->size, entry->parts, kClassRegular,
                                  &progress));
  EXPECT_EQ(sent_part_ids(), (std::vector<std::string>{entry->parts[0].id, entry->parts[1].id}));
  EXPECT_GE(fs.calls(testing::FsCall::Write), 2u);
  EXPECT_EQ(most_open.most(), 1u);
  EXPECT_EQ(temporary_files_open_in(state), 0u);
}

// Waits until `done` holds, for at most 30 s; whether it did.
template <typename Done>
bool wait_until(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A part is sent while it is sealed. When sealing fails part-way, the
// request already under way is cut off short of the part's stored size:
// the service stores nothing and the part stays reserved, nothing is
// recorded, and the upload ends Io. The write that fails waits until the
// service has received the part's request, so the part is on its way when
// its sealing fails: half-way through the chunks, and at the signature,
// the last thing sealed.
TEST_F(UploadTest, SealingThatFailsHalfWayLeavesNothingStoredAndIsIo) {
  // One part of four chunks: header, header tag, four chunks, signature.
  const Bytes content = pattern_bytes(3 * 1024 * 1024 + 5);
  struct Case {
    const char* what;
    std::size_t writes_before;  // sealed writes that succeed
  };
  for (const Case& c : {Case{"half-way", 4}, Case{"at the signature", 6}}) {
    SCOPED_TRACE(c.what);
    const Entry entry = make_file("a.bin", content);
    std::filesystem::remove(first->state.path() / "sync.receipts");
    service.clear_requests();
    events.clear();
    testing::FaultInjectingFileSystem fs;
    std::atomic<std::size_t> writes{0};
    std::atomic<bool> request_seen{false};
    fs.before(testing::FsCall::Write, [&] {
      if (writes.fetch_add(1) != c.writes_before) return;
      request_seen = wait_until([&] { return !requests_of("PUT", "/v1/objects/").empty(); });
    });
    fs.fail(testing::FsCall::Write, EIO, c.writes_before, 1);
    TransferContext context = with_file_system(first->context, fs);
    Receipts receipts = open_test_receipts(kCatalogId);
    EXPECT_EQ(upload(entry, receipts, 0, &context).error(), ErrorCode::Io);
    EXPECT_TRUE(request_seen.load());
    EXPECT_TRUE(wait_until([&] { return service.object_status(user_id, entry.parts[0].id) != "uploading"; }));
    EXPECT_EQ(service.object_status(user_id, entry.parts[0].id), "reserved");
    EXPECT_EQ(service.object_bytes(user_id, entry.parts[0].id), std::nullopt);
    const auto puts = requests_of("PUT", "/v1/objects/");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_LT(puts[0].body_size, part_download_limit(content.size()));
    EXPECT_TRUE(receipts.parts().empty());
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(temporary_files_open_in(first->context.state_dir), 0u);

    // Sealed again without a fault, the part is stored whole.
    ASSERT_TRUE(upload(entry, receipts));
    EXPECT_EQ(service.object_bytes(user_id, entry.parts[0].id)->size(), part_download_limit(content.size()));
  }
}

// A small file is sealed before it is sent: when that fails, no request is
// started, so the part is at once "reserved" again and the next upload can
// send it (a request cut off at once would leave it "uploading" until the
// service noticed, and the next reservation would find it busy).
TEST_F(UploadTest, SmallFileWhoseSealingFailedIsNotSentAndGoesAtTheNextUpload) {
  const Entry entry = make_file("small.txt", pattern_bytes(3000));
  Receipts receipts = open_test_receipts(kCatalogId);
  service.clear_requests();
  for (const int error : {ENOSPC, EIO}) {
    SCOPED_TRACE(error);
    events.clear();
    testing::FaultInjectingFileSystem fs;
    fs.fail(testing::FsCall::Write, error);
    TransferContext context = with_file_system(first->context, fs);
    EXPECT_EQ(upload(entry, receipts, 0, &context).error(), error == ENOSPC ? ErrorCode::LocalSpace : ErrorCode::Io);
    EXPECT_EQ(service.object_status(user_id, entry.parts[0].id), "reserved");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(temporary_files_open_in(first->context.state_dir), 0u);
  }
  ASSERT_TRUE(upload(entry, receipts));
  EXPECT_EQ(service.object_status(user_id, entry.parts[0].id), "protected");
  // The service saw one request for the part: the one that stored it.
  const auto puts = requests_of("PUT", "/v1/objects/");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body_size, part_download_limit(entry.size));
}

// A small file is checked and sealed while its reservation is on its way,
// and sealed from the bytes its check read: a byte changed once the check
// is over (the size kept) never reaches the stored part.
TEST_F(UploadTest, SmallFileIsSealedWhileItsReservationWaitsFromTheBytesItsCheckRead) {
  const Bytes content = pattern_bytes(20'000, 9);
  const Entry entry = make_file("small.bin", content);
  const auto gate = std::make_shared<testing::FaultGate>();
  service.add_fault({.method = "POST", .path = "/v1/object-reservations", .gate = gate});
  Receipts receipts = open_test_receipts(kCatalogId);
  Status uploaded;
  std::thread uploading([&] { uploaded = upload(entry, receipts); });
  // The part's temporary file is made only after the check matched.
  const bool sealing = wait_until([&] { return temporary_files_open_in(first->context.state_dir) == 1; });
  Bytes changed = content;
  changed[12'345] ^= 0x01;
  if (sealing) write_file(path, changed);
  gate->open();
  uploading.join();
  ASSERT_TRUE(sealing);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(sent_part_ids(), (std::vector<std::string>{entry.parts[0].id}));
  EXPECT_EQ(temporary_files_open_in(first->context.state_dir), 0u);
  ScratchFolder folder;
  const std::vector<PublicKey32> members = {first->public_key()};
  ASSERT_TRUE(download_object_parts(second->context, entry, members, folder.path() / "small.bin"));
  EXPECT_TRUE(read_file(folder.path() / "small.bin") == content);
}

// The file changes after its content was checked, before its second part
// is sealed: the first part, sealed from checked bytes, is stored and
// recorded; the second is sealed from other bytes than the check read, so
// its request is cut off before the service has all of it. The upload ends
// Busy with that part stored nowhere, and nothing vouches for the changed
// content.
TEST_F(UploadTest, FileChangedAfterTheCheckIsBusyAndItsChangedPartIsNeverStored) {
  const Bytes content = pattern_bytes(kPartBytes + 300'000, 5);
  const Entry entry = make_file("big.bin", content);
  ASSERT_EQ(entry.parts.size(), 2u);
  // The sealer's file calls: the first part's temporary file (its folder,
  // then the file), then the second's, made once the first was sent, so
  // after the check. The byte changes there, size and all else kept.
  testing::FaultInjectingFileSystem fs;
  std::atomic<int> opens{0};
  std::atomic<bool> changed{false};
  fs.before(testing::FsCall::Open, [&] {
    if (opens.fetch_add(1) != 2) return;
    const int out = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const std::uint8_t flipped = content[kPartBytes + 1000] ^ 0x01;
    changed = ::pwrite(out, &flipped, 1, static_cast<off_t>(kPartBytes + 1000)) == 1;
    ::close(out);
  });
  TransferContext context = with_file_system(first->context, fs);
  Receipts receipts = open_test_receipts(kCatalogId);
  EXPECT_EQ(upload(entry, receipts, 0, &context).error(), ErrorCode::Busy);
  EXPECT_TRUE(changed.load());
  EXPECT_FALSE(stale_parts);
  EXPECT_EQ(service.object_status(user_id, entry.parts[0].id), "protected");
  EXPECT_TRUE(wait_until([&] { return service.object_status(user_id, entry.parts[1].id) != "uploading"; }));
  EXPECT_EQ(service.object_status(user_id, entry.parts[1].id), "reserved");
  EXPECT_FALSE(service.object_bytes(user_id, entry.parts[1].id).has_value());
  EXPECT_EQ(receipts.parts().size(), 1u);
  EXPECT_TRUE(receipts.holds(*parse_hex_id(entry.parts[0].id)));
  EXPECT_EQ(events, (std::vector<std::string>{"sent " + std::to_string(kPartBytes), "uploading 50"}));
  EXPECT_EQ(temporary_files_open_in(first->context.state_dir), 0u);
}

// The connection is cut while the second part is streamed: the upload ends
// Unavailable with the first part stored and recorded, the second stays
// reserved, and the next upload of the same parts counts the first and
// sends the second, which then downloads to the file's content.
TEST_F(UploadTest, CutConnectionDuringAStreamedPartResumesOnTheNextUpload) {
  const Bytes content = pattern_bytes(kPartBytes + 300'000, 3);
  const Entry entry = make_file("big.bin", content);
  ASSERT_EQ(entry.parts.size(), 2u);
  service.add_fault({.method = "PUT", .path = "/v1/objects/" + entry.parts[1].id + "/data", .drop_connection = true});
  {
    Receipts receipts = open_test_receipts(kCatalogId);
    EXPECT_EQ(upload(entry, receipts).error(), ErrorCode::Unavailable);
    EXPECT_EQ(receipts.parts().size(), 1u);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"sent " + std::to_string(kPartBytes), "uploading 50"}));
  EXPECT_EQ(service.object_status(user_id, entry.parts[0].id), "protected");
  EXPECT_EQ(service.object_status(user_id, entry.parts[1].id), "reserved");
  EXPECT_EQ(temporary_files_open_in(first->context.state_dir), 0u);

  service.clear_requests();
  events.clear();
  Receipts receipts = open_test_receipts(kCatalogId);
  ASSERT_TRUE(upload(entry, receipts));
  EXPECT_EQ(sent_part_ids(), (std::vector<std::string>{entry.parts[1].id}));
  EXPECT_EQ(events, (std::vector<std::string>{"sent " + std::to_string(kPartBytes), "uploading 50",
                                              "sent 300000", "uploading 99"}));
  ScratchFolder folder;
  const std::vector<PublicKey32> members = {first->public_key()};
  ASSERT_TRUE(download_object_parts(second->context, entry, members, folder.path() / "big.bin"));
  EXPECT_TRUE(read_file(folder.path() / "big.bin") == content);
}

}  // namespace
}  // namespace sc
