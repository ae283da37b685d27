/*
 * Keeps secrets in heap memory that is zeroed before it is freed, and wipes strings and vectors on
 * request. Appending goes through resize, which grows through reserve, and buffers are freed only
 * in release, so growth, move assignment and destruction all wipe. size_ never exceeds capacity_,
 * and a null buffer goes with both being zero.
 */
#include "core/secret.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace sc {

void wipe_memory(void* data, std::size_t size) {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

void wipe_string(std::string& text) {
  // The buffer holds capacity() + 1 bytes (the terminator included).
  wipe_memory(text.data(), text.capacity());
  text.clear();
}

void wipe_vector(std::vector<std::uint8_t>& bytes) {
  wipe_memory(bytes.data(), bytes.capacity());
  bytes.clear();
}

SecretBytes::SecretBytes(std::size_t size) { resize(size); }

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) { append(bytes); }

SecretBytes SecretBytes::from_text(std::string_view text) {
  SecretBytes out;
  out.append(text);
  return out;
}

SecretBytes::~SecretBytes() { release(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  // Emptying the source leaves one owner; otherwise both destructors would free the same buffer.
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

void SecretBytes::release() {
  if (data_ != nullptr) {
    wipe_memory(data_, capacity_);
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretBytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // A new block is used instead of realloc, which could free the old one without wiping it.
  auto* fresh = static_cast<std::uint8_t*>(std::malloc(capacity));
  if (fresh == nullptr) std::abort();  // out of memory is not recoverable here
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  std::memset(fresh + size_, 0, capacity - size_);
  const std::size_t keep = size_;
  release();
  data_ = fresh;
  size_ = keep;
  capacity_ = capacity;
}

void SecretBytes::resize(std::size_t size) {
  // Growth at least doubles the capacity to keep repeated push_back calls cheap: at capacity 3,
  // size 4 reserves 6, while size 10 reserves 10.
  if (size > capacity_) reserve(size > 2 * capacity_ ? size : 2 * capacity_);
  if (size > size_) std::memset(data_ + size_, 0, size - size_);
  // Cut-off bytes are wiped now, not at release, so a shortened secret leaves no old tail in the
  // buffer.
  if (size < size_) wipe_memory(data_ + size, size_ - size);
  size_ = size;
}

void SecretBytes::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::size_t old = size_;
  resize(size_ + bytes.size());
  std::memcpy(data_ + old, bytes.data(), bytes.size());
}

void SecretBytes::append(std::string_view text) {
  append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SecretBytes::push_back(std::uint8_t byte) { append(std::span<const std::uint8_t>(&byte, 1)); }

void SecretBytes::wipe() {
  wipe_memory(data_, capacity_);
  size_ = 0;
}

}  // namespace sc

namespace {
// libsodium picks its fastest implementations for this CPU here; every
// program and test that links the core gets it before main.
[[gnu::constructor]] void initialise_sodium() {
  if (sodium_init() < 0) std::abort();
}
}  // namespace
