#include "desktop-core/transfer/checked_content.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop-core/catalog/catalog_records.h"

namespace sc {
namespace {

// The test file: its bytes follow no block or part boundary.
const Bytes& test_file() {
  static const Bytes file = [] {
    Bytes bytes(static_cast<std::size_t>(2 * kPartBytes + 12'345));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 977) & 0xff);
    return bytes;
  }();
  return file;
}

// The SHA-256 of bytes [from, to) of the test file.
Digest32 digest_of(std::uint64_t from, std::uint64_t to) {
  Sha256 digest;
  digest.update(ByteView(test_file().data() + from, static_cast<std::size_t>(to - from)));
  return digest.finish();
}

// The test file's first `size` bytes are fed in slices of `slice` bytes,
// which straddle the parts' boundaries unless they divide the part size.
TEST(PartDigestsTest, EachPartsDigestIsOfExactlyItsBytes) {
  struct Case {
    std::uint64_t size;
    std::size_t slice;
  };
  const Bytes& file = test_file();
  for (const Case c : {Case{0, 1}, Case{5000, 999}, Case{kPartBytes, 1 << 20}, Case{kPartBytes + 1, 3'000'001},
                       Case{2 * kPartBytes + 12'345, 7'777'777}}) {
    SCOPED_TRACE(c.size);
    ASSERT_LE(c.size, file.size());
    const std::size_t parts = c.size == 0 ? 1 : static_cast<std::size_t>((c.size + kPartBytes - 1) / kPartBytes);
    PartDigests digests(parts);
    for (std::uint64_t at = 0; at < c.size;) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(c.slice, c.size - at));
      digests.update(ByteView(file.data() + at, take));
      at += take;
    }
    const std::vector<Digest32> got = digests.finish();
    ASSERT_EQ(got.size(), parts);
    for (std::size_t i = 0; i < parts; ++i) {
      const std::uint64_t from = i * kPartBytes;
      EXPECT_EQ(got[i], digest_of(from, std::min(c.size, from + kPartBytes))) << "part " << i;
    }
  }
}

TEST(CheckedContentTest, WaitersGetTheDigestsOrTheFailureOnceItIsPublished) {
  const Digest32 first = sha256(Bytes{1});
  const Digest32 second = sha256(Bytes{2});
  CheckedContent passed;
  Result<Digest32> waited = std::unexpected(ErrorCode::Io);
  std::thread waiter([&] { waited = passed.part_digest(1); });
  passed.publish({}, {first, second});
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, second);
  EXPECT_EQ(*passed.part_digest(0), first);
  // A part the check has no digest for is never vouched for.
  EXPECT_EQ(passed.part_digest(2).error(), ErrorCode::Busy);

  CheckedContent failed;
  failed.publish(std::unexpected(ErrorCode::Busy), {first});
  EXPECT_EQ(failed.part_digest(0).error(), ErrorCode::Busy);
}

}  // namespace
}  // namespace sc
