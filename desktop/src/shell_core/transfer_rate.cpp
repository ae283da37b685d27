/*
 * Turns byte counts and monotonic times into a smoothed rate, and the rate into a time left and
 * its text. Bytes gather in a window until it is long enough to measure; without a measurement,
 * the empty estimate passes through to the text.
 */
#include "desktop/src/shell_core/transfer_rate.h"

#include <cmath>
#include <limits>

namespace sc::shell {

void add_sample(TransferRate& rate, std::uint64_t bytes, MonoTime now) {
  if (!rate.last_sample) {
    rate.last_sample = now;
    return;
  }
  const std::uint64_t sum = rate.bytes_since + bytes;
  // An unsigned sum that wrapped is smaller than either operand.
  rate.bytes_since = sum < rate.bytes_since ? std::numeric_limits<std::uint64_t>::max() : sum;
  const MonoTime elapsed = now - *rate.last_sample;
  if (elapsed < kShortestRateWindow) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double measured = static_cast<double>(rate.bytes_since) / seconds;
  rate.rate = rate.has_rate ? 0.3 * measured + 0.7 * rate.rate : measured;
  rate.has_rate = true;
  rate.bytes_since = 0;
  rate.last_sample = now;
}

std::optional<std::uint64_t> seconds_left(const TransferRate& rate, std::uint64_t remaining) {
  if (!rate.has_rate || !(rate.rate > 0)) return std::nullopt;
  const double seconds = std::ceil(static_cast<double>(remaining) / rate.rate);
  // 2^64 as a double; anything at or beyond it saturates.
  constexpr double kLimit = 18446744073709551616.0;
  // Tested before the cast, since converting an out-of-range double to an integer is undefined.
  if (!(seconds < kLimit)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

std::string time_left_text(std::optional<std::uint64_t> seconds) {
  if (!seconds) return "оцениваем…";
  if (*seconds <= 59) return "≈ " + std::to_string(*seconds) + " с";
  // Rounds up without adding to the seconds first, which could overflow: 61 gives 1 + 1 = 2.
  return "≈ " + std::to_string(*seconds / 60 + (*seconds % 60 != 0 ? 1 : 0)) + " мин";
}

}  // namespace sc::shell
