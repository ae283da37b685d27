#pragma once
// What an upload reads: the plaintext, readable at any position, either an
// open user's file (which may change under the engine's feet) or a buffer in
// memory (a catalogue's JSON).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace sc {

class UploadSource {
 public:
  // A user's file, open for reading; `expected_sha256` (64 lower-case hex
  // characters) is the content its entry records. The upload checks the
  // file against it before the first part is sent and, unless it seals the
  // very bytes it checked, again over the bytes it sealed, so a file that
  // changes is reported Busy.
  [[nodiscard]] static UploadSource file(int fd, std::string_view expected_sha256) {
    return UploadSource(fd, {}, std::string(expected_sha256));
  }
  // Bytes in memory, lent for the length of the upload.
  [[nodiscard]] static UploadSource memory(ByteView bytes) { return UploadSource(-1, bytes, {}); }

  [[nodiscard]] bool is_file() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string& expected_sha256() const { return expected_sha256_; }

  // Reads up to out.size() bytes at `offset`; 0 at the end; nullopt when the
  // read fails. Safe to call from several threads at once.
  [[nodiscard]] std::optional<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  UploadSource(int fd, ByteView bytes, std::string expected)
      : fd_(fd), bytes_(bytes), expected_sha256_(std::move(expected)) {}
  int fd_;
  ByteView bytes_;
  std::string expected_sha256_;
};

}  // namespace sc
