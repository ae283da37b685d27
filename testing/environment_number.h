#pragma once
// Test sizes a person may raise for a longer run (more seeds, say), read
// from the environment.
#include <cstdint>
#include <cstdlib>

namespace sc::testing {

// The number in the environment variable `name`, or `fallback` when it is
// unset or empty.
inline std::uint64_t environment_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

}  // namespace sc::testing
