#pragma once
// Feeds bytes into a SHA-256 on a thread of its own, in the order they are
// handed in, so that hashing does not hold up the thread that reads them.
// What is handed in is copied into one of a few fixed blocks; the caller waits only
// when every block still waits to be hashed. Memory: blocks × block size, or
// less when the caller says how much it will hand in: no more blocks than that
// fills. When it all fits in one block, or no thread can be started, add()
// hashes on the caller's thread, with no thread and no block at all.
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/secret.h"
#include "core/sha256.h"

namespace sc {

class BackgroundHash {
 public:
  // Feeds `digest`, which the caller may use again once finish() returned.
  // `expected_bytes` is how much the caller means to hand in (a hint: more
  // is still hashed right).
  BackgroundHash(Sha256& digest, std::size_t block_bytes, std::size_t blocks,
                 std::uint64_t expected_bytes = std::numeric_limits<std::uint64_t>::max());
  // Stops at once, dropping what was not hashed yet (the digest is then of
  // no use).
  ~BackgroundHash();
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;

  // Copies `bytes` in, to be hashed after everything handed in before. One
  // thread adds.
  void add(ByteView bytes);
  // Waits until everything handed in is hashed, then stops the thread.
  void finish();

 private:
  void run();
  void stop();

  Sha256& digest_;
  std::size_t block_bytes_;
  std::vector<SecretBytes> blocks_;
  std::vector<std::size_t> lengths_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t first_ = 0;  // the oldest block waiting to be hashed
  std::size_t queued_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace sc
