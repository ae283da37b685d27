#pragma once
// Why sealing or opening an object container failed. Callers translate it
// into their own error kind; every rejection of a read means the same to
// them: the object is not used and any plaintext it produced is discarded.
#include <cstdint>
#include <expected>

namespace sc {

enum class ObjectError : std::uint8_t {
  Malformed = 0,   // a header that does not decode, a non-zero reserved length, a stored length other than the header's
  Crypto = 1,      // a signature, key unwrap, header tag, chunk tag or digest failed; a context id, object id or key number other than the expected one
  Randomness = 2,  // the random source failed
  Limit = 3,       // sizes a writer may not use; a plaintext above the reader's maximum
  ShortInput = 4,  // the plaintext source ended before its declared size
  LongInput = 5,   // the plaintext source holds more than its declared size
  Read = 6,        // the source or the stored container could not be read
  Write = 7,       // the output refused bytes
  Changed = 8,     // a container sealed again is not the one presealed: its plaintext changed
};

template <typename T>
using ObjectResult = std::expected<T, ObjectError>;
using ObjectStatus = std::expected<void, ObjectError>;

}  // namespace sc
