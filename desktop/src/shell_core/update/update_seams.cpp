/*
 * Implements the wall clock on the system's time and a wait that another thread can cut short.
 */
#include "desktop/src/shell_core/update/update_seams.h"

#include <ctime>

namespace sc::shell::update {

std::optional<std::uint64_t> SystemWallClock::unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would wrap to a huge value in the unsigned cast.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

LocalTime SystemWallClock::local_time() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return {};
  return LocalTime{local.tm_hour, local.tm_min, local.tm_sec};
}

bool StoppableSleeper::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before waiting, so after stop() this returns false at once; spurious
  // wakeups do not end the wait.
  return !wake_.wait_for(lock, duration, [this] { return stopped_; });
}

void StoppableSleeper::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

}  // namespace sc::shell::update
