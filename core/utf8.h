#pragma once
// Strict UTF-8: decoding refuses overlong forms, surrogates, values above
// U+10FFFF and cut sequences.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sc {

// The code points of well-formed UTF-8, or nothing.
[[nodiscard]] std::optional<std::vector<char32_t>> decode_utf8(std::string_view text);
[[nodiscard]] bool is_valid_utf8(std::string_view text);
// Decodes the character at byte `i` into `out`; gives its length in bytes,
// or 0 when the bytes there are ill-formed.
[[nodiscard]] std::size_t decode_utf8_at(std::string_view text, std::size_t i, char32_t& out);
// Appends one code point (the caller guarantees it is a scalar value).
void append_utf8(std::string& out, char32_t c);

}  // namespace sc
