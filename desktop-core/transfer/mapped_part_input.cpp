/*
 * Serves reads from one read-only mapping that lasts as long as the object. read_at() copies a
 * range out, while lend_at() returns a view into the mapping, which must not be used once the
 * object is gone.
 */
#include "desktop-core/transfer/mapped_part_input.h"

#include <sys/mman.h>

#include <cstring>

namespace sc {

std::unique_ptr<MappedPartInput> MappedPartInput::map(int fd, std::uint64_t length) {
  if (length == 0 || length > SIZE_MAX) return nullptr;
  // Populated at once: the pages are in the page cache, just written.
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (mapped == MAP_FAILED) return nullptr;
  return std::unique_ptr<MappedPartInput>(new MappedPartInput(static_cast<const std::uint8_t*>(mapped), length));
}

MappedPartInput::~MappedPartInput() {
  ::munmap(const_cast<std::uint8_t*>(bytes_), static_cast<std::size_t>(length_));
}

bool MappedPartInput::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  // Subtracting keeps offset plus size from wrapping: with length 100 and offset 90, 10 bytes pass
  // and 11 fail.
  if (offset > length_ || out.size() > length_ - offset) return false;
  if (!out.empty()) std::memcpy(out.data(), bytes_ + offset, out.size());
  return true;
}

std::optional<ByteView> MappedPartInput::lend_at(std::uint64_t offset, std::size_t size) {
  if (offset > length_ || size > length_ - offset) return std::nullopt;
  return ByteView(bytes_ + offset, size);
}

}  // namespace sc
