#pragma once
// What the content check of a file upload found, handed from the thread
// that checks to the sealer: whether the file held the entry's content,
// the SHA-256 of each part's bytes as the check read them, and, for a file
// the check preseals, each part's container presealed from those very
// bytes. A part sealed again from its preseal is exactly the presealed
// container (reseal_object refuses anything else), so it holds what was
// checked, and the checked whole is the entry's content: no byte need be
// hashed again for the whole, for the part or for the container's
// signature. A part sealed from bytes whose digest is that part's checked
// digest holds what was checked too; a part the service already holds is
// vouched for by comparing its recorded digest with the checked one,
// without reading it again.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/object_container.h"
#include "core/same_bytes_check.h"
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
  // Before the check starts, for a check that preseals the file's `parts`
  // parts with same-bytes checks under `key` (which outlives this).
  void expect_preseals(std::size_t parts, const SameBytesKey& key);
  // By the presealing side, before the check's outcome: part `index` as
  // presealed from the checked bytes, or why it could not be.
  void publish_preseal(std::size_t index, Result<PresealedObject> presealed);
  // Once, by the checking side, after every preseal, whatever the check's
  // outcome: waiters depend on it.
  void publish(Status outcome, std::vector<Digest32> part_digests);

  // Waits for the check: the checked digest of part `index`, or the
  // check's failure.
  [[nodiscard]] Result<Digest32> part_digest(std::size_t index);
  // Whether the check preseals the parts, and under which key.
  [[nodiscard]] bool presealing() const { return preseal_key_ != nullptr; }
  [[nodiscard]] const SameBytesKey& preseal_key() const { return *preseal_key_; }
  // Waits for part `index`'s preseal (not for the whole check): the check's
  // failure when it ended first, or why the part was not presealed.
  [[nodiscard]] Result<const PresealedObject*> presealed(std::size_t index);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Status> outcome_;
  std::vector<Digest32> digests_;
  const SameBytesKey* preseal_key_ = nullptr;
  std::vector<std::optional<Result<PresealedObject>>> preseals_;
};

}  // namespace sc
