#pragma once
// What one poll of a pairing reports to the shell, on either side.
#include <cstdint>
#include <string>

namespace sc {

enum class PairingUpdateKind : std::uint8_t {
  Waiting,   // nothing new
  Code,      // the comparison code to show
  Approved,  // the new computer may finish
  Ended,     // the pairing was cancelled or rejected
};

struct PairingUpdate {
  PairingUpdateKind kind = PairingUpdateKind::Waiting;
  // For Code: two groups of three digits separated by one space ("042 007").
  std::string code;

  [[nodiscard]] static PairingUpdate waiting() { return {}; }
  [[nodiscard]] static PairingUpdate approved() { return {PairingUpdateKind::Approved, {}}; }
  [[nodiscard]] static PairingUpdate ended() { return {PairingUpdateKind::Ended, {}}; }
  [[nodiscard]] static PairingUpdate code_of(std::string text) { return {PairingUpdateKind::Code, std::move(text)}; }
};

}  // namespace sc
