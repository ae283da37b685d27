#pragma once
// Where an opened object's plaintext goes when its largest size is known
// beforehand (the size of its sealed container, which is always larger):
// one allocation of that size, not zero-filled first (the bytes are written
// once, in order), and wiped in full, used bytes and the rest, when it goes.
// A write past the end fails, so the object is refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/bytes.h"
#include "core/object_stream.h"
#include "core/secret.h"

namespace sc {

class PlaintextBuffer final : public ObjectOutput {
 public:
  explicit PlaintextBuffer(std::size_t capacity)
      : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}
  ~PlaintextBuffer() override { wipe_memory(bytes_.get(), capacity_); }
  PlaintextBuffer(const PlaintextBuffer&) = delete;
  PlaintextBuffer& operator=(const PlaintextBuffer&) = delete;

  bool write(ByteView bytes) override {
    if (bytes.size() > capacity_ - size_) return false;
    if (!bytes.empty()) std::memcpy(bytes_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
  }

  [[nodiscard]] std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.get()), size_}; }
  // The same bytes, for a reader that edits them in place.
  [[nodiscard]] std::span<char> mutable_text() { return {reinterpret_cast<char*>(bytes_.get()), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace sc
