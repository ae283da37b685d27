#pragma once
// The upload rate measured from the byte counts a sync pass reports, and the
// time-left texts of the status line.
#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"

namespace sc::shell {

// A window shorter than this is kept open and measured later.
inline constexpr MonoTime kShortestRateWindow = std::chrono::milliseconds(500);

// Fresh for every sync cycle.
struct TransferRate {
  bool has_rate = false;
  double rate = 0;  // bytes per second, smoothed
  std::optional<MonoTime> last_sample;
  std::uint64_t bytes_since = 0;  // saturates at the largest value
};

// One step of the measurement: the first call only starts the window (its
// bytes are not counted); once a window lasts at least 0.5 s the rate becomes
// the window's bytes per second (later: 0.3 × measured + 0.7 × previous) and
// a new window starts.
void add_sample(TransferRate& rate, std::uint64_t bytes, MonoTime now);

// Whole seconds not below remaining / rate (saturating), or none without a
// measured rate above 0.
[[nodiscard]] std::optional<std::uint64_t> seconds_left(const TransferRate& rate, std::uint64_t remaining);

// "оцениваем…" without a value, "≈ {} с" up to 59 s, else "≈ {} мин" with the
// minutes rounded up.
[[nodiscard]] std::string time_left_text(std::optional<std::uint64_t> seconds);

}  // namespace sc::shell
