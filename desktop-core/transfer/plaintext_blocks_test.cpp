// A ring block is handed out again only once everyone it was lent to gave it
// back, and the digests fed from the ring are those of the bytes in order.
#include "desktop-core/transfer/plaintext_blocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

namespace sc {
namespace {

Bytes counting_bytes(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Two digests fed from a ring far smaller than the data, with the writer
// refilling blocks as soon as they come back: each digest is still of all
// the bytes in order, whatever the length of the last block.
TEST(PlaintextBlocks, DigestsFedFromTheRingAreOfAllBytesInOrder) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{100'000}}) {
    SCOPED_TRACE(size);
    const Bytes data = counting_bytes(size);
    PlaintextBlocks blocks(4096, 3);
    Sha256 first;
    Sha256 second;
    {
      BlockDigest one(blocks, first);
      BlockDigest two(blocks, second);
      for (std::size_t at = 0; at < data.size(); at += blocks.block_bytes()) {
        const std::size_t length = std::min(blocks.block_bytes(), data.size() - at);
        const std::size_t index = blocks.take();
        std::memcpy(blocks.bytes(index).data(), data.data() + at, length);
        blocks.hold(index, 2);
        one.add(index, length);
        two.add(index, length);
      }
      one.finish();
      two.finish();
    }
    EXPECT_EQ(first.finish(), sha256(data));
    EXPECT_EQ(second.finish(), sha256(data));
  }
}

// Without a thread of its own, a block is hashed and given back by add().
TEST(PlaintextBlocks, DigestWithoutItsOwnThreadHashesAsBlocksAreAdded) {
  const Bytes data = counting_bytes(3000);
  PlaintextBlocks blocks(data.size(), 1);
  Sha256 digest;
  BlockDigest inline_digest(blocks, digest, /*own_thread=*/false);
  const std::size_t index = blocks.take();
  std::memcpy(blocks.bytes(index).data(), data.data(), data.size());
  blocks.hold(index, 1);
  inline_digest.add(index, data.size());
  // Given back already: the single block can be taken again at once.
  EXPECT_EQ(blocks.take(), index);
  inline_digest.finish();
  EXPECT_EQ(digest.finish(), sha256(data));
}

TEST(PlaintextBlocks, BlockIsTakenAgainOnlyWhenEveryHolderGaveItBack) {
  PlaintextBlocks blocks(16, 1);
  const std::size_t index = blocks.take();
  EXPECT_EQ(blocks.next_index(), index);
  blocks.hold(index, 2);
  std::atomic<bool> taken{false};
  std::thread taker([&] {
    (void)blocks.take();
    taken = true;
  });
  blocks.give_back(index);
  // One holder is left: the taker must still be waiting. The check cannot
  // prove a wait, but a take that ignores holders shows here.
  std::this_thread::yield();
  EXPECT_FALSE(taken.load());
  blocks.give_back(index);
  taker.join();
  EXPECT_TRUE(taken.load());
}

// A digest stopped before it hashed what it was given hands those blocks
// back, so a ring never waits for a digest that is gone.
TEST(PlaintextBlocks, StoppedDigestGivesBackWhatItDidNotHash) {
  PlaintextBlocks blocks(16, 2);
  Sha256 digest;
  {
    BlockDigest unfinished(blocks, digest);
    for (int i = 0; i < 2; ++i) {
      const std::size_t index = blocks.take();
      blocks.hold(index, 1);
      unfinished.add(index, 16);
    }
  }
  (void)blocks.take();
  (void)blocks.take();
  SUCCEED();
}

}  // namespace
}  // namespace sc
