#pragma once
// Randomness is passed in, so tests can script it or make it fail.
#include <cstdint>
#include <deque>
#include <expected>
#include <span>

#include "core/bytes.h"

namespace sc {

enum class RandomError : std::uint8_t { Unavailable };

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills the whole span or fails; on failure the span's content is unspecified
  // and must not be used.
  [[nodiscard]] virtual std::expected<void, RandomError> fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's source (getrandom(2)).
class SystemRandom final : public RandomSource {
 public:
  [[nodiscard]] std::expected<void, RandomError> fill(std::span<std::uint8_t> out) override;
};

// One process-wide SystemRandom.
RandomSource& system_random();

// For tests: hands out scripted bytes in order (then fails, or falls back to
// the system source), and can be told to fail after a number of calls.
class ScriptedRandom final : public RandomSource {
 public:
  void push(ByteView bytes) { queued_.insert(queued_.end(), bytes.begin(), bytes.end()); }
  // Fail every call from the given call number on (0 = the next call fails).
  void fail_from_call(std::size_t call) { fail_from_ = call; }
  // When the script runs dry: true falls back to the system, false fails.
  void set_fallback_to_system(bool fallback) { fallback_ = fallback; }
  std::size_t calls() const { return calls_; }
  [[nodiscard]] std::expected<void, RandomError> fill(std::span<std::uint8_t> out) override;

 private:
  std::deque<std::uint8_t> queued_;
  std::size_t calls_ = 0;
  std::size_t fail_from_ = SIZE_MAX;
  bool fallback_ = true;
};

}  // namespace sc
