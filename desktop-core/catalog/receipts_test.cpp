/*
 * Drives the receipts file through open_receipts and record_receipt and compares the result with
 * the raw bytes on disk. The layout it pins down is a 16-byte catalogue id followed by 48-byte
 * records, each a 16-byte part id and its 32-byte digest. Every test works in its own temporary
 * folder. Reopening the same path shows which records are kept, cut off or discarded.
 */
#include "desktop-core/catalog/receipts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/hex.h"
#include "desktop-core/paths/fault_injecting_file_system.h"

namespace sc {
namespace {

namespace fs = std::filesystem;

const std::string kCatalog = "00112233445566778899aabbccddeeff";
const std::string kOtherCatalog = "ffeeddccbbaa99887766554433221100";

// Only the last of the 32 hex digits varies, so n must stay within 0 to 9; 10 would yield ':',
// which is not a hex digit.
std::string part_id(int n) {
  std::string id(32, '0');
  id[31] = static_cast<char>('0' + n);
  return id;
}

// The SHA-256 recorded with a part: any 32 bytes, told apart by `n`.
Digest32 sealed(int n) {
  Digest32 digest{};
  digest.fill(static_cast<std::uint8_t>(0xa0 + n));
  return digest;
}

class ReceiptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sc-receipts-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ / "sync.receipts";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  // Reads the file afresh on each call, so assertions see what reached the disk and not what an
  // open receipts object remembers.
  Bytes bytes() const {
    std::ifstream in(path_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void put(const Bytes& data) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  static Bytes raw(const std::string& hex) { return parse_hex(hex, 16).value(); }
  fs::path folder_;
  fs::path path_;
};

TEST_F(ReceiptsTest, AppendedReadBackAndCutToWholeRecords) {
  {
    auto receipts = open_receipts(path_, kCatalog);
    ASSERT_TRUE(receipts);
    EXPECT_TRUE(receipts->parts().empty());
    EXPECT_EQ(bytes(), raw(kCatalog));
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(record_receipt(*receipts, part_id(n), sealed(n)));
    // The same id with another digest succeeds but adds nothing: the size below still counts three
    // records and the lookup still gives sealed(2).
    ASSERT_TRUE(record_receipt(*receipts, part_id(2), sealed(7)));  // written once
  }
  EXPECT_EQ(bytes().size(), 16u + 3 * 48u);

  // Five stray bytes imitate an append that was cut short: 160 + 5 = 165 bytes, which the next
  // open must bring back to 160.
  Bytes with_partial = bytes();
  with_partial.insert(with_partial.end(), {1, 2, 3, 4, 5});
  put(with_partial);
  auto receipts = open_receipts(path_, kCatalog);
  ASSERT_TRUE(receipts);
  EXPECT_EQ(receipts->parts().size(), 3u);
  EXPECT_TRUE(receipts->holds(parse_hex_id(part_id(3)).value()));
  for (int n = 1; n <= 3; ++n) {
    const Digest32* digest = receipts->sealed_digest(parse_hex_id(part_id(n)).value());
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(*digest, sealed(n));  // the first record of an id stands
  }
  EXPECT_EQ(receipts->sealed_digest(parse_hex_id(part_id(4)).value()), nullptr);
  EXPECT_EQ(bytes().size(), 160u);
  // Appending after the cut shows that new records start on a record boundary: the fourth occupies
  // bytes 160 to 207.
  ASSERT_TRUE(record_receipt(*receipts, part_id(4), sealed(4)));
  const Bytes after = bytes();
  ASSERT_EQ(after.size(), 208u);
  Bytes expected = raw(part_id(4));
  const Digest32 fourth = sealed(4);
  expected.insert(expected.end(), fourth.begin(), fourth.end());
  EXPECT_EQ(Bytes(after.begin() + 160, after.end()), expected);
}

TEST_F(ReceiptsTest, AnotherOperationStartsAgain) {
  {
    auto receipts = open_receipts(path_, kOtherCatalog);
    ASSERT_TRUE(receipts);
    ASSERT_TRUE(record_receipt(*receipts, part_id(1), sealed(1)));
  }
  // The header now names another catalogue, so its one record must not be taken over and only the
  // new 16-byte header is left.
  auto receipts = open_receipts(path_, kCatalog);
  ASSERT_TRUE(receipts);
  EXPECT_TRUE(receipts->parts().empty());
  EXPECT_EQ(bytes(), raw(kCatalog));
  // Fewer than 16 bytes: started again too.
  put(Bytes{1, 2, 3});
  ASSERT_TRUE(open_receipts(path_, kCatalog));
  EXPECT_EQ(bytes(), raw(kCatalog));
}

TEST_F(ReceiptsTest, IdsMustBeCanonicalHex) {
  // The same id as kCatalog but in capital letters: it is refused before a file is created.
  EXPECT_EQ(open_receipts(path_, "00112233445566778899AABBCCDDEEFF").error(), ErrorCode::Trust);
  EXPECT_FALSE(fs::exists(path_));
  auto receipts = open_receipts(path_, kCatalog);
  ASSERT_TRUE(receipts);
  EXPECT_EQ(record_receipt(*receipts, "xyz", sealed(1)).error(), ErrorCode::Trust);
}

TEST_F(ReceiptsTest, FailedAppendKeepsRecordsAligned) {
  testing::FaultInjectingFileSystem faulty;
  auto receipts = open_receipts(path_, kCatalog, faulty);
  ASSERT_TRUE(receipts);
  // The first flush fails, so the append is reported as Io and its 48 bytes are taken back,
  // leaving the 16-byte header. The next append then lands at offset 16 and ends at 64.
  faulty.fail(testing::FsCall::Sync, EIO, 0, 1);
  EXPECT_EQ(record_receipt(*receipts, part_id(1), sealed(1)).error(), ErrorCode::Io);
  EXPECT_EQ(bytes().size(), 16u);
  ASSERT_TRUE(record_receipt(*receipts, part_id(2), sealed(2)));
  EXPECT_EQ(bytes().size(), 64u);
  testing::FaultInjectingFileSystem failing_open;
  failing_open.fail(testing::FsCall::Open, EACCES);
  EXPECT_EQ(open_receipts(path_, kCatalog, failing_open).error(), ErrorCode::Io);
}

}  // namespace
}  // namespace sc
