#pragma once
// Memory for opening the same kind of large object again and again (the
// sync journal, pass after pass): the chunk buffers of the opening, the
// buffer the plaintext is opened into and the blocks of the parsed
// plaintext. Kept by the caller from one opening to the next, so that a
// later one works in pages the process already holds instead of fresh ones.
// The plaintext is wiped after every opening (the bytes written, which is
// all it ever holds), and so are the chunk buffers, and the parse blocks
// come back wiped from a wiping parse, so nothing readable stays between
// openings. One opening at a time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "core/bytes.h"
#include "core/json.h"
#include "core/object_chunk_pipeline.h"
#include "core/object_stream.h"

namespace sc {

class ObjectBuffers {
 public:
  ObjectBuffers() = default;
  ~ObjectBuffers();
  ObjectBuffers(const ObjectBuffers&) = delete;
  ObjectBuffers& operator=(const ObjectBuffers&) = delete;

  // Room for at least `bytes` plaintext bytes.
  std::span<std::uint8_t> plaintext(std::size_t bytes);
  // Wipes the first `bytes` bytes of the plaintext room, and the chunk
  // buffers.
  void wipe_plaintext(std::size_t bytes);
  ChunkBuffers& chunks() { return chunks_; }
  json::ArenaBlocks& parse_blocks() { return parse_blocks_; }

 private:
  struct Buffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
  };
  static std::span<std::uint8_t> room(Buffer& buffer, std::size_t bytes);
  Buffer plaintext_;
  ChunkBuffers chunks_;
  json::ArenaBlocks parse_blocks_;
};

// An opened object's plaintext written into lent room; a write past its end
// fails, so the object is refused.
class PlaintextSpan final : public ObjectOutput {
 public:
  explicit PlaintextSpan(std::span<std::uint8_t> room) : room_(room) {}
  bool write(ByteView bytes) override {
    if (bytes.size() > room_.size() - size_) return false;
    if (!bytes.empty()) std::memcpy(room_.data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
  }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::span<char> text() const { return {reinterpret_cast<char*>(room_.data()), size_}; }

 private:
  std::span<std::uint8_t> room_;
  std::size_t size_ = 0;
};

// Wipes what a PlaintextSpan over the buffers' plaintext room received, on
// every way out of a scope.
class WipePlaintextOnExit {
 public:
  WipePlaintextOnExit(ObjectBuffers& buffers, const PlaintextSpan& plaintext)
      : buffers_(buffers), plaintext_(plaintext) {}
  ~WipePlaintextOnExit() { buffers_.wipe_plaintext(plaintext_.size()); }
  WipePlaintextOnExit(const WipePlaintextOnExit&) = delete;
  WipePlaintextOnExit& operator=(const WipePlaintextOnExit&) = delete;

 private:
  ObjectBuffers& buffers_;
  const PlaintextSpan& plaintext_;
};

}  // namespace sc
