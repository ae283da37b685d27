#pragma once
// One reserved part's temporary file while it is being sealed, shared by the
// sealing thread, which appends the container and says how far it got, and
// the sending thread, which reads the file behind it as the body of the
// part's request: a read waits for bytes instead of stopping at the end of
// the file. The body's length is the container's stored size, known before
// sealing starts.
//
// The last kObjectSignatureBytes are handed to the request only once sealing
// succeeded, so the service can never receive a part whole whose sealing
// failed: the read cuts the request off instead, and the service, short of
// the announced length, stores nothing.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "core/error_code.h"
#include "core/sha256.h"
#include "desktop-core/paths/temp_file.h"
#include "desktop-core/wire/http_agent.h"

namespace sc {

class GrowingPartFile final : public BodySource {
 public:
  // `length`: the stored size of the container the sealer will write.
  GrowingPartFile(std::size_t index, TempFile file, std::uint64_t length)
      : index_(index), file_(std::move(file)), length_(length) {}
  GrowingPartFile(const GrowingPartFile&) = delete;
  GrowingPartFile& operator=(const GrowingPartFile&) = delete;

  // The part's position in the upload's list.
  [[nodiscard]] std::size_t index() const { return index_; }
  [[nodiscard]] int fd() const { return file_.fd(); }
  [[nodiscard]] std::uint64_t length() const { return length_; }

  // Sealing side: `bytes` more were written at the end of the file.
  void wrote(std::uint64_t bytes);
  // Sealing side, once: sealing ended, with the SHA-256 of the plaintext
  // sealed into the part, or its failure. A success that did not write
  // exactly length() bytes counts as Io.
  void finish(Result<Digest32> sealed);

  // Sending side: the next bytes of the body, from the file. Waits while
  // the sealer is behind; nullopt (the request is cut off) once sealing
  // failed or the file cannot be read.
  std::optional<std::size_t> read(std::span<std::uint8_t> out) override;
  // Whether read() cut the request off.
  [[nodiscard]] bool cut_off() const { return cut_off_; }
  // Sending side, without waiting: the failure sealing already ended in,
  // if it did, so that no request need be started for the part.
  [[nodiscard]] std::optional<ErrorCode> sealing_failure();
  // Sending side: waits until sealing ended and gives its outcome.
  [[nodiscard]] Result<Digest32> wait_sealed();

 private:
  // Under mutex_: the bytes the body may take so far.
  [[nodiscard]] std::uint64_t releasable() const;

  const std::size_t index_;
  const TempFile file_;
  const std::uint64_t length_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t written_ = 0;
  std::optional<Result<Digest32>> sealed_;

  // The sending thread's own.
  std::uint64_t sent_ = 0;
  bool cut_off_ = false;
};

}  // namespace sc
