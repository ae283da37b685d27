#pragma once
// Standard base64 with '=' padding. Decoding is strict: missing or
// non-canonical padding, non-zero trailing bits or any other character fail.
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error_code.h"

namespace sc {

[[nodiscard]] std::string base64_encode(ByteView bytes);
// Trust on anything but the canonical encoding of some byte string.
[[nodiscard]] Result<Bytes> base64_decode(std::string_view text);

}  // namespace sc
