#include "desktop-core/catalog/object_buffers.h"

#include <algorithm>

#include "core/secret.h"

namespace sc {

ObjectBuffers::~ObjectBuffers() {
  // Wiped after every opening already; this is for one cut short.
  wipe_memory(plaintext_.bytes.get(), plaintext_.size);
}

std::span<std::uint8_t> ObjectBuffers::room(Buffer& buffer, std::size_t bytes) {
  if (buffer.size < bytes) {
    // Not zero-filled: only the bytes written are ever read. What the old
    // room held is wiped already; this is for an opening cut short.
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    wipe_memory(buffer.bytes.get(), buffer.size);
    buffer.bytes = std::move(grown);
    buffer.size = bytes;
  }
  return {buffer.bytes.get(), bytes};
}

std::span<std::uint8_t> ObjectBuffers::plaintext(std::size_t bytes) { return room(plaintext_, bytes); }

void ObjectBuffers::wipe_plaintext(std::size_t bytes) {
  wipe_memory(plaintext_.bytes.get(), std::min(bytes, plaintext_.size));
  chunks_.wipe();
}

}  // namespace sc
