#pragma once
// Unicode helpers of the path rules: strict UTF-8 decoding, UTF-16 lengths,
// and full Unicode case mapping (one character may become several, as ß
// becomes SS) in the root locale, so the result does not depend on the
// computer's language settings.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"

namespace sc {

// UTF-16 code units of well-formed UTF-8 text (a character above U+FFFF
// counts as 2), or nothing for ill-formed text.
[[nodiscard]] std::optional<std::size_t> utf16_length(std::string_view text);
// Full Unicode upper and lower case of well-formed UTF-8 text, or nothing.
[[nodiscard]] std::optional<std::string> unicode_upper(std::string_view text);
[[nodiscard]] std::optional<std::string> unicode_lower(std::string_view text);
// The text with every ill-formed byte sequence shown as U+FFFD, for reports.
[[nodiscard]] std::string printable_utf8(std::string_view bytes);

}  // namespace sc
