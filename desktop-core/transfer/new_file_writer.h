#pragma once
// The plaintext of a download on its way into the new file. Each slice the
// open hands over is copied into a ring of secret blocks and written at the
// end of the file on a thread of its own, so decrypting never waits for the
// disk; each write is then announced to `wrote` with the file's new length
// (the file's trailing hash and early flush follow it). A small download
// writes on the calling thread instead. The first failed write is kept:
// later slices are refused, and finish() reports it.
//
// Memory: with a thread, at most kNewFileBlocks blocks of 1 MiB, wiped when
// they go.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/object_stream.h"
#include "desktop-core/transfer/plaintext_blocks.h"

namespace sc {

// Plaintext the open may run ahead of the disk: a part's worth of chunks
// takes a quarter of its open, the rest is written while the next part is
// fetched.
inline constexpr std::size_t kNewFileBlocks = 16;

class NewFileWriter final : public ObjectOutput {
 public:
  using Wrote = std::function<void(std::uint64_t length)>;
  // `expected_bytes` sizes the ring: no more blocks than it takes.
  NewFileWriter(int fd, Wrote wrote, bool own_thread, std::uint64_t expected_bytes);
  // Stops at once: slices not written yet are dropped (the file is
  // abandoned).
  ~NewFileWriter() override;
  NewFileWriter(const NewFileWriter&) = delete;
  NewFileWriter& operator=(const NewFileWriter&) = delete;

  // Takes `bytes` for the end of the file; false once a write failed.
  bool write(ByteView bytes) override;
  // Waits until every slice is in the file and stops the thread; the errno
  // of the first failed write, or 0.
  [[nodiscard]] int finish();
  // The errno of the first failed write so far, or 0.
  [[nodiscard]] int failed_errno() const { return failed_errno_.load(); }
  // The file's length once finish() returned.
  [[nodiscard]] std::uint64_t length() const { return length_; }

 private:
  // Writes at the end of the file, on the writing thread.
  void write_now(ByteView bytes);

  int fd_;
  Wrote wrote_;
  // The writing thread's own until finish().
  std::uint64_t length_ = 0;
  std::atomic<int> failed_errno_{0};
  std::optional<PlaintextBlocks> ring_;
  // Declared last: its thread stops before anything it uses goes.
  std::optional<BlockWorker> to_file_;
};

}  // namespace sc
