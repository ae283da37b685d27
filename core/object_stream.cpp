/*
 * Serves container streams from memory: sources and inputs copy or lend ranges of a borrowed view,
 * and outputs append to a buffer the caller owns. The source keeps one offset, which reading and
 * lending both advance, while the input keeps no position.
 */
#include "core/object_stream.h"

#include <algorithm>
#include <cstring>

namespace sc {

std::optional<std::size_t> MemoryObjectSource::read(std::span<std::uint8_t> out) {
  const std::size_t take = std::min(out.size(), bytes_.size() - offset_);
  if (take != 0) std::memcpy(out.data(), bytes_.data() + offset_, take);
  offset_ += take;
  return take;
}

std::optional<ByteView> MemoryObjectSource::lend(std::size_t size) {
  const std::size_t take = std::min(size, bytes_.size() - offset_);
  const ByteView lent = bytes_.subspan(offset_, take);
  offset_ += take;
  return lent;
}

std::optional<ByteView> MemoryObjectInput::lend_at(std::uint64_t offset, std::size_t size) {
  // Testing the offset first keeps the subtraction from wrapping; with 10 bytes, offset 8 and size
  // 4, 4 exceeds the 2 left and is refused.
  if (offset > bytes_.size() || size > bytes_.size() - offset) return std::nullopt;
  return bytes_.subspan(static_cast<std::size_t>(offset), size);
}

bool MemoryObjectInput::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return true;
}

bool BytesObjectOutput::write(ByteView bytes) {
  target_.insert(target_.end(), bytes.begin(), bytes.end());
  return true;
}

bool SecretObjectOutput::write(ByteView bytes) {
  target_.append(bytes);
  return true;
}

}  // namespace sc
