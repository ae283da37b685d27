#include "desktop-core/catalog/object_buffers.h"

#include <algorithm>

#include "core/secret.h"

namespace sc {

ObjectBuffers::~ObjectBuffers() {
  // Wiped after every opening already; this is for one cut short.
  wipe_memory(plaintext_.bytes.get(), plaintext_.size);
}

std::span<std::uint8_t> ObjectBuffers::room(Buffer& buffer, std::size_t bytes, bool secret) {
  if (buffer.size < bytes) {
    // Not zero-filled: only the bytes written are ever read.
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    if (secret) {
      wipe_memory(buffer.bytes.get(), buffer.size);
    } else if (buffer.size > 0) {
      std::memcpy(grown.get(), buffer.bytes.get(), buffer.size);
    }
    buffer.bytes = std::move(grown);
    buffer.size = bytes;
  }
  return {buffer.bytes.get(), bytes};
}

std::span<std::uint8_t> ObjectBuffers::sealed(std::size_t bytes) { return room(sealed_, bytes, false); }

std::span<std::uint8_t> ObjectBuffers::plaintext(std::size_t bytes) { return room(plaintext_, bytes, true); }

void ObjectBuffers::wipe_plaintext(std::size_t bytes) {
  wipe_memory(plaintext_.bytes.get(), std::min(bytes, plaintext_.size));
  chunks_.wipe();
}

}  // namespace sc
