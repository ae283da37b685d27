#pragma once
// Runs the chunks of one object through read → seal/open → hash → write,
// either all on the calling thread or with helper threads that stay inside
// one call. With helpers, a bounded ring of slots (one per transforming
// helper, plus four) is in flight: reads and writes happen on the calling thread in chunk order, the
// digest is fed in chunk order by one hashing helper, and the seal or open
// of a chunk runs on any of the other helpers. The result is byte for byte
// that of the serial run, and so is the failure: the failure of the
// lowest-numbered chunk wins, and nothing is written after it.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/object_error.h"
#include "core/secret.h"
#include "core/sha256.h"

namespace sc {

struct ChunkSlot {
  SecretBytes in;   // what was read
  SecretBytes out;  // what the seal or open step made
  std::size_t in_length = 0;
  std::size_t out_length = 0;
  // Set by a read step that borrows the bytes instead of copying them in.
  std::optional<ByteView> lent;
  [[nodiscard]] ByteView read_bytes() const { return lent ? *lent : ByteView{in.data(), in_length}; }
  [[nodiscard]] ByteView made_bytes() const { return {out.data(), out_length}; }
};

// Chunk buffers that several runs in turn (the parts of one download) take
// instead of each run allocating, faulting in and zeroing its own. One run at
// a time; each run leaves whatever it read or made in them, and everything
// is wiped when the buffers go.
class ChunkBuffers {
 public:
  // `count` slots whose buffers hold at least the given capacities; slots
  // already there are kept when large enough.
  std::span<ChunkSlot> take(std::size_t count, std::size_t in_capacity, std::size_t out_capacity);
  // Wipes every buffer, for a holder that keeps them past the run.
  void wipe();

 private:
  std::vector<ChunkSlot> slots_;
};

struct ChunkStages {
  // Calling thread, in order: fill slot.in and set in_length.
  std::function<ObjectStatus(std::uint64_t index, ChunkSlot& slot)> read;
  // Any thread, any order: fill slot.out from slot.in. Empty: nothing to do.
  std::function<ObjectStatus(std::uint64_t index, ChunkSlot& slot)> transform;
  // Which bytes go into the digest: the made bytes (sealing) or the read
  // bytes (opening, where hashing needs no wait for the open step).
  bool hash_made_bytes = false;
  // Calling thread, in order, after a successful transform. Empty: none.
  std::function<ObjectStatus(std::uint64_t index, ChunkSlot& slot)> write;
};

// What the chunks' bytes are hashed into, in chunk order.
using ChunkDigest = std::function<void(ByteView bytes)>;

// helpers == 0 (or fewer than two chunks) runs everything on the calling
// thread with a single slot. Otherwise one helper hashes and, when there is a
// transform, max(1, helpers - 1) helpers transform. Should no thread be
// available, the serial run does the work. With `buffers` the slots come
// from there.
[[nodiscard]] ObjectStatus run_chunk_pipeline(std::uint64_t count, std::size_t in_capacity,
                                              std::size_t out_capacity, const ChunkDigest& digest,
                                              const ChunkStages& stages, unsigned helpers,
                                              ChunkBuffers* buffers = nullptr);
[[nodiscard]] inline ObjectStatus run_chunk_pipeline(std::uint64_t count, std::size_t in_capacity,
                                                     std::size_t out_capacity, Sha256& digest,
                                                     const ChunkStages& stages, unsigned helpers,
                                                     ChunkBuffers* buffers = nullptr) {
  return run_chunk_pipeline(count, in_capacity, out_capacity, ChunkDigest([&digest](ByteView bytes) {
                              digest.update(bytes);
                            }),
                            stages, helpers, buffers);
}

}  // namespace sc
