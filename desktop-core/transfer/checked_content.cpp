/*
 * Cuts a file's bytes into one digest per part, and hands a check's results from the thread that
 * checks to those that wait. PartDigests has no lock: update() takes the bytes in order, then
 * finish() is called once. CheckedContent keeps its results under one mutex; expect_preseals() has
 * to size the slots before publish_preseal() can fill them, and publish() releases every waiter.
 */
#include "desktop-core/transfer/checked_content.h"

#include <algorithm>

#include "desktop-core/catalog/catalog_records.h"

namespace sc {

void PartDigests::update(ByteView bytes) {
  while (!bytes.empty()) {
    // The end of the part fed_ lies in. With fed_ at kPartBytes - 10 and 30 bytes handed in, 10
    // complete this part and the next round feeds 20 to the following one.
    const std::uint64_t part_end = (fed_ / kPartBytes + 1) * kPartBytes;
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), part_end - fed_));
    current_.update(bytes.first(take));
    fed_ += take;
    bytes = bytes.subspan(take);
    if (fed_ == part_end && digests_.size() < parts_) digests_.push_back(current_.finish());
  }
}

std::vector<Digest32> PartDigests::finish() {
  // The last part, unless it ended on a part boundary; then any parts the
  // bytes never reached.
  if (digests_.size() < parts_ && (fed_ == 0 || fed_ % kPartBytes != 0)) digests_.push_back(current_.finish());
  while (digests_.size() < parts_) digests_.push_back(Sha256().finish());
  return std::move(digests_);
}

void CheckedContent::expect_preseals(std::size_t parts, const SameBytesKey& key) {
  std::lock_guard lock(mutex_);
  preseal_key_ = &key;
  preseals_.resize(parts);
}

void CheckedContent::publish_preseal(std::size_t index, Result<PresealedObject> presealed) {
  std::lock_guard lock(mutex_);
  if (index >= preseals_.size() || preseals_[index]) return;
  preseals_[index] = std::move(presealed);
  changed_.notify_all();
}

Result<const PresealedObject*> CheckedContent::presealed(std::size_t index) {
  std::unique_lock lock(mutex_);
  if (index >= preseals_.size()) return std::unexpected(ErrorCode::Io);
  changed_.wait(lock, [&] { return outcome_.has_value() || preseals_[index].has_value(); });
  if (outcome_ && !*outcome_) return std::unexpected(outcome_->error());
  // A check that ended without presealing the part could not read it.
  if (!preseals_[index]) return std::unexpected(ErrorCode::Io);
  const Result<PresealedObject>& preseal = *preseals_[index];
  if (!preseal) return std::unexpected(preseal.error());
  // Points into preseals_ and is used after the lock is released. It stays valid because a filled
  // slot is never replaced, as long as expect_preseals() is not called again and this object
  // lives.
  return &*preseal;
}

void CheckedContent::publish(Status outcome, std::vector<Digest32> part_digests) {
  std::lock_guard lock(mutex_);
  if (outcome_) return;
  outcome_ = std::move(outcome);
  digests_ = std::move(part_digests);
  changed_.notify_all();
}

Result<Digest32> CheckedContent::part_digest(std::size_t index) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return outcome_.has_value(); });
  if (!*outcome_) return std::unexpected(outcome_->error());
  // A checked file has a digest for every part.
  if (index >= digests_.size()) return std::unexpected(ErrorCode::Busy);
  return digests_[index];
}

}  // namespace sc
