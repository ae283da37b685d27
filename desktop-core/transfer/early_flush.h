#pragma once
// Flushes a file to the disk while it is still being written, on a thread of
// its own, each time enough new bytes have arrived. The caller's final flush
// then has little left to write: a flush costs in proportion to what it must
// still write, and these earlier ones overlap with the rest of the work.
// When no thread can be started there are no early flushes.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sc {

class EarlyFlush {
 public:
  // Flushes `fd` (kept open by the caller until finish() or destruction).
  explicit EarlyFlush(int fd);
  // Stops without waiting for more flushes; the caller's file is abandoned.
  ~EarlyFlush();
  EarlyFlush(const EarlyFlush&) = delete;
  EarlyFlush& operator=(const EarlyFlush&) = delete;

  // The file now holds `length` bytes.
  void advance(std::uint64_t length);

  // Stops and joins the thread. False when one of the flushes failed: such a
  // failure may not be reported again by a later flush of the same file, so
  // the caller must treat the file as not written.
  [[nodiscard]] bool finish();

 private:
  void run();

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;
  bool stopping_ = false;
  bool failed_ = false;
  std::thread thread_;
};

}  // namespace sc
