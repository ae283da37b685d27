#pragma once
// Time is passed in, so tests can make it jump. The monotonic reading measures
// intervals; the wall reading gives UNIX seconds for records and logs.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace sc {

using MonoTime = std::chrono::nanoseconds;  // since an arbitrary start

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual MonoTime monotonic() const = 0;
  [[nodiscard]] virtual std::uint64_t unix_seconds() const = 0;
};

class SystemClock final : public Clock {
 public:
  MonoTime monotonic() const override;
  std::uint64_t unix_seconds() const override;
};

Clock& system_clock();

// A clock that moves only when told; safe to read from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(MonoTime start = MonoTime{0}, std::uint64_t unix_start = 1'700'000'000)
      : mono_(start.count()), unix_(unix_start) {}
  MonoTime monotonic() const override { return MonoTime{mono_.load()}; }
  std::uint64_t unix_seconds() const override { return unix_.load(); }
  void advance(MonoTime by) {
    mono_ += by.count();
    unix_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(by).count());
  }
  void set_unix_seconds(std::uint64_t seconds) { unix_ = seconds; }

 private:
  std::atomic<std::int64_t> mono_;
  std::atomic<std::uint64_t> unix_;
};

}  // namespace sc
