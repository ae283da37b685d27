#pragma once
// What the content check of a file upload found, handed from the thread
// that checks to the sealer: whether the file held the entry's content,
// and the SHA-256 of each part's bytes as the check read them. A part
// sealed from bytes whose digest is that part's checked digest holds
// exactly what was checked, and the checked whole is the entry's content,
// so no byte need be hashed again for the whole; a part the service
// already holds is vouched for by comparing its recorded digest with the
// checked one, without reading it again.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/error_code.h"
#include "core/sha256.h"

namespace sc {

// Feeds a file's bytes, in order from its start, into one SHA-256 per part
// of kPartBytes (the last part holds the rest).
class PartDigests {
 public:
  explicit PartDigests(std::size_t parts) : parts_(parts) { digests_.reserve(parts); }
  void update(ByteView bytes);
  // The digests of every part, once all the bytes were fed; parts after
  // the bytes fed are digests of nothing.
  [[nodiscard]] std::vector<Digest32> finish();

 private:
  std::size_t parts_;
  std::uint64_t fed_ = 0;
  Sha256 current_;
  std::vector<Digest32> digests_;
};

class CheckedContent {
 public:
  // Once, by the checking side, whatever the check's outcome: waiters
  // depend on it.
  void publish(Status outcome, std::vector<Digest32> part_digests);
  // Waits for the check: the checked digest of part `index`, or the
  // check's failure.
  [[nodiscard]] Result<Digest32> part_digest(std::size_t index);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Status> outcome_;
  std::vector<Digest32> digests_;
};

}  // namespace sc
