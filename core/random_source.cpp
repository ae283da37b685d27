/*
 * Fills spans from the kernel or from a queued script, where a scripted fill may hand its unfilled
 * tail to the system source.
 */
#include "core/random_source.h"

#include <sys/random.h>

#include <cerrno>

namespace sc {

std::expected<void, RandomError> SystemRandom::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so each round requests only the rest.
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(RandomError::Unavailable);
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

std::expected<void, RandomError> ScriptedRandom::fill(std::span<std::uint8_t> out) {
  // Failed calls count too, so call numbers follow attempts, not successes.
  const std::size_t call = calls_++;
  if (call >= fail_from_) return std::unexpected(RandomError::Unavailable);
  std::size_t i = 0;
  for (; i < out.size() && !queued_.empty(); ++i) {
    out[i] = queued_.front();
    queued_.pop_front();
  }
  if (i == out.size()) return {};
  if (!fallback_) return std::unexpected(RandomError::Unavailable);
  return system_random().fill(out.subspan(i));
}

}  // namespace sc
