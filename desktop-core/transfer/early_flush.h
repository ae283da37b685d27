#pragma once
// Starts the disk write-back of a file while it is still being written, so
// the caller's final flush has little left to wait for: each time a few MiB
// were added at the end of the file, a thread of its own asks the kernel to
// begin writing them, without waiting for the writes and without a cache
// flush of the disk (one per early flush would cost more than it saves).
// The file must be written front to back. Errors of that write-back stay recorded with the file and are
// reported by the caller's final fdatasync. The thread is started only when
// the file first grows past one step, so a small file costs no thread; when
// no thread can be started there are no early write-backs.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sc {

class EarlyFlush {
 public:
  // Writes back `fd` (kept open by the caller until finish() or destruction).
  explicit EarlyFlush(int fd);
  // Stops without waiting for more write-backs; the caller's file is
  // abandoned.
  ~EarlyFlush();
  EarlyFlush(const EarlyFlush&) = delete;
  EarlyFlush& operator=(const EarlyFlush&) = delete;

  // The file now holds `length` bytes.
  void advance(std::uint64_t length);

  // Stops and joins the thread. False when starting a write-back failed;
  // the caller must then treat the file as not written.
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
  bool started_ = false;
  std::thread thread_;
};

}  // namespace sc
