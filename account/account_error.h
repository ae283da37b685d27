#pragma once
// The error code of the key and record functions; their callers translate it
// into an ErrorCode.
#include <cstdint>
#include <expected>

namespace sc {

enum class AccountError : std::uint8_t {
  Malformed = 0,   // a record or input of the wrong form
  Crypto = 1,      // a cryptographic failure or mismatch
  Randomness = 2,  // the random source failed
  Stale = 3,       // a sequence, hash or time mismatch
  NotMember = 4,   // not an authorised member
  Limit = 5,       // a limit exceeded
  Expired = 6,     // an expired witness, or a failed file operation of the state-chain store
};

template <typename T>
using AccountResult = std::expected<T, AccountError>;
using AccountStatus = std::expected<void, AccountError>;

}  // namespace sc
