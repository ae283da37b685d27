#pragma once
// The byte streams that the object container reads and writes. The container
// calls them only from the thread that called seal_object or open_object, one
// call at a time, so an implementation needs no locking of its own. An
// implementation that must report more than "failed" (for example a file that
// changed while it was read) keeps that detail itself for its caller.
#include <cstdint>
#include <optional>
#include <span>

#include "core/bytes.h"
#include "core/secret.h"

namespace sc {

// The plaintext handed to seal_object, read front to back.
class ObjectSource {
 public:
  virtual ~ObjectSource() = default;
  // Reads up to out.size() bytes into out and returns how many; 0 only at
  // the end of the source; nullopt when reading failed.
  [[nodiscard]] virtual std::optional<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // A source already in memory may lend its next bytes instead of copying
  // them: up to `size` bytes (fewer only at its end), valid until the seal
  // returns. nullopt: this source only reads. Sealing lends one chunk at a
  // time, after the header and its tag were written, and is done with a lent
  // chunk once that chunk's sealed bytes reached the output (each chunk is
  // written once, in order): a source that sees the output may reuse a
  // chunk's bytes from then on.
  [[nodiscard]] virtual std::optional<ByteView> lend(std::size_t) { return std::nullopt; }
};

// A stored container as open_object reads it: random access over a length
// stated up front. Only such an input can be opened, since the container is
// read twice (signature first, then decryption).
class ObjectInput {
 public:
  virtual ~ObjectInput() = default;
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  // Fills all of out from the given offset, or fails.
  [[nodiscard]] virtual bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  // An input already in memory may lend a range instead of copying it,
  // valid until the open returns. nullopt: read it with read_at.
  [[nodiscard]] virtual std::optional<ByteView> lend_at(std::uint64_t, std::size_t) { return std::nullopt; }
};

// Where a sealed container or an opened plaintext goes, in order.
class ObjectOutput {
 public:
  virtual ~ObjectOutput() = default;
  // Takes all of bytes, or fails.
  [[nodiscard]] virtual bool write(ByteView bytes) = 0;
};

// Plaintext from a buffer in memory.
class MemoryObjectSource final : public ObjectSource {
 public:
  explicit MemoryObjectSource(ByteView bytes) : bytes_(bytes) {}
  std::optional<std::size_t> read(std::span<std::uint8_t> out) override;
  std::optional<ByteView> lend(std::size_t size) override;

 private:
  ByteView bytes_;
  std::size_t offset_ = 0;
};

// A stored container held in memory.
class MemoryObjectInput final : public ObjectInput {
 public:
  explicit MemoryObjectInput(ByteView bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  std::optional<ByteView> lend_at(std::uint64_t offset, std::size_t size) override;

 private:
  ByteView bytes_;
};

// Appends to a byte vector (sealed containers).
class BytesObjectOutput final : public ObjectOutput {
 public:
  explicit BytesObjectOutput(Bytes& target) : target_(target) {}
  bool write(ByteView bytes) override;

 private:
  Bytes& target_;
};

// Appends to a secret buffer (opened plaintext, wiped when the buffer goes).
class SecretObjectOutput final : public ObjectOutput {
 public:
  explicit SecretObjectOutput(SecretBytes& target) : target_(target) {}
  bool write(ByteView bytes) override;

 private:
  SecretBytes& target_;
};

}  // namespace sc
