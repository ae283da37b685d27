#pragma once
// Hashes a file while another thread is still writing it, reading behind the
// writer, so a digest over a whole download is ready shortly after its last
// byte was written instead of costing a pass of its own. When
// no thread can be started, or for a small file where a thread costs more
// than it saves (Follow::AtEnd), the digest is taken in one pass at the end
// on the caller's thread. The read buffer is sized to what there is to hash,
// up to 1 MiB.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "core/bytes.h"
#include "core/sha256.h"

namespace sc {

class TrailingFileHash {
 public:
  enum class Follow : std::uint8_t { OnThread, AtEnd };
  // Hashes the file `fd` (kept open by the caller until the hash is
  // destroyed or its digest taken) from offset 0 with `digest` as started
  // by the caller (for example with a label already fed in).
  TrailingFileHash(int fd, Sha256 digest, Follow follow = Follow::OnThread);
  ~TrailingFileHash();
  TrailingFileHash(const TrailingFileHash&) = delete;
  TrailingFileHash& operator=(const TrailingFileHash&) = delete;

  // The file holds its final bytes up to `length`; they may be hashed. Never
  // lower than a length given before.
  void advance(std::uint64_t length);

  // The digest of exactly the first `length` bytes (at least the length
  // given to advance before), once they are hashed; nullopt when reading
  // the file failed. Ends the hash: call it once.
  [[nodiscard]] std::optional<Digest32> digest_of(std::uint64_t length);

 private:
  void run();
  void end(bool abandon);

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t available_ = 0;
  bool finished_ = false;
  std::atomic<bool> abandoned_{false};
  // Owned by the hashing thread until it is joined.
  std::uint64_t hashed_ = 0;
  bool failed_ = false;
  Sha256 digest_;
  std::thread thread_;
};

}  // namespace sc
