#pragma once
// A downloaded part's container, opened from its private temporary file by
// mapping the file instead of copying it through read calls: the open's
// helpers decrypt and hash straight from the mapped pages. The file is the
// download's own (an unnamed temporary that nobody else can reach), so its
// length cannot change under the mapping.
#include <cstdint>
#include <memory>

#include "core/object_stream.h"

namespace sc {

class MappedPartInput final : public ObjectInput {
 public:
  // Maps the first `length` bytes of `fd`; nullptr when the mapping fails
  // (the caller reads the file instead).
  [[nodiscard]] static std::unique_ptr<MappedPartInput> map(int fd, std::uint64_t length);
  ~MappedPartInput() override;
  MappedPartInput(const MappedPartInput&) = delete;
  MappedPartInput& operator=(const MappedPartInput&) = delete;

  std::uint64_t size() const override { return length_; }
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  std::optional<ByteView> lend_at(std::uint64_t offset, std::size_t size) override;

 private:
  MappedPartInput(const std::uint8_t* bytes, std::uint64_t length) : bytes_(bytes), length_(length) {}
  const std::uint8_t* bytes_;
  std::uint64_t length_;
};

}  // namespace sc
