/*
 * Takes numbered chunks through read, transform, digest and write, on one thread or spread over
 * helpers that share a ring of slots. The calling thread reads and writes, one helper hashes, and
 * the others transform; four counters under one mutex say how far each stage has come. A slot is
 * refilled only after its chunk has been both hashed and written. A run that cannot start its
 * threads falls back to the serial loop, and helpers are joined before the call returns.
 */
#include "core/object_chunk_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace sc {
namespace {

// Slots beyond one per transforming helper: they let reading run ahead of a
// helper that the scheduler delays, which keeps a busy machine from
// stalling the ring at every hand-over.
constexpr std::size_t kSpareSlots = 4;

// One slot serves every chunk in turn, and the first failure ends the loop. A chunk is hashed
// before it is written, so after a failed write the digest already includes it.
ObjectStatus run_serial(std::uint64_t count, ChunkSlot& slot, const ChunkDigest& digest, const ChunkStages& stages) {
  for (std::uint64_t index = 0; index < count; ++index) {
    if (auto read = stages.read(index, slot); !read) return read;
    if (stages.transform) {
      if (auto made = stages.transform(index, slot); !made) return made;
    }
    digest(stages.hash_made_bytes ? slot.made_bytes() : slot.read_bytes());
    if (stages.write) {
      if (auto written = stages.write(index, slot); !written) return written;
    }
  }
  return {};
}

// `transformed` means the step has run, not that it succeeded; `status` holds the outcome.
struct SlotState {
  bool transformed = false;
  ObjectStatus status;
};

// Shared by the calling thread and the helpers; every counter and slot state
// is read and written under `mutex`. Slot buffers are handed over by those
// counters: a slot belongs to exactly one stage at a time.
class Pipeline {
 public:
  Pipeline(std::uint64_t count, const ChunkDigest& digest, const ChunkStages& stages, std::span<ChunkSlot> slots)
      : limit_(count), digest_(digest), stages_(stages), slots_(slots), states_(slots.size()) {}

  // Exactly one thread may run this: next_hash_ moves only after the unlocked digest call, so a
  // second thread would hash the same chunk again.
  void hash_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || hash_ready(); });
      if (stop_) return;
      const std::uint64_t index = next_hash_;
      ChunkSlot& slot = slot_of(index);
      lock.unlock();
      digest_(stages_.hash_made_bytes ? slot.made_bytes() : slot.read_bytes());
      lock.lock();
      // Raised after the digest returns, because drive() takes a higher count as leave to refill
      // the slot.
      ++next_hash_;
      changed_.notify_all();
    }
  }

  void transform_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || next_transform_ < next_read_; });
      if (stop_) return;
      // Claimed while the lock is held, so no two helpers get the same chunk.
      const std::uint64_t index = next_transform_++;
      ChunkSlot& slot = slot_of(index);
      lock.unlock();
      ObjectStatus status = stages_.transform(index, slot);
      lock.lock();
      SlotState& state = state_of(index);
      state.status = status;
      state.transformed = true;
      changed_.notify_all();
    }
  }

  // The calling thread's part: reads and writes in order until every chunk
  // is written and hashed, or the first failure.
  ObjectStatus drive() {
    std::unique_lock lock(mutex_);
    std::optional<ObjectError> failure;
    std::optional<ObjectError> read_failure;
    for (;;) {
      // Writing comes before reading in this loop, since a finished write is what frees a slot.
      if (next_write_ < next_read_ && state_of(next_write_).transformed) {
        const std::uint64_t index = next_write_;
        if (!state_of(index).status) {
          failure = state_of(index).status.error();
          break;
        }
        if (stages_.write) {
          // Unlocked so that the helpers can go on during the write. The slot stays put, as
          // next_write_ has not moved yet.
          lock.unlock();
          ObjectStatus written = stages_.write(index, slot_of(index));
          lock.lock();
          if (!written) {
            failure = written.error();
            break;
          }
        }
        ++next_write_;
        changed_.notify_all();
        continue;
      }
      // The slower of hashing and writing bounds the reads. With 5 slots, next_hash_ 3 and
      // next_write_ 2, chunk 6 may be read, but chunk 7 would land in slot 2, which is still in
      // use.
      if (next_read_ < limit_ && next_read_ < std::min(next_hash_, next_write_) + slots_.size()) {
        const std::uint64_t index = next_read_;
        lock.unlock();
        ObjectStatus read = stages_.read(index, slot_of(index));
        lock.lock();
        if (!read) {
          // Chunks before this one still finish, so that an earlier failure
          // wins as it would when run in order.
          read_failure = read.error();
          limit_ = index;
          continue;
        }
        // Replaces the state left by the slot's previous chunk before next_read_ makes the new one
        // visible. With no transform the chunk counts as transformed at once.
        state_of(index) = SlotState{!stages_.transform, {}};
        ++next_read_;
        changed_.notify_all();
        continue;
      }
      // Waits for hashing as well as writing; otherwise the caller could finish the digest with
      // the last chunk not yet in it.
      if (next_write_ == limit_ && next_hash_ == limit_) break;
      changed_.wait(lock);
    }
    // A helper in the middle of a chunk finishes it before it sees this, so the threads still have
    // to be joined.
    stop_ = true;
    changed_.notify_all();
    if (failure) return std::unexpected(*failure);
    if (read_failure) return std::unexpected(*read_failure);
    return {};
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }

 private:
  // Bytes that were read can be hashed while the same chunk is being transformed, as both only
  // read them. Made bytes must wait, and a chunk whose transform failed is never hashed.
  bool hash_ready() const {
    if (next_hash_ >= next_read_) return false;
    if (!stages_.hash_made_bytes) return true;
    const SlotState& state = states_[next_hash_ % states_.size()];
    return state.transformed && state.status.has_value();
  }
  ChunkSlot& slot_of(std::uint64_t index) { return slots_[index % slots_.size()]; }
  SlotState& state_of(std::uint64_t index) { return states_[index % states_.size()]; }

  std::uint64_t limit_;
  // Held by reference: the digest and the stages must outlive the pipeline and its threads.
  const ChunkDigest& digest_;
  const ChunkStages& stages_;
  std::span<ChunkSlot> slots_;
  std::vector<SlotState> states_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::uint64_t next_read_ = 0;
  std::uint64_t next_transform_ = 0;
  std::uint64_t next_hash_ = 0;
  std::uint64_t next_write_ = 0;
};

}  // namespace

// Buffers grow but never shrink, so one may be larger than asked for and the stages must go by the
// slot's lengths. A later call that adds slots invalidates the span returned here.
std::span<ChunkSlot> ChunkBuffers::take(std::size_t count, std::size_t in_capacity, std::size_t out_capacity) {
  if (slots_.size() < count) slots_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    ChunkSlot& slot = slots_[i];
    if (slot.in.size() < in_capacity) slot.in = SecretBytes(in_capacity);
    if (slot.out.size() < out_capacity) slot.out = SecretBytes(out_capacity);
    slot.in_length = 0;
    slot.out_length = 0;
    // Drops a view borrowed in an earlier run, which would otherwise take precedence over the
    // slot's own bytes.
    slot.lent.reset();
  }
  return std::span<ChunkSlot>(slots_).first(count);
}

void ChunkBuffers::wipe() {
  for (ChunkSlot& slot : slots_) {
    wipe_memory(slot.in.data(), slot.in.size());
    wipe_memory(slot.out.data(), slot.out.size());
    slot.in_length = 0;
    slot.out_length = 0;
    slot.lent.reset();
  }
}

ObjectStatus run_chunk_pipeline(std::uint64_t count, std::size_t in_capacity, std::size_t out_capacity,
                                const ChunkDigest& digest, const ChunkStages& stages, unsigned helpers,
                                ChunkBuffers* buffers) {
  ChunkBuffers own;
  ChunkBuffers& pool = buffers != nullptr ? *buffers : own;
  const auto serial = [&] {
    return run_serial(count, pool.take(1, in_capacity, out_capacity)[0], digest, stages);
  };
  if (helpers == 0 || count < 2) return serial();

  // Four helpers with a transform give 3 transformers, 1 hasher and 7 slots. One helper still
  // gives a transformer and a hasher, so two threads.
  const unsigned transformers = stages.transform ? std::max(1u, helpers - 1) : 0;
  Pipeline pipeline(count, digest, stages, pool.take(transformers + kSpareSlots, in_capacity, out_capacity));
  std::vector<std::thread> threads;
  // Reserved before any thread exists, so adding one cannot fail by having to grow the vector
  // while others run.
  threads.reserve(transformers + 1);
  bool started = true;
  try {
    threads.emplace_back([&] { pipeline.hash_loop(); });
    for (unsigned i = 0; i < transformers; ++i) threads.emplace_back([&] { pipeline.transform_loop(); });
  } catch (const std::system_error&) {
    started = false;  // no threads to be had: the same work on this thread
  }
  // Only drive() reads, and it has not run, so the serial run starts with an untouched source and
  // digest.
  if (!started) {
    pipeline.stop();
    for (auto& thread : threads) thread.join();
    return serial();
  }
  ObjectStatus result = pipeline.drive();
  for (auto& thread : threads) thread.join();
  return result;
}

}  // namespace sc
