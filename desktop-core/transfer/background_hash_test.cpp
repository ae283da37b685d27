// The background hash gives the digest of everything handed in, in order,
// whatever the sizes of the slices handed in against its blocks.
#include "desktop-core/transfer/background_hash.h"

#include <gtest/gtest.h>

#include <numeric>

namespace sc {
namespace {

Bytes counting_bytes(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

TEST(BackgroundHash, DigestIsOfAllSlicesInOrder) {
  const Bytes data = counting_bytes(100'000);
  // Slices smaller than a block, exactly one block, and several blocks long.
  for (const std::size_t slice : {std::size_t{1}, std::size_t{999}, std::size_t{4096}, std::size_t{30'000}}) {
    SCOPED_TRACE(slice);
    Sha256 digest;
    {
      BackgroundHash hash(digest, 4096, 3);
      for (std::size_t at = 0; at < data.size(); at += slice) {
        hash.add(ByteView(data).subspan(at, std::min(slice, data.size() - at)));
      }
      hash.finish();
    }
    EXPECT_EQ(digest.finish(), sha256(data));
  }
}

// Told how much will come, it keeps no more blocks than that fills and hashes
// a single block's worth on the caller's thread; handing in more than it was
// told still gives the digest of everything.
TEST(BackgroundHash, ExpectedSizeOnlySizesItsBlocks) {
  const Bytes data = counting_bytes(50'000);
  for (const std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{100}, std::uint64_t{4096}, std::uint64_t{4097},
                                       std::uint64_t{50'000}, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(expected);
    Sha256 digest;
    {
      BackgroundHash hash(digest, 4096, 3, expected);
      for (std::size_t at = 0; at < data.size(); at += 777) {
        hash.add(ByteView(data).subspan(at, std::min<std::size_t>(777, data.size() - at)));
      }
      hash.finish();
    }
    EXPECT_EQ(digest.finish(), sha256(data));
  }
}

TEST(BackgroundHash, DroppingItUnfinishedStops) {
  Sha256 digest;
  const Bytes data = counting_bytes(64 * 1024);
  BackgroundHash hash(digest, 1024, 2);
  hash.add(data);
  // Destroyed here without finish(): returns, whatever was hashed.
}

}  // namespace
}  // namespace sc
