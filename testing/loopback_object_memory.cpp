#include "testing/loopback_object_memory.h"

namespace sc::testing {

ObjectMemory::ObjectMemory() : pool_(std::make_shared<Pool>()) {}

std::shared_ptr<ObjectBytes> ObjectMemory::take(std::uint64_t capacity) {
  // Even an empty object holds a buffer of its own.
  if (capacity == 0) capacity = 1;
  std::unique_ptr<char[]> bytes;
  std::uint64_t taken = capacity;
  {
    std::lock_guard lock(pool_->mutex);
    if (auto it = pool_->free.lower_bound(capacity); it != pool_->free.end()) {
      taken = it->first;
      bytes = std::move(it->second);
      pool_->free.erase(it);
    }
  }
  // Not zero-filled: only what an upload writes is ever read.
  if (!bytes) bytes.reset(new char[capacity]);
  auto* held = new ObjectBytes{bytes.release(), taken, 0};
  std::weak_ptr<Pool> pool = pool_;
  return std::shared_ptr<ObjectBytes>(held, [pool](ObjectBytes* gone) {
    std::unique_ptr<char[]> bytes(gone->data);
    const std::uint64_t capacity = gone->capacity;
    delete gone;
    if (auto owner = pool.lock()) {
      std::lock_guard lock(owner->mutex);
      owner->free.emplace(capacity, std::move(bytes));
    }
  });
}

}  // namespace sc::testing
