#pragma once
// Object container streams over file descriptors that the caller opened and
// keeps. Each remembers the errno of its first failed call, for callers that
// tell some I/O failures apart.
#include <cstdint>

#include "core/object_stream.h"

namespace sc {

// Reads plaintext from the descriptor's current position onward.
class FdObjectSource final : public ObjectSource {
 public:
  explicit FdObjectSource(int fd) : fd_(fd) {}
  std::optional<std::size_t> read(std::span<std::uint8_t> out) override;
  [[nodiscard]] int failed_errno() const { return errno_; }

 private:
  int fd_;
  int errno_ = 0;
};

// A stored container of `length` bytes that starts at `start` in the file;
// read with positioned reads, so the descriptor's position is not used.
class FdObjectInput final : public ObjectInput {
 public:
  FdObjectInput(int fd, std::uint64_t start, std::uint64_t length) : fd_(fd), start_(start), length_(length) {}
  std::uint64_t size() const override { return length_; }
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  [[nodiscard]] int failed_errno() const { return errno_; }

 private:
  int fd_;
  std::uint64_t start_;
  std::uint64_t length_;
  int errno_ = 0;
};

// Writes at the descriptor's current position.
class FdObjectOutput final : public ObjectOutput {
 public:
  explicit FdObjectOutput(int fd) : fd_(fd) {}
  bool write(ByteView bytes) override;
  [[nodiscard]] int failed_errno() const { return errno_; }

 private:
  int fd_;
  int errno_ = 0;
};

}  // namespace sc
