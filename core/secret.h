#pragma once
// Types for key material, passwords and codes. They wipe the bytes they used
// and then their whole capacity when they let go of a buffer, and they are
// never copied by accident: copying is an explicit clone().
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sc {

// Overwrites memory with zeros in a way the compiler cannot drop.
void wipe_memory(void* data, std::size_t size);
// Wipes a string's used bytes, then its whole capacity, and empties it.
void wipe_string(std::string& text);
// Wipes a byte vector's used bytes, then its whole capacity, and empties it.
void wipe_vector(std::vector<std::uint8_t>& bytes);

// A growable secret byte buffer.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);  // zero-filled
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  static SecretBytes from_text(std::string_view text);
  ~SecretBytes();

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;

  [[nodiscard]] SecretBytes clone() const { return SecretBytes(view()); }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }

  std::span<const std::uint8_t> view() const { return {data_, size_}; }
  std::span<std::uint8_t> mutable_view() { return {data_, size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

  void reserve(std::size_t capacity);
  void resize(std::size_t size);  // new bytes are zero
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text);
  void push_back(std::uint8_t byte);
  // Wipes the used bytes and the whole capacity; keeps the buffer, size 0.
  void wipe();

 private:
  void release();
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A fixed-size secret, such as a 32-byte key or seed.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  ~SecretArray() { wipe_memory(bytes_.data(), N); }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { wipe_memory(other.bytes_.data(), N); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      wipe_memory(other.bytes_.data(), N);
    }
    return *this;
  }
  [[nodiscard]] SecretArray clone() const { return SecretArray(std::span<const std::uint8_t, N>(bytes_)); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
  std::span<const std::uint8_t, N> view() const { return std::span<const std::uint8_t, N>(bytes_); }
  std::span<std::uint8_t, N> mutable_view() { return std::span<std::uint8_t, N>(bytes_); }
  void wipe() { wipe_memory(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using SecretKey32 = SecretArray<32>;

// Wipes a plain value (such as a std::array on the stack) when it goes out of
// scope: `WipeOnExit guard(buffer);`.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& value) : value_(value) {}
  ~WipeOnExit() { wipe_memory(&value_, sizeof(T)); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& value_;
};

// Wipes a std::string or byte vector (used bytes, then capacity) on scope exit.
class WipeStringOnExit {
 public:
  explicit WipeStringOnExit(std::string& text) : text_(text) {}
  ~WipeStringOnExit() { wipe_string(text_); }
  WipeStringOnExit(const WipeStringOnExit&) = delete;
  WipeStringOnExit& operator=(const WipeStringOnExit&) = delete;

 private:
  std::string& text_;
};

}  // namespace sc
