#pragma once
// The bytes of a transfer, read or received once into a ring of fixed
// secret blocks and shared from there: an upload's container seals a block
// while the upload's digests hash the same bytes; a download's arriving
// container is written to its temporary file while its digest is taken, and
// its plaintext is written to the new file; each use on a thread of its own,
// so no byte is copied a second time and no use waits for another. A block
// is filled again only once everyone it was handed to gave it back.
//
// Memory: blocks × block size, allocated up front.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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

// Runs one use over blocks of a PlaintextBlocks ring, in the order they are
// added, on a thread of its own (on the adding thread when no thread can be
// had), giving each block back once it was used.
class BlockWorker {
 public:
  using Use = std::function<void(ByteView)>;
  // Without `own_thread` (a single block's worth of work) every block is
  // used on the adding thread, and no thread is started.
  BlockWorker(PlaintextBlocks& blocks, Use use, bool own_thread = true);
  // Stops at once: blocks not used yet are given back unused.
  ~BlockWorker();
  BlockWorker(const BlockWorker&) = delete;
  BlockWorker& operator=(const BlockWorker&) = delete;

  // The first `length` bytes of a block held for this worker. One thread adds.
  void add(std::size_t index, std::size_t length);
  // Waits until every added block was used, then stops the thread.
  void finish();

 private:
  struct Queued {
    std::size_t index;
    std::size_t length;
  };
  void run();
  void stop();

  PlaintextBlocks& blocks_;
  Use use_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> queued_;
  bool busy_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

// Feeds the blocks into one SHA-256, in the order they are added. Stopped
// before finish(), the digest is of no use.
class BlockDigest : public BlockWorker {
 public:
  BlockDigest(PlaintextBlocks& blocks, Sha256& digest, bool own_thread = true)
      : BlockWorker(blocks, [&digest](ByteView bytes) { digest.update(bytes); }, own_thread) {}
};

}  // namespace sc
