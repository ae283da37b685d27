#pragma once
// The plaintext of an upload, read once from the source into a ring of
// fixed secret blocks and shared from there: the container seals a block
// while the digests of the upload hash the same bytes, each on a thread of
// its own, so no byte is copied a second time for hashing. A block is read
// again only once everyone it was handed to gave it back.
//
// Memory: blocks × block size, allocated up front.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/secret.h"
#include "core/sha256.h"

namespace sc {

class PlaintextBlocks {
 public:
  PlaintextBlocks(std::size_t block_bytes, std::size_t blocks);
  PlaintextBlocks(const PlaintextBlocks&) = delete;
  PlaintextBlocks& operator=(const PlaintextBlocks&) = delete;

  [[nodiscard]] std::size_t block_bytes() const { return block_bytes_; }
  [[nodiscard]] std::size_t count() const { return blocks_.size(); }

  // The block that take() hands out next; only the taking thread moves it.
  [[nodiscard]] std::size_t next_index() const { return next_; }
  // Waits until everyone gave back the next block in ring order and gives
  // its index. One thread takes blocks.
  [[nodiscard]] std::size_t take();
  [[nodiscard]] std::span<std::uint8_t> bytes(std::size_t index) { return blocks_[index].mutable_view(); }
  // Hands a taken block to `holders` users; each gives it back once.
  void hold(std::size_t index, unsigned holders);
  void give_back(std::size_t index);

 private:
  std::size_t block_bytes_;
  std::vector<SecretBytes> blocks_;
  std::vector<unsigned> holders_;
  std::size_t next_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Feeds blocks of a PlaintextBlocks ring into one SHA-256, in the order they
// are added, on a thread of its own (on the adding thread when no thread can
// be had), giving each block back once it is hashed.
class BlockDigest {
 public:
  // Without `own_thread` (a single block's worth to hash) every block is
  // hashed on the adding thread, and no thread is started.
  BlockDigest(PlaintextBlocks& blocks, Sha256& digest, bool own_thread = true);
  // Stops at once: blocks not hashed yet are given back unhashed (the
  // digest is then of no use).
  ~BlockDigest();
  BlockDigest(const BlockDigest&) = delete;
  BlockDigest& operator=(const BlockDigest&) = delete;

  // The first `length` bytes of a block held for this digest. One thread adds.
  void add(std::size_t index, std::size_t length);
  // Waits until every added block is hashed, then stops the thread; the
  // digest is complete.
  void finish();

 private:
  struct Queued {
    std::size_t index;
    std::size_t length;
  };
  void run();
  void stop();

  PlaintextBlocks& blocks_;
  Sha256& digest_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> queued_;
  bool busy_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace sc
