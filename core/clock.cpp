/*
 * Reads the standard steady and system clocks for the Clock interface.
 */
#include "core/clock.h"

namespace sc {

MonoTime SystemClock::monotonic() const {
  return std::chrono::duration_cast<MonoTime>(std::chrono::steady_clock::now().time_since_epoch());
}

std::uint64_t SystemClock::unix_seconds() const {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A system time before 1970 reads as 0 instead of wrapping to a huge unsigned value.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// One shared instance, built on the first call.
Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace sc
